/*
 * Runs a local publication as a series of queued steps. publish() queues startPublication, which
 * builds a peer connection and a local stream with one track, starts camera capture for video,
 * begins listening for peer events and runs the offer chain: create offer, set it locally, send it
 * through the media service, then apply the answer. Peer events are queued behind it and run
 * through manage(), which re-reports the stream and trickles candidates. unpublish() queues
 * tearDown, which sets closed_ and closes everything, then sends "close". Once closed_ is set,
 * keep, startPublication, manage and liveConnection all refuse further work.
 */
#include "NimboKit/Conference/Publisher.hpp"

#include "NimboKit/Client/NBLog.hpp"
#include "NimboKit/Conference/MediaProvider.hpp"
#include "NimboKit/Extension/PeerConnectionStreams.hpp"
#include "platform/core/Random.hpp"
#include "platform/core/Error.hpp"
#include "platform/rx/Subjects.hpp"

namespace NimboKit {

using platform::rx::Observable;
using platform::webrtc::MediaConstraints;
using platform::webrtc::PeerConnection;
using Event = PeerConnectionEventHandler::PeerConnectionEvent;

// Built with new because the constructor is private, which std::make_shared cannot reach.
std::shared_ptr<Publisher> Publisher::create(FeedConstraint constraint, std::shared_ptr<ConferenceConfiguration> configuration,
                                             std::shared_ptr<MediaService> mediaService,
                                             std::vector<platform::webrtc::IceServer> iceServers, EventHandlers eventHandlers,
                                             std::shared_ptr<platform::webrtc::PeerConnectionFactory> peerConnectionFactory) {
    return std::shared_ptr<Publisher>(new Publisher(constraint, std::move(configuration), std::move(mediaService),
                                                    std::move(iceServers), std::move(eventHandlers),
                                                    std::move(peerConnectionFactory)));
}

// Only stores its arguments; nothing runs until publish(). A null factory is created at the first
// publication.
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

// True once tearDown has run or the destructor has begun; it never goes back to false.
bool Publisher::withdrawn() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// Created lazily under the lock, so concurrent first callers share one scheduler; both the event
// listening and the offer chain observe on it.
platform::rx::SchedulerPtr Publisher::scheduler() {
    std::lock_guard lock(mutex_);
    if (!peerConnectionScheduler_)
        peerConnectionScheduler_ = platform::rx::ConcurrentDispatchQueueScheduler::create(platform::dispatch::QoS::default_);
    return peerConnectionScheduler_;
}

// The bag is fetched under the lock but filled outside it. After a tear-down there is no bag to
// use, so the disposable is disposed at once and no subscription outlives the publication.
void Publisher::keep(platform::rx::Disposable disposable) {
    std::shared_ptr<platform::rx::DisposeBag> bag;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) bag = subscriptionBag_;
    }
    if (bag) bag->insert(std::move(disposable));
    else disposable.dispose();
}

Publisher::~Publisher() {
    // Nothing else can run a step now (every queued step holds the publisher): tear down what
    // an owner forgot to unpublish, without "close", which needs the publisher alive.
    if (closed_) return;
    closed_ = true;
    // Dropping the bag disposes the offer chain, event listening and trickles before the capturer
    // stops and the connection closes, in the same order as tearDown.
    subscriptionBag_.reset();
    // A removal is reported only if the last reported stream carried media, so a stream already
    // reported removed is not reported again.
    if (localStream_ && localStream_->mediaStream) {
        eventHandlers_.stream->streamPublisher().onNext(
            MediaStreamEvent::removeStream(ConferenceMediaStream(localStream_->id, std::nullopt, true, constraint_, nullptr)));
    }
    if (capturer_) capturer_->stopCapture();
    if (peerConnection_) peerConnection_->close();
    eventHandlers_.peer->peerConnectionEventPublisher().onCompleted();
}

