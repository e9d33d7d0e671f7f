#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/log/Log.hpp"
#include "platform/rx/Subjects.hpp"
#include "platform/webrtc/PeerConnectionDelegate.hpp"

namespace NimboKit {

// The delegate of one peer connection: turns the engine's callbacks that matter to the kit into
// PeerConnectionEvent values on one hot stream, which the connection's owner (a subscriber or a
// publisher) observes and completes when it closes the connection. Events are emitted
// synchronously on the engine thread that calls the delegate; nothing is replayed, and after the
// owner completed the stream later callbacks reach nobody. Safe from any thread.
class PeerConnectionEventHandler : public platform::webrtc::PeerConnectionDelegate {
public:
    class PeerConnectionEvent {
    public:
        enum class Case { addStream, removeStream, newIceCandidate, signalingStateChange, iceConnectionStateChange, completeTrickle };

        static PeerConnectionEvent addStream(std::shared_ptr<platform::webrtc::MediaStream> stream);
        static PeerConnectionEvent removeStream(std::shared_ptr<platform::webrtc::MediaStream> stream);
        static PeerConnectionEvent newIceCandidate(platform::webrtc::IceCandidate candidate);
        static PeerConnectionEvent signalingStateChange(platform::webrtc::SignalingState state);
        static PeerConnectionEvent iceConnectionStateChange(platform::webrtc::IceConnectionState state);
        static PeerConnectionEvent completeTrickle();

        Case kind() const { return kind_; }
        const std::shared_ptr<platform::webrtc::MediaStream>& stream() const { return stream_; }
        const platform::webrtc::IceCandidate& candidate() const { return candidate_; }
        platform::webrtc::SignalingState signalingState() const { return signalingState_; }
        platform::webrtc::IceConnectionState iceConnectionState() const { return iceConnectionState_; }

        // The case and its state or stream id; never the candidate line (it names addresses).
        std::string description() const;

    private:
        explicit PeerConnectionEvent(Case kind) : kind_(kind) {}

        Case kind_;
        std::shared_ptr<platform::webrtc::MediaStream> stream_;
        platform::webrtc::IceCandidate candidate_;
        platform::webrtc::SignalingState signalingState_ = platform::webrtc::SignalingState::stable;
        platform::webrtc::IceConnectionState iceConnectionState_ = platform::webrtc::IceConnectionState::new_;
    };

    PeerConnectionEventHandler();
    explicit PeerConnectionEventHandler(platform::log::Logger& log);

    platform::rx::PublishSubject<PeerConnectionEvent>& peerConnectionEventPublisher() { return peerConnectionEventPublisher_; }

    void didChangeSignalingState(const std::shared_ptr<platform::webrtc::PeerConnection>& peerConnection,
                                 platform::webrtc::SignalingState state) override;
    void didAddStream(const std::shared_ptr<platform::webrtc::PeerConnection>& peerConnection,
                      const std::shared_ptr<platform::webrtc::MediaStream>& stream) override;
    void didRemoveStream(const std::shared_ptr<platform::webrtc::PeerConnection>& peerConnection,
                         const std::shared_ptr<platform::webrtc::MediaStream>& stream) override;
    // Renegotiation is not supported: logged at warning with the connection's states, nothing emitted.
    void shouldNegotiate(const std::shared_ptr<platform::webrtc::PeerConnection>& peerConnection) override;
    void didChangeIceConnectionState(const std::shared_ptr<platform::webrtc::PeerConnection>& peerConnection,
                                     platform::webrtc::IceConnectionState state) override;
    // Only the complete state is emitted, as completeTrickle.
    void didChangeIceGatheringState(const std::shared_ptr<platform::webrtc::PeerConnection>& peerConnection,
                                    platform::webrtc::IceGatheringState state) override;
    void didGenerateIceCandidate(const std::shared_ptr<platform::webrtc::PeerConnection>& peerConnection,
                                 const platform::webrtc::IceCandidate& candidate) override;
    void didRemoveIceCandidates(const std::shared_ptr<platform::webrtc::PeerConnection>& peerConnection,
                                const std::vector<platform::webrtc::IceCandidate>& candidates) override;
    void didOpenDataChannel(const std::shared_ptr<platform::webrtc::PeerConnection>& peerConnection,
                            const std::shared_ptr<platform::webrtc::DataChannel>& dataChannel) override;

private:
    platform::log::Logger& log_;
    platform::rx::PublishSubject<PeerConnectionEvent> peerConnectionEventPublisher_;
};

}  // namespace NimboKit
