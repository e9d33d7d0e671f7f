#include "NimboKit/Conference/Publisher.hpp"

#include "NimboKit/Client/NBLog.hpp"
#include "NimboKit/Extension/PeerConnectionStreams.hpp"
#include "platform/core/Random.hpp"
#include "platform/core/Error.hpp"

namespace NimboKit {

using platform::rx::Observable;
using platform::webrtc::MediaConstraints;
using platform::webrtc::PeerConnection;
using Event = PeerConnectionEventHandler::PeerConnectionEvent;

std::shared_ptr<Publisher> Publisher::create(FeedConstraint constraint, std::shared_ptr<ConferenceConfiguration> configuration,
                                             std::shared_ptr<MediaService> mediaService,
                                             std::vector<platform::webrtc::IceServer> iceServers, EventHandlers eventHandlers,
                                             std::shared_ptr<platform::webrtc::PeerConnectionFactory> peerConnectionFactory) {
    return std::shared_ptr<Publisher>(new Publisher(constraint, std::move(configuration), std::move(mediaService),
                                                    std::move(iceServers), std::move(eventHandlers),
                                                    std::move(peerConnectionFactory)));
}

Publisher::Publisher(FeedConstraint constraint, std::shared_ptr<ConferenceConfiguration> configuration,
                     std::shared_ptr<MediaService> mediaService, std::vector<platform::webrtc::IceServer> iceServers,
                     EventHandlers eventHandlers, std::shared_ptr<platform::webrtc::PeerConnectionFactory> peerConnectionFactory)
    : constraint_(constraint),
      configuration_(std::move(configuration)),
      mediaService_(std::move(mediaService)),
      iceServers_(std::move(iceServers)),
      eventHandlers_(std::move(eventHandlers)),
      peerConnectionFactory_(std::move(peerConnectionFactory)) {}

std::shared_ptr<platform::webrtc::CameraVideoCapturer> Publisher::capturer() const {
    std::lock_guard lock(mutex_);
    return capturer_;
}

std::shared_ptr<PeerConnection> Publisher::peerConnection() const {
    std::lock_guard lock(mutex_);
    return peerConnection_;
}

std::optional<ConferenceMediaStream> Publisher::localStream() const {
    std::lock_guard lock(mutex_);
    return localStream_;
}

platform::rx::SchedulerPtr Publisher::scheduler() {
    std::lock_guard lock(mutex_);
    if (!peerConnectionScheduler_)
        peerConnectionScheduler_ = platform::rx::ConcurrentDispatchQueueScheduler::create(platform::dispatch::QoS::default_);
    return peerConnectionScheduler_;
}

void Publisher::keep(platform::rx::Disposable disposable) {
    std::shared_ptr<platform::rx::DisposeBag> bag;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) bag = subscriptionBag_;
    }
    if (bag) bag->insert(std::move(disposable));
    else disposable.dispose();
}

void Publisher::setLocalStream(ConferenceMediaStream stream) {
    {
        std::lock_guard lock(mutex_);
        localStream_ = stream;
    }
    const bool carriesMedia = stream.mediaStream != nullptr;
    eventHandlers_.stream->streamPublisher().onNext(carriesMedia ? MediaStreamEvent::newStream(std::move(stream))
                                                                 : MediaStreamEvent::removeStream(std::move(stream)));
}

void Publisher::publish() {
    platform::webrtc::Configuration configuration;
    configuration.iceServers = iceServers_;
    std::shared_ptr<platform::webrtc::PeerConnectionFactory> factory;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (!peerConnectionFactory_) peerConnectionFactory_ = platform::webrtc::PeerConnectionFactory::create();
        factory = peerConnectionFactory_;
    }
    const MediaConstraints constraints({}, {{platform::webrtc::kDtlsSrtpKeyAgreement, platform::webrtc::kValueTrue}});
    auto peerConnection = factory->peerConnection(configuration, constraints, eventHandlers_.peer);
    NBLog::sharedInstance().debug([&] { return std::string("Start capturing media for constraint: ") + toString(constraint_); });

    auto stream = factory->mediaStream("iOSDevice-" + platform::uuidString());
    std::shared_ptr<platform::webrtc::CameraVideoCapturer> capturer;
    std::shared_ptr<platform::webrtc::VideoSource> videoSource;
    if (constraint_ == FeedConstraint::video) {
        videoSource = factory->videoSource();
        capturer = platform::webrtc::CameraVideoCapturer::create(videoSource);
        stream->addVideoTrack(factory->videoTrack(videoSource, "iOSVideo-" + platform::uuidString()));
    } else {
        stream->addAudioTrack(factory->audioTrack("iOSAudio-" + platform::uuidString()));
    }
    {
        std::lock_guard lock(mutex_);
        peerConnection_ = peerConnection;
        capturer_ = capturer;
        videoSource_ = videoSource;
    }
    setLocalStream(ConferenceMediaStream(platform::uuidString(), std::nullopt, true, constraint_, stream));
    if (peerConnection) peerConnection->addStream(stream);
    startListeningForPeerconnectionEvents();
    if (!peerConnection) {
        NBLog::sharedInstance().error([] { return "Peerconnection didn´t created"; });
        return;
    }
    startOffer(peerConnection);
}

