#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NimboKit/Conference/ConferenceMediaStream.hpp"
#include "NimboKit/Conference/MediaService.hpp"
#include "NimboKit/Conference/MediaStreamEventHandler.hpp"
#include "NimboKit/Feed/PeerConnectionEventHandler.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Scheduler.hpp"
#include "platform/webrtc/IceServer.hpp"
#include "platform/webrtc/PeerConnectionFactory.hpp"

namespace NimboKit {

// Receives one remote feed (one medium of one remote participant) on a peer connection of its
// own: asks the server to open the feed, applies the server's offer, answers it, trickles its
// candidates with the feed id, and reports the remote stream on the conference's stream-event
// channel. Remote audio does not come through subscribers: for "sipcall" nothing is opened.
//
// subscribe() and unsubscribe() may be called from any thread. Peer-connection events and the
// handshake's result are handled on the subscriber's own scheduler (a concurrent scheduler over
// the global default-quality queue that keeps their order), one at a time. State is guarded by
// a mutex that is never held while calling out; events that arrive after unsubscribe() are dropped.
class Subscriber : public std::enable_shared_from_this<Subscriber> {
public:
    struct EventHandlers {
        std::shared_ptr<PeerConnectionEventHandler> peer;
        std::shared_ptr<MediaStreamEventHandler> stream;
    };

    // `peerConnectionFactory`: the factory to make the connection with; by default the subscriber
    // makes its own on its first subscribe().
    static std::shared_ptr<Subscriber> create(std::string feed, std::shared_ptr<MediaService> mediaService,
                                              std::string medium, std::vector<platform::webrtc::IceServer> iceServers,
                                              EventHandlers eventHandlers,
                                              std::shared_ptr<platform::webrtc::PeerConnectionFactory> peerConnectionFactory = nullptr);

    const std::string& feed() const { return feed_; }
    const std::string& medium() const { return medium_; }
    const std::vector<platform::webrtc::IceServer>& iceServers() const { return iceServers_; }
    std::shared_ptr<platform::webrtc::PeerConnection> peerConnection() const;
    std::optional<ConferenceMediaStream> remoteStream() const;

    // Builds the peer connection and starts the handshake; returns before it has finished. A
    // connection the engine refuses is logged at error and nothing is sent.
    void subscribe();
    // Reports the stream removed (when one was reported), ends the handshake, the trickles and
    // the event listening, closes the connection; the returned stream sends "close" for the feed
    // when subscribed and always emits true, also when the server fails or times out.
    platform::rx::Observable<bool> unsubscribe();
    bool provides(const std::string& feed, const std::string& medium) const;

    // "Subscriber -> feed: <feed> medium: <medium>"
    std::string description() const;

private:
    Subscriber(std::string feed, std::shared_ptr<MediaService> mediaService, std::string medium,
               std::vector<platform::webrtc::IceServer> iceServers, EventHandlers eventHandlers,
               std::shared_ptr<platform::webrtc::PeerConnectionFactory> peerConnectionFactory);

    void startListeningForPeerconnectionEvents();
    void startSubscribing(const std::shared_ptr<platform::webrtc::PeerConnection>& peerConnection);
    void manage(const PeerConnectionEventHandler::PeerConnectionEvent& event);
    void failed();
    platform::webrtc::MediaConstraints mediaConstraints() const;
    FeedConstraint constraintFromMedium() const;
    platform::rx::SchedulerPtr scheduler();
    // Adds to the current bag; once the subscriber is closed, disposes it instead unless told otherwise.
    void keep(platform::rx::Disposable disposable, bool evenWhenClosed = false);

    const std::string feed_;
    const std::string medium_;
    const std::shared_ptr<MediaService> mediaService_;
    const std::vector<platform::webrtc::IceServer> iceServers_;
    const EventHandlers eventHandlers_;

    mutable std::mutex mutex_;
    platform::rx::SchedulerPtr peerConnectionScheduler_;
    std::shared_ptr<platform::webrtc::PeerConnectionFactory> peerConnectionFactory_;
    std::shared_ptr<platform::webrtc::PeerConnection> peerConnection_;
    std::shared_ptr<platform::rx::DisposeBag> subscriptionBag_ = std::make_shared<platform::rx::DisposeBag>();
    std::optional<ConferenceMediaStream> remoteStream_;
    bool closed_ = false;
};

}  // namespace NimboKit
