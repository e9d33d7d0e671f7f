#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NimboKit/Conference/ConferenceConfiguration.hpp"
#include "NimboKit/Conference/ConferenceMediaStream.hpp"
#include "NimboKit/Conference/MediaService.hpp"
#include "NimboKit/Conference/MediaStreamEventHandler.hpp"
#include "NimboKit/Feed/PeerConnectionEventHandler.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Scheduler.hpp"
#include "platform/webrtc/CameraVideoCapturer.hpp"
#include "platform/webrtc/PeerConnectionFactory.hpp"

namespace NimboKit {

// Sends one kind of local media into the conference room on a peer connection of its own: offers
// it to the media server ("open" under its medium), applies the server's answer and trickles its
// candidates; reports its local stream on the conference's stream-event channel.
//
// publish() and unpublish() may be called from any thread. Peer-connection events and the offer
// chain's result are delivered on the publisher's own scheduler. The publisher's work (publish,
// unpublish, each peer-connection event) runs one step at a time, in the order it was asked
// for: a step asked for while another runs is run by the thread running that one, right after
// it. Stream events are emitted from within the steps, so they come out in order. State is
// guarded by a mutex that is never held while calling out.
//
// Releasing a publisher that was not unpublished still stops its capture, closes its peer
// connection and reports its local stream removed; it sends no "close".
class Publisher : public std::enable_shared_from_this<Publisher> {
public:
    struct EventHandlers {
        std::shared_ptr<PeerConnectionEventHandler> peer;
        std::shared_ptr<MediaStreamEventHandler> stream;
    };

    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    static std::shared_ptr<Publisher> create(FeedConstraint constraint, std::shared_ptr<ConferenceConfiguration> configuration,
                                             std::shared_ptr<MediaService> mediaService,
                                             std::vector<platform::webrtc::IceServer> iceServers, EventHandlers eventHandlers,
                                             std::shared_ptr<platform::webrtc::PeerConnectionFactory> peerConnectionFactory = nullptr);

    FeedConstraint constraint() const { return constraint_; }
    const std::vector<platform::webrtc::IceServer>& iceServers() const { return iceServers_; }
    // The camera capturer of a video publisher once it publishes; nothing for audio.
    std::shared_ptr<platform::webrtc::CameraVideoCapturer> capturer() const;
    std::shared_ptr<platform::webrtc::PeerConnection> peerConnection() const;
    std::optional<ConferenceMediaStream> localStream() const;
    // Unpublished, by its owner or after the server refused its "open": it publishes nothing any more.
    bool withdrawn() const;
    const char* medium() const { return Medium::of(constraint_); }

    // Starts the publication at once; failures are logged and handled inside.
    void publish();
    // Reports the local stream removed, stops capture, ends the offer chain and the event
    // listening, closes the connection; the returned stream sends "close" when subscribed, once
    // that tear-down has run (it may wait for a step under way on another thread), and always
    // emits true.
    platform::rx::Observable<bool> unpublish();
    // The offer constraints: receive the kind it sends.
    platform::webrtc::MediaConstraints mediaConstraints() const;

    // "Publisher -> medium: sfuvideo"
    std::string description() const;

private:
    Publisher(FeedConstraint constraint, std::shared_ptr<ConferenceConfiguration> configuration,
              std::shared_ptr<MediaService> mediaService, std::vector<platform::webrtc::IceServer> iceServers,
              EventHandlers eventHandlers, std::shared_ptr<platform::webrtc::PeerConnectionFactory> peerConnectionFactory);

    void runStep(std::function<void()> step);
    void startPublication();
    void tearDown();
    void startCaptureVideo(const std::shared_ptr<platform::webrtc::CameraVideoCapturer>& capturer);
    void startListeningForPeerconnectionEvents();
    void startOffer(const std::shared_ptr<platform::webrtc::PeerConnection>& peerConnection);
    // The connection while it is this publisher's open one; nothing once unpublished.
    std::shared_ptr<platform::webrtc::PeerConnection> liveConnection(const std::shared_ptr<platform::webrtc::PeerConnection>& pc) const;
    void failed();
    void manage(const PeerConnectionEventHandler::PeerConnectionEvent& event);
    void setLocalStream(ConferenceMediaStream stream);
    platform::rx::SchedulerPtr scheduler();
    void keep(platform::rx::Disposable disposable);

    const FeedConstraint constraint_;
    const std::shared_ptr<ConferenceConfiguration> configuration_;
    const std::shared_ptr<MediaService> mediaService_;
    const std::vector<platform::webrtc::IceServer> iceServers_;
    const EventHandlers eventHandlers_;

    mutable std::mutex mutex_;
    platform::rx::SchedulerPtr peerConnectionScheduler_;
    std::shared_ptr<platform::webrtc::PeerConnectionFactory> peerConnectionFactory_;
    std::shared_ptr<platform::webrtc::PeerConnection> peerConnection_;
    std::shared_ptr<platform::webrtc::CameraVideoCapturer> capturer_;
    std::shared_ptr<platform::webrtc::VideoSource> videoSource_;
    std::shared_ptr<platform::rx::DisposeBag> subscriptionBag_ = std::make_shared<platform::rx::DisposeBag>();
    std::optional<ConferenceMediaStream> localStream_;
    bool closed_ = false;
    std::deque<std::function<void()>> steps_;
    bool stepping_ = false;
};

}  // namespace NimboKit