void Publisher::startListeningForPeerconnectionEvents() {
    std::weak_ptr<Publisher> weakSelf = weak_from_this();
    keep(eventHandlers_.peer->peerConnectionEventPublisher()
             .asObservable()
             .debug("Publisher: PeerConnectionHandlers ->")
             .observeOn(scheduler())
             .subscribe([weakSelf](const Event& event) {
                 if (auto self = weakSelf.lock()) self->manage(event);
             }));
}

void Publisher::startOffer(const std::shared_ptr<PeerConnection>& peerConnection) {
    const auto mediaService = mediaService_;
    const std::string medium = Medium::of(constraint_);
    std::weak_ptr<Publisher> weakSelf = weak_from_this();
    keep(peer::offer(peerConnection, mediaConstraints())
             .flatMap([peerConnection](const platform::webrtc::SessionDescription& offer) {
                 return peer::setLocalSessionDescription(peerConnection, offer);
             })
             .flatMap([weakSelf, mediaService, medium](const platform::webrtc::SessionDescription& offer) {
                 if (!weakSelf.lock()) return Observable<platform::webrtc::SessionDescription>::empty();
                 return mediaService->publish(medium, offer.sdp);
             })
             .flatMap([peerConnection](const platform::webrtc::SessionDescription& answer) {
                 return peer::setRemoteSessionDescrption(peerConnection, answer);
             })
             .observeOn(scheduler())
             .debug("Publisher::publish")
             .subscribe({}, [medium](platform::rx::Error error) {
                 NBLog::sharedInstance().error([&] { return "Publication of " + medium + " failed: " + platform::describe(error); });
             }));
}

void Publisher::manage(const Event& event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
    }
    switch (event.kind()) {
        case Event::Case::addStream:
            setLocalStream(ConferenceMediaStream(platform::uuidString(), std::nullopt, true, constraint_, event.stream()));
            break;
        case Event::Case::removeStream: {
            const auto current = localStream();
            setLocalStream(ConferenceMediaStream(current ? current->id : platform::uuidString(), std::nullopt, true, constraint_, nullptr));
            break;
        }
        case Event::Case::newIceCandidate: keep(mediaService_->trickle(medium(), event.candidate(), std::nullopt).subscribe()); break;
        case Event::Case::completeTrickle: keep(mediaService_->trickle(medium(), std::nullopt, std::nullopt).subscribe()); break;
        case Event::Case::signalingStateChange:
            NBLog::sharedInstance().debug(
                [&] { return std::string("New RTCSignalingState event: ") + toString(event.signalingState()); });
            break;
        case Event::Case::iceConnectionStateChange:
            NBLog::sharedInstance().debug(
                [&] { return std::string("New RTCIceConnectionState event: ") + toString(event.iceConnectionState()); });
            break;
    }
}

Observable<bool> Publisher::unpublish() {
    std::optional<ConferenceMediaStream> removed;
    std::shared_ptr<platform::rx::DisposeBag> oldBag;
    std::shared_ptr<PeerConnection> peerConnection;
    std::shared_ptr<platform::webrtc::CameraVideoCapturer> capturer;
    {
        std::lock_guard lock(mutex_);
        if (localStream_) {
            localStream_ = ConferenceMediaStream(localStream_->id, std::nullopt, true, constraint_, nullptr);
            removed = localStream_;
        }
        // The offer chain goes first, so nothing uses the connection once it is closed.
        oldBag = std::exchange(subscriptionBag_, std::make_shared<platform::rx::DisposeBag>());
        closed_ = true;
        peerConnection = std::exchange(peerConnection_, nullptr);
        capturer = capturer_;
    }
    if (removed) eventHandlers_.stream->streamPublisher().onNext(MediaStreamEvent::removeStream(*removed));
    oldBag.reset();
    if (capturer) capturer->stopCapture();
    if (peerConnection) peerConnection->close();
    eventHandlers_.peer->peerConnectionEventPublisher().onCompleted();
    return mediaService_->unpublish(medium()).debug("Unpublish action").catchErrorJustReturn(true);
}

MediaConstraints Publisher::mediaConstraints() const {
    const bool video = constraint_ == FeedConstraint::video;
    return MediaConstraints({{platform::webrtc::kOfferToReceiveVideo, video ? platform::webrtc::kValueTrue : platform::webrtc::kValueFalse},
                             {platform::webrtc::kOfferToReceiveAudio, video ? platform::webrtc::kValueFalse : platform::webrtc::kValueTrue}},
                            {});
}

std::string Publisher::description() const { return std::string("Publisher -> medium: ") + medium(); }

}  // namespace NimboKit