// The first caller becomes the runner and drains the queue; any later caller only appends and
// returns. For example, thread A runs startPublication while thread B calls unpublish(): B queues
// tearDown and returns, and A runs it next. Steps run outside the lock, so a step that queues
// another one cannot deadlock.
void Publisher::runStep(std::function<void()> step) {
    {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
        if (stepping_) return;
        stepping_ = true;
    }
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (steps_.empty()) {
                // Checking for an empty queue and clearing the flag under one lock ensures a step
                // pushed at that moment is either taken here or its pusher becomes the new runner.
                stepping_ = false;
                return;
            }
            next = std::move(steps_.front());
            steps_.pop_front();
        }
        next();
    }
}

// Stored first, then emitted outside the lock. A stream with media is reported as new; one without
// media is reported as removed.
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
    runStep([self = shared_from_this()] { self->startPublication(); });
}

void Publisher::startPublication() {
    platform::webrtc::Configuration configuration;
    configuration.iceServers = iceServers_;
    std::shared_ptr<platform::webrtc::PeerConnectionFactory> factory;
    {
        std::lock_guard lock(mutex_);
        // Never published again once unpublished: its event stream has ended.
        if (closed_) return;
        // A factory is made once per publisher when none was passed to create().
        if (!peerConnectionFactory_) peerConnectionFactory_ = platform::webrtc::PeerConnectionFactory::create();
        factory = peerConnectionFactory_;
    }
    const MediaConstraints constraints({}, {{platform::webrtc::kDtlsSrtpKeyAgreement, platform::webrtc::kValueTrue}});
    auto peerConnection = factory->peerConnection(configuration, constraints, eventHandlers_.peer);
    NBLog::sharedInstance().debug([&] { return std::string("Start capturing media for constraint: ") + toString(constraint_); });

    auto stream = factory->mediaStream(MediaProvider::mediaLabel("iOSDevice"));
    std::shared_ptr<platform::webrtc::CameraVideoCapturer> capturer;
    std::shared_ptr<platform::webrtc::VideoSource> videoSource;
    // Video gets a video source, a camera capturer and a video track; every other constraint gets
    // a single audio track.
    if (constraint_ == FeedConstraint::video) {
        videoSource = factory->videoSource();
        capturer = platform::webrtc::CameraVideoCapturer::create(videoSource);
        stream->addVideoTrack(factory->videoTrack(videoSource, MediaProvider::mediaLabel("iOSVideo")));
    } else {
        stream->addAudioTrack(factory->audioTrack(MediaProvider::mediaLabel("iOSAudio")));
    }
    {
        std::lock_guard lock(mutex_);
        peerConnection_ = peerConnection;
        capturer_ = capturer;
        videoSource_ = videoSource;
    }
    // Reported with a fresh id even when no connection could be made.
    setLocalStream(ConferenceMediaStream(platform::uuidString(), std::nullopt, true, constraint_, stream));
    if (peerConnection) peerConnection->addStream(stream);
    if (capturer) startCaptureVideo(capturer);
    startListeningForPeerconnectionEvents();
    // Without a connection no offer is sent; the stream stays reported until unpublish.
    if (!peerConnection) {
        NBLog::sharedInstance().error([] { return "Peerconnection didn´t created"; });
        return;
    }
    startOffer(peerConnection);
}

void Publisher::startCaptureVideo(const std::shared_ptr<platform::webrtc::CameraVideoCapturer>& capturer) {
    auto& log = NBLog::sharedInstance();
    // With no configuration given, a default one supplies the position, format and rate.
    const auto settings = configuration_ ? configuration_ : ConferenceConfiguration::create();
    const auto position = settings->position();
    const auto device = MediaProvider::findDeviceFor(position);
    // Each missing piece (device, then format) is logged and ends the capture attempt; the
    // publication itself continues.
    if (!device) {
        log.error([&] { return std::string("No camera found at position: ") + platform::webrtc::toString(position); });
        return;
    }
    auto format = settings->format();
    if (!format) format = MediaProvider::defaultFormat(*device);
    if (!format) {
        log.error([&] { return "No capture format for camera: " + device->localizedName; });
        return;
    }
    // A rate of 0 (or less) is no rate: the format's own range decides.
    auto fps = settings->fps().value_or(0);
    if (fps <= 0) fps = MediaProvider::defaultFps(*format);
    // A non-empty result means the camera refused to start; this is only logged.
    if (auto refused = capturer->startCapture(*device, *format, fps))
        log.error([&] { return "Camera capture did not start: " + platform::describe(refused); });
}

