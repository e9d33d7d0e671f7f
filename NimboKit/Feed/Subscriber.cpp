/*
 * Drives one remote-feed subscription from start to teardown: subscribe() builds a peer connection
 * from a given or lazily made factory, listens to its events, and chains the server's offer
 * through setting the remote description, creating an answer, setting it locally and sending it
 * back. Connection events reach manage() on a lazily made scheduler, which records the remote
 * stream and forwards stream events and ICE trickles. Every running subscription goes into the
 * current dispose bag through keep(). unsubscribe() swaps that bag out and sets closed_, which
 * ends them all at once and makes later keep() calls dispose what they are handed. failed() reuses
 * unsubscribe() when the handshake or the event stream errors.
 */
#include "NimboKit/Feed/Subscriber.hpp"

#include "NimboKit/Client/NBLog.hpp"
#include "NimboKit/Extension/PeerConnectionStreams.hpp"
#include "platform/core/Random.hpp"

namespace NimboKit {

using platform::rx::Observable;
using platform::webrtc::MediaConstraints;
using platform::webrtc::PeerConnection;
using Event = PeerConnectionEventHandler::PeerConnectionEvent;

// Construction goes through this factory so the object is always owned by a shared_ptr, which the
// weak_from_this() calls in the subscribing methods need; make_shared cannot reach the private
// constructor, hence the bare new.
std::shared_ptr<Subscriber> Subscriber::create(std::string feed, std::shared_ptr<MediaService> mediaService, std::string medium,
                                               std::vector<platform::webrtc::IceServer> iceServers, EventHandlers eventHandlers,
                                               std::shared_ptr<platform::webrtc::PeerConnectionFactory> peerConnectionFactory) {
    return std::shared_ptr<Subscriber>(new Subscriber(std::move(feed), std::move(mediaService), std::move(medium),
                                                      std::move(iceServers), std::move(eventHandlers),
                                                      std::move(peerConnectionFactory)));
}

Subscriber::Subscriber(std::string feed, std::shared_ptr<MediaService> mediaService, std::string medium,
                       std::vector<platform::webrtc::IceServer> iceServers, EventHandlers eventHandlers,
                       std::shared_ptr<platform::webrtc::PeerConnectionFactory> peerConnectionFactory)
    : feed_(std::move(feed)),
      medium_(std::move(medium)),
      mediaService_(std::move(mediaService)),
      iceServers_(std::move(iceServers)),
      eventHandlers_(std::move(eventHandlers)),
      peerConnectionFactory_(std::move(peerConnectionFactory)) {}

// Returns a copy taken under the lock, so the caller holds a snapshot that unsubscribe() may
// replace right after.
std::shared_ptr<PeerConnection> Subscriber::peerConnection() const {
    std::lock_guard lock(mutex_);
    return peerConnection_;
}

std::optional<ConferenceMediaStream> Subscriber::remoteStream() const {
    std::lock_guard lock(mutex_);
    return remoteStream_;
}

// Made once, under the lock, on first use; the event listener and the handshake both observe on
// this same instance.
platform::rx::SchedulerPtr Subscriber::scheduler() {
    std::lock_guard lock(mutex_);
    if (!peerConnectionScheduler_)
        peerConnectionScheduler_ = platform::rx::ConcurrentDispatchQueueScheduler::create(platform::dispatch::QoS::default_);
    return peerConnectionScheduler_;
}

void Subscriber::keep(platform::rx::Disposable disposable, bool evenWhenClosed) {
    std::shared_ptr<platform::rx::DisposeBag> bag;
    {
        // The bag pointer is copied under the lock and used after it is released, so insert or
        // dispose never runs with mutex_ held.
        std::lock_guard lock(mutex_);
        // After unsubscribe() the bag is a fresh one that lives as long as the subscriber, so
        // ordinary work arriving then is disposed at once instead of running on; failed() passes
        // evenWhenClosed so its close request still runs to its end.
        if (!closed_ || evenWhenClosed) bag = subscriptionBag_;
    }
    if (bag) bag->insert(std::move(disposable));
    else disposable.dispose();
}

void Subscriber::subscribe() {
    // A sipcall medium opens nothing here: no connection, no listener and no request to the
    // server.
    if (medium_ == Medium::sipCall) return;

    platform::webrtc::Configuration configuration;
    configuration.iceServers = iceServers_;
    std::shared_ptr<platform::webrtc::PeerConnectionFactory> factory;
    {
        std::lock_guard lock(mutex_);
        // A subscriber that was unsubscribed stays closed, so a later subscribe() does nothing.
        if (closed_) return;
        // A factory made here is stored and reused by any later call.
        if (!peerConnectionFactory_) peerConnectionFactory_ = platform::webrtc::PeerConnectionFactory::create();
        factory = peerConnectionFactory_;
    }
    const MediaConstraints constraints({}, {{platform::webrtc::kDtlsSrtpKeyAgreement, platform::webrtc::kValueTrue}});
    // Called outside the lock because it calls into the engine.
    auto peerConnection = factory->peerConnection(configuration, constraints, eventHandlers_.peer);
    {
        std::lock_guard lock(mutex_);
        // Stored even when null, so peerConnection() reflects a refused connection as null.
        peerConnection_ = peerConnection;
    }
    // Listening starts before the null check, so the event subscription exists even for a refused
    // connection; unsubscribe() ends it through the bag.
    startListeningForPeerconnectionEvents();
    if (!peerConnection) {
        NBLog::sharedInstance().error([&] { return "Peerconnection didn´t created: " + description(); });
        return;
    }
    startSubscribing(peerConnection);
}

void Subscriber::startListeningForPeerconnectionEvents() {
    // The handlers hold only a weak reference: the subscription sits in a bag the subscriber owns,
    // so a strong capture would keep the subscriber alive through its own bag.
    std::weak_ptr<Subscriber> weakSelf = weak_from_this();
    keep(eventHandlers_.peer->peerConnectionEventPublisher()
             .asObservable()
             .debug("Subscriber peer connection events")
             .observeOn(scheduler())
             .subscribe(
                 [weakSelf](const Event& event) {
                     if (auto self = weakSelf.lock()) self->manage(event);
                 },
                 [weakSelf](platform::rx::Error) {
                     if (auto self = weakSelf.lock()) self->failed();
                 }));
}

void Subscriber::startSubscribing(const std::shared_ptr<PeerConnection>& peerConnection) {
    // Copies are captured by value so the chain never reaches into this; only the error handler
    // needs the subscriber, through weakSelf.
    const auto constraints = mediaConstraints();
    const auto mediaService = mediaService_;
    const auto medium = medium_;
    const auto feed = feed_;
    std::weak_ptr<Subscriber> weakSelf = weak_from_this();
    // Each step starts only when the previous one emits: offer, then remote description set, then
    // an answer made with the medium's constraints, then that answer set locally, then its SDP
    // sent to the server for this medium and feed.
    keep(mediaService->subscribe(medium, feed)
             .flatMap([peerConnection](const platform::webrtc::SessionDescription& offer) {
                 return peer::setRemoteSessionDescrption(peerConnection, offer);
             })
             .flatMap([peerConnection, constraints](bool) { return peer::answer(peerConnection, constraints); })
             .flatMap([peerConnection](const platform::webrtc::SessionDescription& answer) {
                 return peer::setLocalSessionDescription(peerConnection, answer);
             })
             .flatMap([mediaService, medium, feed](const platform::webrtc::SessionDescription& answer) {
                 return mediaService->answer(medium, feed, answer.sdp);
             })
             .observeOn(scheduler())
             .subscribe({}, [weakSelf](platform::rx::Error) {
                 if (auto self = weakSelf.lock()) self->failed();
             }));
}

void Subscriber::failed() {
    {
        std::lock_guard lock(mutex_);
        // An already closed subscriber sends no second close request.
        if (closed_) return;
    }
    // The server may hold the feed open: close it; the result does not matter.
    auto closing = unsubscribe();
    // unsubscribe() has just closed the subscriber, so without evenWhenClosed keep() would dispose
    // the close request at once.
    keep(closing.subscribe(), true);
}

// State changes happen under the lock; publishing and trickling happen after it is released.
void Subscriber::manage(const Event& event) {
    std::optional<MediaStreamEvent> streamEvent;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        switch (event.kind()) {
            case Event::Case::addStream:
                // Each added stream gets a fresh random id; local is false and the constraint
                // follows the medium, e.g. sfuVideo gives video.
                remoteStream_ = ConferenceMediaStream(platform::uuidString(), feed_, false, constraintFromMedium(), event.stream());
                streamEvent = MediaStreamEvent::newStream(*remoteStream_);
                break;
            case Event::Case::removeStream:
                // The removal keeps the id of the stream it replaces, with null media, so
                // listeners can match it to the earlier addition; a fresh id is used only when
                // none was recorded.
                remoteStream_ = ConferenceMediaStream(remoteStream_ ? remoteStream_->id : platform::uuidString(), feed_, false,
                                                      constraintFromMedium(), nullptr);
                streamEvent = MediaStreamEvent::removeStream(*remoteStream_);
                break;
            default: break;
        }
    }
    // For addStream and removeStream, streamEvent was filled by the first switch, since a closed
    // subscriber returned before reaching here.
    switch (event.kind()) {
        case Event::Case::addStream:
        case Event::Case::removeStream: eventHandlers_.stream->streamPublisher().onNext(*streamEvent); break;
        // Each candidate is sent tagged with this feed; completeTrickle sends an empty candidate
        // to mark the end of gathering.
        case Event::Case::newIceCandidate: keep(mediaService_->trickle(medium_, event.candidate(), feed_).subscribe()); break;
        case Event::Case::completeTrickle: keep(mediaService_->trickle(medium_, std::nullopt, feed_).subscribe()); break;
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

// Order matters: under one lock the stream removal is computed, the bag is swapped, closed_ is set
// and the connection is taken; everything that calls out comes after.
Observable<bool> Subscriber::unsubscribe() {
    std::optional<MediaStreamEvent> removed;
    std::shared_ptr<platform::rx::DisposeBag> oldBag;
    std::shared_ptr<PeerConnection> peerConnection;
    {
        std::lock_guard lock(mutex_);
        // Only a stream that was recorded is reported removed; it keeps its id, feed and local
        // flag with null media.
        if (remoteStream_) {
            remoteStream_ = ConferenceMediaStream(remoteStream_->id, remoteStream_->feed, remoteStream_->local,
                                                  constraintFromMedium(), nullptr);
            removed = MediaStreamEvent::removeStream(*remoteStream_);
        }
        oldBag = std::exchange(subscriptionBag_, std::make_shared<platform::rx::DisposeBag>());
        closed_ = true;
        // Cleared so peerConnection() returns null from now on; a sipcall subscriber never had
        // one.
        if (medium_ != Medium::sipCall) peerConnection = std::exchange(peerConnection_, nullptr);
    }
    // Published outside the lock, before the bag goes, so listeners hear the removal first.
    if (removed) eventHandlers_.stream->streamPublisher().onNext(*removed);
    // Ends the event listening, a handshake under way and pending trickles.
    oldBag.reset();
    // Nothing was opened for sipcall, so there is nothing to close on the server.
    if (medium_ == Medium::sipCall) return Observable<bool>::just(true);
    if (peerConnection) peerConnection->close();
    // Completes the shared publisher itself, so any other observer of it ends too.
    eventHandlers_.peer->peerConnectionEventPublisher().onCompleted();
    // Any server error becomes true, so the caller always sees true.
    return mediaService_->unsubscribe(medium_, feed_).catchErrorJustReturn(true);
}

// Both the feed and the medium must match exactly.
bool Subscriber::provides(const std::string& feed, const std::string& medium) const { return feed == feed_ && medium == medium_; }

std::string Subscriber::description() const { return "Subscriber -> feed: " + feed_ + " medium: " + medium_; }

MediaConstraints Subscriber::mediaConstraints() const {
    // sfuVideo asks to receive video and no audio; every other medium uses empty constraints.
    if (medium_ == Medium::sfuVideo)
        return MediaConstraints({{platform::webrtc::kOfferToReceiveVideo, platform::webrtc::kValueTrue},
                                 {platform::webrtc::kOfferToReceiveAudio, platform::webrtc::kValueFalse}},
                                {});
    return MediaConstraints();
}

// Any medium but sfuVideo maps to audio.
FeedConstraint Subscriber::constraintFromMedium() const {
    return medium_ == Medium::sfuVideo ? FeedConstraint::video : FeedConstraint::audio;
}

}  // namespace NimboKit
