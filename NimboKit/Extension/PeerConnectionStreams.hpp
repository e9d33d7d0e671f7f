#pragma once

#include <memory>

#include "platform/rx/Observable.hpp"
#include "platform/webrtc/PeerConnection.hpp"

// The negotiation steps of a peer connection as cold streams. Each subscription calls the engine
// once; the engine's completion settles the stream (one element then completion, or the engine's
// error) on the engine thread. Disposing before the completion does not cancel the engine's work:
// the late completion is dropped. The streams hold their connection until it completes.
namespace NimboKit::peer {

platform::rx::Observable<platform::webrtc::SessionDescription> offer(
    const std::shared_ptr<platform::webrtc::PeerConnection>& peerConnection, const platform::webrtc::MediaConstraints& constraints);

platform::rx::Observable<platform::webrtc::SessionDescription> answer(
    const std::shared_ptr<platform::webrtc::PeerConnection>& peerConnection, const platform::webrtc::MediaConstraints& constraints);

// Emits the description it was given.
platform::rx::Observable<platform::webrtc::SessionDescription> setLocalSessionDescription(
    const std::shared_ptr<platform::webrtc::PeerConnection>& peerConnection, const platform::webrtc::SessionDescription& description);

// Emits true.
platform::rx::Observable<bool> setRemoteSessionDescrption(const std::shared_ptr<platform::webrtc::PeerConnection>& peerConnection,
                                                          const platform::webrtc::SessionDescription& description);

}  // namespace NimboKit::peer
