#pragma once

#include <memory>
#include <vector>

#include "VelmoKit/Call/Base/CallConfig.hpp"
#include "VelmoKit/Call/Base/InternalCallDelegate.hpp"
#include "VelmoKit/Call/Base/MediaStreamType.hpp"
#include "VelmoKit/Call/Base/MediaType.hpp"

namespace VelmoKit {

class ManagedStream;

// The media leg of a one-to-one call, made by a call package of the media stack. This kit's
// media stack offers no call package, so no leg exists in it; this is the contract a leg
// fulfils for its controller. A leg reports back only through its internal delegate, which it
// holds weakly. Its operations may be called from any thread and return at once.
class StackCall {
public:
    virtual ~StackCall() = default;

    virtual std::weak_ptr<InternalCallDelegate> internalCallDelegate() const = 0;
    virtual void setInternalCallDelegate(std::weak_ptr<InternalCallDelegate> delegate) = 0;

    // The leg's media streams of that kind, first one first.
    virtual std::vector<std::shared_ptr<ManagedStream>> streams(MediaStreamType type) const = 0;
    virtual void hold(const CallConfig& config) = 0;
    virtual void resume(const CallConfig& config) = 0;
    // Starts an outgoing leg toward the configured callee.
    virtual void start(const CallConfig& config) = 0;
    // Answers an incoming leg.
    virtual void answer(const CallConfig& config) = 0;
    virtual void hangupOutgoing() = 0;
    virtual void hangupIncoming() = 0;
    virtual void mute(MediaType mediaType) = 0;
    virtual void unmute(MediaType mediaType) = 0;
};

}  // namespace VelmoKit
