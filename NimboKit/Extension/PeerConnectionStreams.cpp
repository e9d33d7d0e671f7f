/*
 * Wraps the peer connection's callback-based negotiation calls (offer, answer, and setting the
 * local and remote descriptions) as single-shot observables. Each stream's subscribe function
 * captures the shared connection and its inputs by value, calls the engine and returns an empty
 * Disposable. The engine's completion callback then drives the observer either to one element and
 * completion or to an error. offer and answer share one helper that differs only in the member
 * function it invokes.
 */
#include "NimboKit/Extension/PeerConnectionStreams.hpp"

#include "platform/webrtc/WebRtcError.hpp"

namespace NimboKit::peer {

using platform::rx::Disposable;
using platform::rx::Observable;
using platform::rx::Observer;
using platform::webrtc::MediaConstraints;
using platform::webrtc::PeerConnection;
using platform::webrtc::SessionDescription;

namespace {

using Create = void (PeerConnection::*)(const MediaConstraints&, PeerConnection::DescriptionCompletion);

// The member-function pointer lets offer and answer share this body. Both engine methods take
// constraints and a completion that receives an optional description and an error pointer.
Observable<SessionDescription> describe(const std::shared_ptr<PeerConnection>& peerConnection,
                                        const MediaConstraints& constraints, Create create) {
    return Observable<SessionDescription>::create([peerConnection, constraints, create](const Observer<SessionDescription>& observer) {
        ((*peerConnection).*create)(constraints, [observer](std::optional<SessionDescription> description, std::exception_ptr error) {
            // An error takes precedence even if a description arrived with it.
            if (error) {
                observer.onError(error);
            } else if (description) {
                observer.onNext(*description);
                observer.onCompleted();
            } else {
                // A completion carrying neither a description nor an error becomes an invalidState
                // error, so the stream still terminates instead of staying open.
                observer.onError(std::make_exception_ptr(platform::webrtc::WebRtcError(
                    platform::webrtc::WebRtcError::Kind::invalidState, "no session description and no error")));
            }
        });
        // The returned Disposable does nothing, so disposing of the stream cannot reach the engine
        // call that has already started.
        return Disposable();
    });
}

}  // namespace

Observable<SessionDescription> offer(const std::shared_ptr<PeerConnection>& peerConnection, const MediaConstraints& constraints) {
    return describe(peerConnection, constraints, &PeerConnection::offer);
}

Observable<SessionDescription> answer(const std::shared_ptr<PeerConnection>& peerConnection, const MediaConstraints& constraints) {
    return describe(peerConnection, constraints, &PeerConnection::answer);
}

Observable<SessionDescription> setLocalSessionDescription(const std::shared_ptr<PeerConnection>& peerConnection,
                                                          const SessionDescription& description) {
    return Observable<SessionDescription>::create([peerConnection, description](const Observer<SessionDescription>& observer) {
        // The engine's callback reports only an error, so on success the stream echoes the
        // description it captured.
        peerConnection->setLocalDescription(description, [observer, description](std::exception_ptr error) {
            if (error) {
                observer.onError(error);
                return;
            }
            observer.onNext(description);
            observer.onCompleted();
        });
        return Disposable();
    });
}

Observable<bool> setRemoteSessionDescrption(const std::shared_ptr<PeerConnection>& peerConnection,
                                            const SessionDescription& description) {
    return Observable<bool>::create([peerConnection, description](const Observer<bool>& observer) {
        peerConnection->setRemoteDescription(description, [observer](std::exception_ptr error) {
            if (error) {
                observer.onError(error);
                return;
            }
            // The engine hands back no data; true only marks success, so the stream has an element
            // to emit.
            observer.onNext(true);
            observer.onCompleted();
        });
        return Disposable();
    });
}

}  // namespace NimboKit::peer
