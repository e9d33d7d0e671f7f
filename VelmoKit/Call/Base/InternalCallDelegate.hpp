#pragma once

#include "VelmoKit/Call/Base/CallStateCause.hpp"

namespace VelmoKit {

// Through this a call's media leg reports to its controller; the leg holds it weakly. Kit-internal.
// A leg may report from any thread.
class InternalCallDelegate {
public:
    virtual ~InternalCallDelegate() = default;
    // The other side is being alerted (ringing, session progress).
    virtual void stackCallConnecting(const CallStateCause& cause) = 0;
    // Media flows both ways.
    virtual void stackCallConnected(const CallStateCause& cause) = 0;
    // The leg has ended, by either side or by a failure.
    virtual void stackCallDisconnected(const CallStateCause& cause) = 0;
};

}  // namespace VelmoKit
