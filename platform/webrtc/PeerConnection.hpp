#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/webrtc/Configuration.hpp"
#include "platform/webrtc/MediaConstraints.hpp"
#include "platform/webrtc/MediaStream.hpp"
#include "platform/webrtc/PeerConnectionDelegate.hpp"
#include "platform/webrtc/SessionDescription.hpp"
#include "platform/webrtc/States.hpp"

namespace platform::webrtc {

namespace detail {
struct Engine;
}

// One side of a media session, simulated: offers and answers are real SDP for the streams added
// and the receive constraints; setting the local description gathers host candidates on 127.0.0.1;
// once both descriptions are set the ICE connection goes checking, then connected (or, when a test
// injects it through EngineFaults, failed, or connected then disconnected and maybe back); a remote
// description that sends media adds remote streams (and one that no longer does removes them).
// Completions and delegate callbacks run on the factory's engine thread. After close() every
// operation fails with WebRtcError closed and only the closed states are still reported.
class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
public:
    using DescriptionCompletion = std::function<void(std::optional<SessionDescription>, std::exception_ptr)>;
    using Completion = std::function<void(std::exception_ptr)>;

    ~PeerConnection();

    // The configuration in use: the one given, without the ICE servers and URLs it cannot use.
    const Configuration& configuration() const { return configuration_; }
    const MediaConstraints& constraints() const { return constraints_; }

    void offer(const MediaConstraints& constraints, DescriptionCompletion completion);
    void answer(const MediaConstraints& constraints, DescriptionCompletion completion);
    void setLocalDescription(const SessionDescription& description, Completion completion);
    void setRemoteDescription(const SessionDescription& description, Completion completion);

    void addStream(std::shared_ptr<MediaStream> stream);
    void removeStream(const std::shared_ptr<MediaStream>& stream);
    void close();

    SignalingState signalingState() const;
    IceConnectionState iceConnectionState() const;
    IceGatheringState iceGatheringState() const;
    std::optional<SessionDescription> localDescription() const;
    std::optional<SessionDescription> remoteDescription() const;
    std::vector<std::shared_ptr<MediaStream>> localStreams() const;
    std::vector<std::shared_ptr<MediaStream>> remoteStreams() const;

private:
    friend class PeerConnectionFactory;
    struct State;
    struct Outcome;
    using Event = std::function<void(PeerConnectionDelegate&, const std::shared_ptr<PeerConnection>&)>;

    PeerConnection(std::shared_ptr<detail::Engine> engine, Configuration configuration, MediaConstraints constraints,
                   std::weak_ptr<PeerConnectionDelegate> delegate);

    SessionDescription createOffer(const MediaConstraints& constraints);
    SessionDescription createAnswer(const MediaConstraints& constraints);
    Outcome applyLocal(const SessionDescription& description);
    Outcome applyRemote(const SessionDescription& description);
    void deliver(const Event& event);
    // Delivers `event` later on the engine thread; `update` changes the state under the lock just
    // before, so that the getters agree with what the delegate is told.
    void post(Event event, bool evenWhenClosed = false, std::function<void(State&)> update = {});
    void reportNow(const Outcome& outcome);
    void reportLater(const Outcome& outcome);

    std::shared_ptr<detail::Engine> engine_;
    const Configuration configuration_;
    const MediaConstraints constraints_;
    mutable std::mutex mutex_;
    std::unique_ptr<State> state_;
};

}  // namespace platform::webrtc