void Publisher::startListeningForPeerconnectionEvents() {
    std::weak_ptr<Publisher> weakSelf = weak_from_this();
    // Events are observed on the publisher's scheduler and then queued as steps, so they keep
    // their order relative to publish and unpublish. Weak captures keep the subscription from
    // holding the publisher alive, and an error on the stream withdraws the publication.
    keep(eventHandlers_.peer->peerConnectionEventPublisher()
             .asObservable()
             .debug("Publisher: PeerConnectionHandlers ->")
             .observeOn(scheduler())
             .subscribe(
                 [weakSelf](const Event& event) {
                     if (auto self = weakSelf.lock()) self->runStep([self, event] { self->manage(event); });
                 },
                 [weakSelf](platform::rx::Error) {
                     if (auto self = weakSelf.lock()) self->failed();
                 }));
}

std::shared_ptr<PeerConnection> Publisher::liveConnection(const std::shared_ptr<PeerConnection>& pc) const {
    std::lock_guard lock(mutex_);
    // tearDown clears peerConnection_, so after unpublishing no connection matches and every
    // caller gets nothing.
    return !closed_ && peerConnection_ == pc ? pc : nullptr;
}

void Publisher::startOffer(const std::shared_ptr<PeerConnection>& peerConnection) {
    const auto mediaService = mediaService_;
    const std::string medium = Medium::of(constraint_);
    std::weak_ptr<Publisher> weakSelf = weak_from_this();
    std::weak_ptr<PeerConnection> weakConnection = peerConnection;
    // Each step takes the connection anew: once unpublished (the chain is disposed before the
    // connection closes) no step reaches the closed connection.
    auto live = [weakSelf, weakConnection]() -> std::shared_ptr<PeerConnection> {
        auto self = weakSelf.lock();
        auto pc = weakConnection.lock();
        return self && pc ? self->liveConnection(pc) : nullptr;
    };
    // Deferred, so the liveness check happens at subscription time, not when the chain is built.
    // An empty stream ends the chain quietly, without an error.
    keep(Observable<platform::webrtc::SessionDescription>::deferred([live, constraints = mediaConstraints()] {
             auto pc = live();
             if (!pc) return Observable<platform::webrtc::SessionDescription>::empty();
             return peer::offer(pc, constraints);
         })
             .flatMap([live](const platform::webrtc::SessionDescription& offer) {
                 auto pc = live();
                 if (!pc) return Observable<platform::webrtc::SessionDescription>::empty();
                 return peer::setLocalSessionDescription(pc, offer);
             })
             .flatMap([weakSelf, mediaService, medium](const platform::webrtc::SessionDescription& offer) {
                 if (!weakSelf.lock()) return Observable<platform::webrtc::SessionDescription>::empty();
                 return mediaService->publish(medium, offer.sdp);
             })
             .flatMap([live](const platform::webrtc::SessionDescription& answer) {
                 auto pc = live();
                 if (!pc) return Observable<bool>::empty();
                 return peer::setRemoteSessionDescrption(pc, answer);
             })
             .observeOn(scheduler())
             .debug("Publisher::publish")
             .subscribe({}, [weakSelf](platform::rx::Error) {
                 // The trace above has shown the error; the publication is withdrawn.
                 if (auto self = weakSelf.lock()) self->failed();
             }));
}

// The result is discarded; unpublish catches its own errors.
void Publisher::failed() {
    // The "close" goes out; its outcome does not matter.
    unpublish().subscribe();
}

