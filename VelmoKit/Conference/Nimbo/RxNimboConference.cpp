/*
 * Adapts one media-side conference to the stream-style conference interface. Calls check the
 * conference state, turn participant names into gateway names through the user resolver, and then
 * forward to the media-side conference. Construction subscribes to the stream, cancellation,
 * room-destroyed and media-ended events into subscriptionBag_, and the callbacks hold the object
 * only weakly. The ConferenceBook is the shared state: kept streams, pending invitations by
 * gateway name, the join configuration and the views attached to streams. Leaving and the media
 * side's end run clear(), which cancels the pending invitations, and then detachAll(); declining
 * and the room's destruction only detach the views.
 */
#include "VelmoKit/Conference/Nimbo/RxNimboConference.hpp"

#include <atomic>
#include <utility>

#include "KorKit/ConferenceLog/Model/ConferenceCode.hpp"
#include "VelmoKit/Conference/Nimbo/ConferenceSupport.hpp"
#include "platform/core/Random.hpp"
#include "platform/rx/Scheduler.hpp"

namespace VelmoKit {

using conferencesupport::adapted;
using conferencesupport::logFailure;
using NimboKit::Conference;
using NimboKit::MediaStreamEvent;
using platform::Unit;
using platform::rx::Observable;
using platform::webrtc::VideoView;
using State = Conference::State;

namespace {

using Resolved = std::pair<std::shared_ptr<RxNimboConference>, std::string>;

// Errors on the kit's own subscriptions are dropped without logging.
const auto ignoreFailure = [](const platform::rx::Error&) {};

}  // namespace

// Subscriptions need weak_from_this(), which is empty until a shared_ptr owns the object, so they
// start here rather than in the constructor.
std::shared_ptr<RxNimboConference> RxNimboConference::create(std::shared_ptr<Conference> conference,
                                                             std::shared_ptr<UserResolver> userResolver, ViewFactory makeView) {
    std::shared_ptr<RxNimboConference> object(
        new RxNimboConference(std::move(conference), std::move(userResolver), std::move(makeView)));
    object->manageStreamEvents();
    object->manageConferenceEnd();
    // The media client joins the answer to an own invitation request by itself, and that join
    // may be done before this object exists: the streams the room already has are kept too.
    for (const auto& stream : object->conference_->currentStreams()) object->book_.seed(stream);
    return object;
}

RxNimboConference::RxNimboConference(std::shared_ptr<Conference> conference, std::shared_ptr<UserResolver> userResolver,
                                     ViewFactory makeView)
    : conference_(std::move(conference)), userResolver_(std::move(userResolver)), book_(std::move(makeView)) {}

// Destroying subscriptionBag_ with the object ends the subscriptions kept through keep().
RxNimboConference::~RxNimboConference() = default;

void RxNimboConference::keep(platform::rx::Disposable disposable) { subscriptionBag_.insert(std::move(disposable)); }

bool RxNimboConference::invited() const { return conference_->invited(); }

bool RxNimboConference::isAnswerToInvitationRequest() const { return conference_->isAnswerToInvitationRequest(); }

// --- Bookkeeping

void RxNimboConference::manageStreamEvents() {
    // Weak capture: a strong one, held by a subscription that the object's own bag keeps, would
    // form a cycle and keep the object alive.
    const std::weak_ptr<RxNimboConference> weak = weak_from_this();
    keep(conference_->streamEventChannel().subscribe(
        [weak](const MediaStreamEvent& event) {
            auto object = weak.lock();
            if (!object) return;
            // components() gives the stream and whether it arrived (true) or went (false).
            const auto [stream, isNew] = event.components();
            if (isNew)
                object->book_.add(stream);
            else
                object->book_.remove(stream);
        },
        [](const platform::rx::Error& error) { logFailure("manageStreamEvents()", error); }));
}

void RxNimboConference::manageConferenceEnd() {
    const std::weak_ptr<RxNimboConference> weak = weak_from_this();
    // The leave after a cancellation is the kit's own, made once per cancellation here, not once
    // per subscriber of cancelInvitationEvent (nor never, without one).
    keep(conference_->cancelInvitationEvent().withUnretained(weak).subscribe(
        [](const Resolved& event) {
            const auto& object = event.first;
            // Only a joined conference leaves here: a cancellation during a join or a leave starts
            // nothing, although leave() itself would accept those states.
            if (object->conference_->state() != State::joined) return;
            // The leave is kept in the bag so it runs to its end; its outcome and any failure are
            // dropped.
            object->keep(object->leave().subscribe({}, ignoreFailure));
        },
        ignoreFailure));
    // The media side tears its media room down by itself; the views it fed go with it.
    keep(conference_->roomDestroyedEvent().subscribe(
        [weak](const ZimKit::Room&) {
            // Pending invitations stay as they are here; only the media end and leave() cancel
            // them.
            if (auto object = weak.lock()) object->book_.detachAll();
        },
        ignoreFailure));
    // The media side's end takes the user out of the room (the conference leaves it right after
    // this news), so the invitations sent from here are cancelled first, as a hang-up does.
    keep(conference_->mediaEndedEvent().subscribe(
        [weak](const Unit&) {
            auto object = weak.lock();
            if (!object) return;
            // Same order as leave(), but no media-side leave is started from here.
            object->clear();
            object->book_.detachAll();
        },
        ignoreFailure));
}

// --- Events

Observable<Unit> RxNimboConference::localMediaAvailableEvent() {
    // Only newly announced local streams count; removals and remote streams are filtered out.
    return conference_->streamEventChannel()
        .filter([](const MediaStreamEvent& event) { return event.kind() == MediaStreamEvent::Case::newStream && event.stream().local; })
        .map([](const MediaStreamEvent&) { return Unit{}; });
}

Observable<std::string> RxNimboConference::participantAddedVideoEvent() {
    // compactMap drops the events mapped to nullopt; the value is the stream's feed, not a
    // resolved username as in participantEvent.
    return conference_->streamEventChannel().compactMap([](const MediaStreamEvent& event) -> std::optional<std::string> {
        if (event.kind() != MediaStreamEvent::Case::newStream || event.stream().local) return std::nullopt;
        return event.stream().feed;
    });
}

Observable<std::string> RxNimboConference::participantRemovedVideoEvent() {
    // Mirror of participantAddedVideoEvent for removeStream events of remote streams.
    return conference_->streamEventChannel().compactMap([](const MediaStreamEvent& event) -> std::optional<std::string> {
        if (event.kind() != MediaStreamEvent::Case::removeStream || event.stream().local) return std::nullopt;
        return event.stream().feed;
    });
}

Observable<std::shared_ptr<RxVelmoConference>> RxNimboConference::conferenceDestroyedEvent() {
    // The media side's end (its server destroyed the room, or the connection was lost) ends the
    // conference as well; each subscriber hears of the end once, whichever side told first.
    const auto conference = conference_;
    const std::weak_ptr<RxNimboConference> weak = weak_from_this();
    // deferred makes a fresh `told` flag for each subscriber, so one subscriber's end does not
    // hide it from another. Example: room destroyed, then media ended: the first exchange returns
    // false and passes, the second returns true and is filtered out.
    return Observable<Unit>::deferred([conference] {
               auto told = std::make_shared<std::atomic<bool>>(false);
               auto destroyed = conference->roomDestroyedEvent().map([](const ZimKit::Room&) { return Unit{}; });
               return Observable<Unit>::merge({destroyed, conference->mediaEndedEvent()}).filter([told](const Unit&) {
                   return !told->exchange(true);
               });
           })
        .withUnretained(weak, [](const std::shared_ptr<RxNimboConference>& object, const Unit&) {
            // The deferred body captures only the media-side conference, so the stream does not
            // hold this object; the object emitted comes from `weak`.
            return std::static_pointer_cast<RxVelmoConference>(object);
        });
}

// The paired object is discarded; only the invitation ID is emitted.
Observable<std::string> RxNimboConference::cancelInvitationEvent() {
    return conference_->cancelInvitationEvent().withUnretained(
        weak_from_this(), [](const std::shared_ptr<RxNimboConference>&, const std::string& invitationID) { return invitationID; });
}

// Precondition: `source` holds a value, which both callers check first. Each participant ID is
// resolved to a username; flatMap lets resolutions finish out of order.
Observable<std::string> RxNimboConference::participantEvent(const std::optional<Observable<std::string>>& source) {
    const auto resolver = userResolver_;
    return source->withUnretained(weak_from_this()).flatMap([resolver](const Resolved& event) {
        return resolver->username(event.second);
    });
}

// nullopt when the media side offers no such event, passed on as is.
std::optional<Observable<std::string>> RxNimboConference::participantRemovedEvent() {
    auto source = conference_->participantRemovedEvent();
    if (!source) return std::nullopt;
    return participantEvent(source);
}

std::optional<Observable<std::string>> RxNimboConference::participantAddedEvent() {
    auto source = conference_->participantAddedEvent();
    if (!source) return std::nullopt;
    return participantEvent(source);
}

// --- Queries

Observable<std::vector<std::string>> RxNimboConference::remoteParticipants() {
    // The IDs are read at the call, not at subscription. toArray gathers the usernames into one
    // vector once all resolutions finish; flatMap may reorder them, and an empty room gives an
    // empty vector.
    const auto ids = conference_->remoteParticipants();
    const auto resolver = userResolver_;
    return Observable<std::string>::from(ids)
        .withUnretained(weak_from_this())
        .flatMap([resolver](const Resolved& id) { return resolver->username(id.second); })
        .toArray();
}

Observable<RxVelmoConference::ParticipantConstraints> RxNimboConference::remoteParticipantsConstraints() {
    const auto constraints = conference_->remoteParticipantsConstraints();
    // No constraints at all (nullopt) give a single empty map.
    if (!constraints) return Observable<ParticipantConstraints>::just({});
    std::vector<Observable<ParticipantConstraints>> entries;
    entries.reserve(constraints->size());
    // Each feed becomes a one-entry map from username to its constraints; merge emits them one by
    // one as resolutions finish, so a subscriber gets one map per participant, not one combined
    // map.
    for (const auto& [feed, kinds] : *constraints) {
        const auto converted = toConferenceConstraints(kinds);
        entries.push_back(userResolver_->username(feed).map([converted](const std::string& name) {
            return ParticipantConstraints{{name, converted}};
        }));
    }
    return Observable<ParticipantConstraints>::merge(std::move(entries));
}

// --- Lifecycle

Observable<Unit> RxNimboConference::join(const std::optional<std::vector<ConferenceConstraint>>& for_,
                                         std::shared_ptr<NimboKit::ConferenceConfiguration> configuration) {
    // Refused only when already joined; a join while joining or leaving goes to the media side.
    if (conference_->state() == State::joined) return Observable<Unit>::error(VelmoConferenceError::hasAlreadyJoinedConference());
    // The configuration is stored before the join so update() reuses it.
    if (!configuration) configuration = NimboKit::ConferenceConfiguration::create();
    book_.setConfiguration(configuration);
    std::optional<std::vector<NimboKit::FeedConstraint>> feeds;
    // An absent `for_` is passed on as absent, not as an empty list.
    if (for_) feeds = toFeedConstraints(*for_);
    return conference_->join(feeds, configuration);
}

Observable<Unit> RxNimboConference::previewMedia() {
    const auto state = conference_->state();
    // Preview is allowed only for an invitation still waiting to be answered; any other state gets
    // actionNotAllowed naming that state.
    if (state != State::waiting || !conference_->invited())
        return Observable<Unit>::error(VelmoConferenceError::actionNotAllowed("previewMedia", Conference::toString(state)));
    // A preview that completes without a value fails with roomNotCreated.
    return adapted(conference_->previewMedia(), "").ifEmpty(Observable<Unit>::error(VelmoConferenceError::roomNotCreated()));
}

Observable<Unit> RxNimboConference::leave() {
    // A hang-up while joining ends the join; one while a leave runs shares that leave.
    if (conference_->state() != State::joined && !conference_->joining() && !conference_->leaving())
        return Observable<Unit>::error(VelmoConferenceError::notJoinedConference());
    // Invitations are cancelled and views detached at the call, before anyone subscribes to the
    // returned leave.
    clear();
    book_.detachAll();
    return conference_->leave();
}

void RxNimboConference::clear() {
    // Each pending invitation is cancelled by its ID on the media side; the participant key is not
    // used.
    for (const auto& [participant, invitationID] : book_.takeAllInvites()) conference_->cancelInvitation(invitationID);
}

void RxNimboConference::declineInvitation() {
    // Declining without an invitation is only logged; nothing is sent and the views stay attached.
    if (!conference_->invited()) {
        logFailure("declineInvitation()", VelmoConferenceError::invitationNotFound().description());
        return;
    }
    // The decline carries the decline conference code as its reason.
    conference_->declineInvitation(KorKit::rawValue(KorKit::ConferenceCode::decline));
    book_.detachAll();
}

// --- Operations

Observable<ZimKit::InvitationResponse> RxNimboConference::invite(const std::string& participant,
                                                                 const std::vector<ConferenceConstraint>& for_,
                                                                 const std::optional<std::string>& replyOf) {
    // The state is checked at the call; the resolution and the duplicate check run only on
    // subscription.
    const auto state = conference_->state();
    if (state != State::joined)
        return Observable<ZimKit::InvitationResponse>::error(VelmoConferenceError::actionNotAllowed("invite", Conference::toString(state)));
    const auto feeds = toFeedConstraints(for_);
    return userResolver_->gatewayUsername(participant)
        .withUnretained(weak_from_this())
        .flatMap([participant, feeds, replyOf](const Resolved& resolved) {
            const auto& [object, gatewayName] = resolved;
            // A fresh random ID per invitation tells this invitation apart from a later one for
            // the same participant.
            const auto invitationID = platform::uuidString();
            // A gateway name that is already pending is refused, so a second invite before the
            // first ends fails with participantAlreadyInvited.
            if (!object->book_.addInvite(gatewayName, invitationID))
                return Observable<ZimKit::InvitationResponse>::error(VelmoConferenceError::participantAlreadyInvited(participant));
            // The entry goes by the key it was stored under, however the invitation ends
            // (answered, failed, or disposed of), so the participant can be invited again.
            const std::weak_ptr<RxNimboConference> weak = object;
            return object->conference_->invite(invitationID, gatewayName, feeds, replyOf).doOnDispose([weak, gatewayName, invitationID] {
                // Removal matches name and ID together: if the participant was cancelled and
                // invited again, disposing of the old invitation leaves the new entry in place.
                if (auto owner = weak.lock()) owner->book_.removeInvite(gatewayName, invitationID);
            });
        });
}

Observable<std::string> RxNimboConference::cancelInvitation(const std::string& for_) {
    const std::string participant = for_;
    return userResolver_->gatewayUsername(participant)
        .withUnretained(weak_from_this())
        .flatMap([participant](const Resolved& resolved) {
            const auto& [object, gatewayName] = resolved;
            // The pending entry is taken out and its cancellation sent on subscription; the stream
            // then emits that invitation's ID, and with no entry it fails with
            // participantNotInvitedPreviously.
            const auto invitationID = object->book_.takeInvite(gatewayName);
            if (!invitationID)
                return Observable<std::string>::error(VelmoConferenceError::participantNotInvitedPreviously(participant));
            object->conference_->cancelInvitation(*invitationID);
            return Observable<std::string>::just(*invitationID);
        });
}

Observable<Unit> RxNimboConference::expel(const std::string& participant) {
    return userResolver_->gatewayUsername(participant)
        .withUnretained(weak_from_this())
        .flatMap([participant](const Resolved& resolved) {
            const auto& [object, gatewayName] = resolved;
            // The participant must be in the room under its gateway name; otherwise the error
            // names the participant as given.
            if (!object->conference_->isParticipant(gatewayName))
                return Observable<Unit>::error(VelmoConferenceError::participantNotFound(participant));
            return object->conference_->expel(gatewayName);
        });
}

Observable<Unit> RxNimboConference::update(const std::vector<ConferenceConstraint>& constraints) {
    // Reuses the join's configuration, or a fresh default one when no join stored any; that
    // default is not stored.
    auto configuration = book_.configuration();
    if (!configuration) configuration = NimboKit::ConferenceConfiguration::create();
    return conference_->update(toFeedConstraints(constraints), configuration);
}

// Recording calls go straight to the media side with no state check here.
Observable<Unit> RxNimboConference::startRecording() { return conference_->startRecording(); }

Observable<Unit> RxNimboConference::stopRecording() { return conference_->stopRecording(); }

// --- Views

std::shared_ptr<VideoView> RxNimboConference::userView(platform::webrtc::Rect frame) {
    // The first local video stream kept by the book gets the view; with none, the result is
    // nullptr. No thread switch is made here.
    const auto stream = book_.firstLocalVideo();
    return stream ? book_.attachView(*stream, frame) : nullptr;
}

// take(1) uses only the first resolved gateway name. The lookup and the view run after the switch
// to the main scheduler, and a participant without remote video yields a null view rather than an
// error.
Observable<std::shared_ptr<VideoView>> RxNimboConference::viewFor(const std::string& participant, platform::webrtc::Rect frame) {
    // Views belong to the main thread: made there, and delivered there.
    return userResolver_->gatewayUsername(participant)
        .take(1)
        .withUnretained(weak_from_this())
        .observeOn(platform::rx::MainScheduler::instance())
        .map([frame](const Resolved& resolved) {
            const auto& [object, name] = resolved;
            const auto stream = object->book_.firstRemoteVideo(name);
            return stream ? object->book_.attachView(*stream, frame) : std::shared_ptr<VideoView>();
        });
}

}  // namespace VelmoKit
