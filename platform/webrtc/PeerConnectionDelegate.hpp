#pragma once

#include <memory>
#include <vector>

#include "platform/webrtc/DataChannel.hpp"
#include "platform/webrtc/IceCandidate.hpp"
#include "platform/webrtc/MediaStream.hpp"
#include "platform/webrtc/States.hpp"

namespace platform::webrtc {

class PeerConnection;

// What a peer connection reports. Every callback arrives on the engine thread of the connection's
// factory, never on the thread that called into the connection, and never under an engine lock,
// so a callback may call back into the connection. The connection holds its delegate weakly.
class PeerConnectionDelegate {
public:
    virtual ~PeerConnectionDelegate() = default;

    virtual void didChangeSignalingState(const std::shared_ptr<PeerConnection>& peerConnection, SignalingState state) = 0;
    virtual void didAddStream(const std::shared_ptr<PeerConnection>& peerConnection,
                              const std::shared_ptr<MediaStream>& stream) = 0;
    virtual void didRemoveStream(const std::shared_ptr<PeerConnection>& peerConnection,
                                 const std::shared_ptr<MediaStream>& stream) = 0;
    virtual void shouldNegotiate(const std::shared_ptr<PeerConnection>& peerConnection) = 0;
    virtual void didChangeIceConnectionState(const std::shared_ptr<PeerConnection>& peerConnection,
                                             IceConnectionState state) = 0;
    virtual void didChangeIceGatheringState(const std::shared_ptr<PeerConnection>& peerConnection,
                                            IceGatheringState state) = 0;
    virtual void didGenerateIceCandidate(const std::shared_ptr<PeerConnection>& peerConnection,
                                         const IceCandidate& candidate) = 0;
    virtual void didRemoveIceCandidates(const std::shared_ptr<PeerConnection>& peerConnection,
                                        const std::vector<IceCandidate>& candidates) = 0;
    virtual void didOpenDataChannel(const std::shared_ptr<PeerConnection>& peerConnection,
                                    const std::shared_ptr<DataChannel>& dataChannel) = 0;
};

}  // namespace platform::webrtc