void Publisher::manage(const Event& event) {
    {
        std::lock_guard lock(mutex_);
        // An event queued before a tear-down but run after it is dropped.
        if (closed_) return;
    }
    switch (event.kind()) {
        case Event::Case::addStream: {
            // The stream it replaces goes first, so the application never keeps a stale one.
            const auto current = localStream();
            if (current && current->mediaStream)
                setLocalStream(ConferenceMediaStream(current->id, std::nullopt, true, constraint_, nullptr));
            setLocalStream(ConferenceMediaStream(platform::uuidString(), std::nullopt, true, constraint_, event.stream()));
            break;
        }
        // Keeps the current id so the application can match the removal to the stream it was
        // given; a fresh id is used only when nothing was reported.
        case Event::Case::removeStream: {
            const auto current = localStream();
            setLocalStream(ConferenceMediaStream(current ? current->id : platform::uuidString(), std::nullopt, true, constraint_, nullptr));
            break;
        }
        // Each trickle subscription goes into the bag, so the tear-down disposes any that are
        // still pending.
        case Event::Case::newIceCandidate: keep(mediaService_->trickle(medium(), event.candidate(), std::nullopt).subscribe()); break;
        // Completion is sent as a trickle with no candidate.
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
    // The tear-down may wait behind a step running on another thread: "close" and the result
    // follow it, so a caller told the publication ended never finds the connection still open.
    platform::rx::BehaviorSubject<bool> tornDown(false);
    // The step holds the publisher until it runs.
    runStep([self = shared_from_this(), tornDown] {
        self->tearDown();
        tornDown.onNext(true);
    });
    return tornDown.asObservable()
        .filter([](bool done) { return done; })
        .take(1)
        .flatMap([mediaService = mediaService_, medium = std::string(medium())](bool) {
            // A failed "close" becomes true, so the stream always emits true once.
            return mediaService->unpublish(medium).debug("Unpublish action").catchErrorJustReturn(true);
        });
}

void Publisher::tearDown() {
    std::optional<ConferenceMediaStream> removed;
    std::shared_ptr<platform::rx::DisposeBag> oldBag;
    std::shared_ptr<PeerConnection> peerConnection;
    std::shared_ptr<platform::webrtc::CameraVideoCapturer> capturer;
    {
        std::lock_guard lock(mutex_);
        if (localStream_) {
            // Replaced by a copy with the same id and no media, which is then reported as removed.
            localStream_ = ConferenceMediaStream(localStream_->id, std::nullopt, true, constraint_, nullptr);
            removed = localStream_;
        }
        // The offer chain goes first, so nothing uses the connection once it is closed.
        oldBag = std::exchange(subscriptionBag_, std::make_shared<platform::rx::DisposeBag>());
        // Set in the same critical section as the bag swap, so keep, manage and liveConnection see
        // the publisher closed at once.
        closed_ = true;
        peerConnection = std::exchange(peerConnection_, nullptr);
        // Copied rather than taken out, so capturer() still returns the stopped capturer.
        capturer = capturer_;
    }
    if (removed) eventHandlers_.stream->streamPublisher().onNext(MediaStreamEvent::removeStream(*removed));
    // Released outside the lock, which disposes the offer chain, event listening and trickles
    // before capture stops and the connection closes.
    oldBag.reset();
    if (capturer) capturer->stopCapture();
    if (peerConnection) peerConnection->close();
    // Ends the peer-event stream for every listener.
    eventHandlers_.peer->peerConnectionEventPublisher().onCompleted();
}

MediaConstraints Publisher::mediaConstraints() const {
    // Asks to receive only the kind it sends. For example, an audio publisher offers to receive
    // audio true and video false.
    const bool video = constraint_ == FeedConstraint::video;
    return MediaConstraints({{platform::webrtc::kOfferToReceiveVideo, video ? platform::webrtc::kValueTrue : platform::webrtc::kValueFalse},
                             {platform::webrtc::kOfferToReceiveAudio, video ? platform::webrtc::kValueFalse : platform::webrtc::kValueTrue}},
                            {});
}

std::string Publisher::description() const { return std::string("Publisher -> medium: ") + medium(); }

}  // namespace NimboKit
