#include "VelmoKit/Conference/Nimbo/NimboConference.hpp"

#include <utility>

#include "KorKit/ConferenceLog/Model/ConferenceCode.hpp"
#include "NimboKit/Conference/ConferenceError.hpp"
#include "VelmoKit/Conference/Nimbo/ConferenceSupport.hpp"
#include "VelmoKit/Extensions/CompletionBridge.hpp"
#include "platform/core/Random.hpp"
#include "platform/dispatch/Dispatch.hpp"

namespace VelmoKit {

using conferencesupport::adapted;
using conferencesupport::logFailure;
using NimboKit::Conference;
using NimboKit::ConferenceMediaStream;
using platform::Unit;
using platform::rx::Observable;
using platform::webrtc::VideoView;
using State = Conference::State;

namespace {

template <class T>
void refuse(const std::function<void(VelmoTask<T, VelmoConferenceError>)>& task, VelmoConferenceError error) {
    if (task) task(VelmoTask<T, VelmoConferenceError>::error(std::move(error)));
}

}  // namespace

std::shared_ptr<NimboConference> NimboConference::create(std::shared_ptr<Conference> conference,
                                                         std::shared_ptr<UserResolver> userResolver, ViewFactory makeView) {
    std::shared_ptr<NimboConference> object(new NimboConference(std::move(conference), std::move(userResolver), std::move(makeView)));
    // Subscribed at once, on this thread: an event that comes before the caller's next step is
    // still seen.
    object->subscribeToConferenceEvents();
    object->subscribeToStreamEvents();
    // The media client joins the answer to an own invitation request by itself, and that join
    // may be done before this object exists: what the room already has is followed from here.
    for (const auto& stream : object->conference_->currentStreams()) object->book_.seed(stream);
    if (object->conference_->state() == State::joined) object->subscribeToParticipantEvents();
    return object;
}

NimboConference::NimboConference(std::shared_ptr<Conference> conference, std::shared_ptr<UserResolver> userResolver,
                                 ViewFactory makeView)
    : conference_(std::move(conference)), userResolver_(std::move(userResolver)), book_(std::move(makeView)) {
    subscriptionBag_.insert(participantSubscriptions_);
}

NimboConference::~NimboConference() = default;

bool NimboConference::invited() const { return conference_->invited(); }

bool NimboConference::isAnswerToInvitationRequest() const { return conference_->isAnswerToInvitationRequest(); }

std::shared_ptr<VelmoConferenceDelegate> NimboConference::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

void NimboConference::setDelegate(const std::shared_ptr<VelmoConferenceDelegate>& delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = delegate;
}

std::shared_ptr<VelmoConference> NimboConference::self() { return shared_from_this(); }

void NimboConference::keep(platform::rx::Disposable disposable) { subscriptionBag_.insert(std::move(disposable)); }

// --- Events

void NimboConference::subscribeToConferenceEvents() {
    const std::weak_ptr<NimboConference> weak = weak_from_this();
    const auto failed = [](const platform::rx::Error& error) { logFailure("subscribeToConferenceEvents()", error); };

    keep(conference_->roomUpdatedEvent().withUnretained(weak).subscribe(
        [](const std::pair<std::shared_ptr<NimboConference>, ZimKit::Room>& event) {
            const auto& [object, room] = event;
            if (object->conference_->state() == State::joined && object->userIsAlone(room.participants)) object->leaveQuietly();
            if (auto delegate = object->delegate()) delegate->conferenceUpdated(object->self());
        },
        failed));

    // The media side tears its media room down by itself; the views it fed go with it. The end
    // of the conference is told once, whether the signalling server destroyed the room or the
    // media side ended it (the media server destroyed its room, or the media connection was lost).
    const auto ended = [weak] {
        auto object = weak.lock();
        if (!object) return;
        object->stopFollowingParticipants();
        object->book_.detachAll();
        if (object->endTold_.exchange(true)) return;
        if (auto delegate = object->delegate()) delegate->conferenceDestroyed();
    };
    keep(conference_->roomDestroyedEvent().subscribe([ended](const ZimKit::Room&) { ended(); }, failed));
    // The media side's end takes the user out of the room (the conference leaves it right after
    // this news), so the invitations sent from here are cancelled first, as a hang-up does.
    keep(conference_->mediaEndedEvent().subscribe(
        [weak, ended](const Unit&) {
            if (auto object = weak.lock()) object->clear();
            ended();
        },
        failed));

    keep(conference_->cancelInvitationEvent().withUnretained(weak).subscribe(
        [](const std::pair<std::shared_ptr<NimboConference>, std::string>& event) {
            const auto& [object, invitationID] = event;
            if (object->conference_->state() == State::joined) object->leaveQuietly();
            if (auto delegate = object->delegate()) delegate->invitationCancelled(object->self(), invitationID);
        },
        failed));
}

void NimboConference::subscribeToStreamEvents() {
    const std::weak_ptr<NimboConference> weak = weak_from_this();
    keep(conference_->streamEventChannel().subscribe(
        [weak](const NimboKit::MediaStreamEvent& event) {
            auto object = weak.lock();
            if (!object) return;
            const auto [stream, isNew] = event.components();
            if (isNew) {
                object->book_.add(stream);
                object->notifyVideoAdded(stream);
            } else {
                object->book_.remove(stream);
                object->notifyVideoRemoved(stream);
            }
        },
        [](const platform::rx::Error& error) { logFailure("subscribeToStreamEvents()", error); }));
}

void NimboConference::subscribeToParticipantEvents() {
    const std::weak_ptr<NimboConference> weak = weak_from_this();
    platform::rx::CompositeDisposable subscriptions;
    // A failure ends that subscription without a call.
    const auto ignore = [](const platform::rx::Error&) {};
    if (auto removed = conference_->participantRemovedEvent()) {
        subscriptions.add(removed->withUnretained(weak).subscribe(
            [](const std::pair<std::shared_ptr<NimboConference>, std::string>& event) {
                if (auto delegate = event.first->delegate()) delegate->participantRemoved(event.first->self(), event.second);
            },
            ignore));
    }
    if (auto added = conference_->participantAddedEvent()) {
        subscriptions.add(added->withUnretained(weak).subscribe(
            [](const std::pair<std::shared_ptr<NimboConference>, std::string>& event) {
                if (auto delegate = event.first->delegate()) delegate->participantAdded(event.first->self(), event.second);
            },
            ignore));
    }
    {
        std::lock_guard lock(delegateMutex_);
        followingParticipants_ = true;
    }
    // A second successful join (a rejoin, or two joins sharing one) replaces the first one's
    // subscriptions rather than doubling every call.
    participantSubscriptions_.set(subscriptions);
}

void NimboConference::stopFollowingParticipants() {
    std::lock_guard lock(delegateMutex_);
    followingParticipants_ = false;
}

void NimboConference::notifyVideoAdded(const ConferenceMediaStream& stream) {
    if (!stream.video()) return;
    if (stream.local) {
        if (auto delegate = this->delegate()) delegate->localMediaAvailable(self());
        return;
    }
    if (!stream.feed) return;
    // The resolution keeps the object until it answers, so the call is still made.
    auto object = shared_from_this();
    keep(userResolver_->username(*stream.feed).subscribe([object](const std::string& name) {
        if (auto delegate = object->delegate()) delegate->participantAddedVideo(object->self(), name);
    }));
}

void NimboConference::notifyVideoRemoved(const ConferenceMediaStream& stream) {
    if (!stream.video() || stream.local || !stream.feed) return;
    auto object = shared_from_this();
    keep(userResolver_->username(*stream.feed).subscribe([object](const std::string& name) {
        if (auto delegate = object->delegate()) delegate->participantRemovedVideo(object->self(), name);
    }));
}

bool NimboConference::userIsAlone(const std::vector<std::string>& currentParticipants) const {
    return currentParticipants.size() == 1 && book_.noPendingInvites() && currentParticipants.front() == conference_->owner();
}

void NimboConference::leaveQuietly() {
    stopFollowingParticipants();
    clear();
    book_.detachAll();
    keep(conference_->leave().subscribe({}, [](const platform::rx::Error&) {}));
}

void NimboConference::clear() {
    for (const auto& [participant, invitationID] : book_.takeAllInvites()) conference_->cancelInvitation(invitationID);
}

// --- Lifecycle

void NimboConference::join(const std::optional<std::vector<ConferenceConstraint>>& for_,
                           std::shared_ptr<NimboKit::ConferenceConfiguration> configuration, Completion task) {
    if (conference_->state() == State::joined) {
        // Joined without this object (the media client's own join of an answer to an own
        // request): the room's participants are followed all the same, once.
        bool following = false;
        {
            std::lock_guard lock(delegateMutex_);
            following = followingParticipants_;
        }
        if (!following) subscribeToParticipantEvents();
        refuse(task, VelmoConferenceError::hasAlreadyJoinedConference());
        return;
    }
    if (!configuration) configuration = NimboKit::ConferenceConfiguration::create();
    book_.setConfiguration(configuration);
    std::optional<std::vector<NimboKit::FeedConstraint>> feeds;
    if (for_) feeds = toFeedConstraints(*for_);
    const std::weak_ptr<NimboConference> weak = weak_from_this();
    const auto joined = adapted(conference_->join(feeds, configuration), "").doOnNext([weak](const Unit&) {
        if (auto object = weak.lock()) object->subscribeToParticipantEvents();
    });
    keep(subscribe<VelmoConferenceError>(joined, std::move(task)));
}

void NimboConference::previewMedia(Completion task) {
    const auto state = conference_->state();
    if (state != State::waiting || !conference_->invited()) {
        refuse(task, VelmoConferenceError::actionNotAllowed("previewMedia", Conference::toString(state)));
        return;
    }
    const auto preview = adapted(conference_->previewMedia(), "").ifEmpty(Observable<Unit>::error(VelmoConferenceError::roomNotCreated()));
    keep(subscribe<VelmoConferenceError>(preview, std::move(task)));
}

void NimboConference::leave(Completion task) {
    // A hang-up while joining ends the join; one while a leave runs (the kit's own, when the
    // owner was left alone) shares that leave and gets its outcome.
    if (conference_->state() != State::joined && !conference_->joining() && !conference_->leaving()) {
        refuse(task, VelmoConferenceError::notJoinedConference());
        return;
    }
    stopFollowingParticipants();
    clear();
    book_.detachAll();
    keep(subscribe<VelmoConferenceError>(adapted(conference_->leave(), ""), std::move(task)));
}

void NimboConference::declineInvitation() {
    if (!conference_->invited()) {
        logFailure("declineInvitation()", VelmoConferenceError::invitationNotFound().description());
        return;
    }
    stopFollowingParticipants();
    conference_->declineInvitation(KorKit::rawValue(KorKit::ConferenceCode::decline));
    book_.detachAll();
}

// --- Operations

void NimboConference::invite(const std::string& participant, const std::vector<ConferenceConstraint>& for_,
                             const std::optional<std::string>& replyOf, InviteCompletion task) {
    // Only a joined conference may invite, and a refused invite sends nothing: the conference
    // refuses an invitation into a room its user has not joined.
    const auto state = conference_->state();
    if (state != State::joined) {
        refuse(task, VelmoConferenceError::actionNotAllowed("invite", Conference::toString(state)));
        return;
    }
    const auto feeds = toFeedConstraints(for_);
    const auto invitation =
        userResolver_->gatewayUsername(participant)
            .withUnretained(weak_from_this())
            .flatMap([participant, feeds, replyOf](const std::pair<std::shared_ptr<NimboConference>, std::string>& resolved) {
                const auto& [object, gatewayName] = resolved;
                const auto invitationID = platform::uuidString();
                if (!object->book_.addInvite(gatewayName, invitationID))
                    return Observable<ZimKit::InvitationResponse>::error(VelmoConferenceError::participantAlreadyInvited(participant));
                // The entry goes by the key it was stored under, however the invitation ends
                // (answered, failed, or dropped with its subscription), so the participant can be
                // invited again; the answer's own address may name the invitee differently. The
                // object is held until then.
                return adapted(object->conference_->invite(invitationID, gatewayName, feeds, replyOf), participant)
                    .doOnDispose([object, gatewayName, invitationID] { object->book_.removeInvite(gatewayName, invitationID); });
            });
    keep(subscribe<VelmoConferenceError>(invitation, std::move(task)));
}

void NimboConference::cancelInvitation(const std::string& for_) {
    const std::string participant = for_;
    keep(userResolver_->gatewayUsername(participant)
             .withUnretained(weak_from_this())
             .subscribe(
                 [participant](const std::pair<std::shared_ptr<NimboConference>, std::string>& resolved) {
                     const auto& [object, gatewayName] = resolved;
                     if (const auto invitationID = object->book_.takeInvite(gatewayName)) {
                         object->conference_->cancelInvitation(*invitationID);
                     } else {
                         logFailure("cancelInvitation(for:)",
                                    VelmoConferenceError::participantNotInvitedPreviously(participant).description());
                     }
                 },
                 [](const platform::rx::Error& error) { logFailure("cancelInvitation(for:)", error); }));
}

void NimboConference::expel(const std::string& participant, Completion task) {
    const auto expelled =
        userResolver_->gatewayUsername(participant)
            .withUnretained(weak_from_this())
            .flatMap([participant](const std::pair<std::shared_ptr<NimboConference>, std::string>& resolved) {
                const auto& [object, gatewayName] = resolved;
                if (!object->conference_->isParticipant(gatewayName))
                    return Observable<Unit>::error(VelmoConferenceError::participantNotFound(participant));
                return adapted(object->conference_->expel(gatewayName), "");
            });
    keep(subscribe<VelmoConferenceError>(expelled, std::move(task)));
}

void NimboConference::update(const std::vector<ConferenceConstraint>& constraints, Completion task) {
    auto configuration = book_.configuration();
    if (!configuration) configuration = NimboKit::ConferenceConfiguration::create();
    const auto updated = conference_->update(toFeedConstraints(constraints), configuration)
                             .catchError([weak = weak_from_this()](const platform::rx::Error& error) {
                                 // No media room yet (the conference was neither previewed nor
                                 // joined), or none any more (it was left or ended).
                                 if (platform::errorAs<NimboKit::ConferenceError>(error)) {
                                     const auto object = weak.lock();
                                     if (object && object->conference_->state() == State::disconnected)
                                         return Observable<Unit>::error(VelmoConferenceError::notJoinedConference());
                                     return Observable<Unit>::error(VelmoConferenceError::roomNotCreated());
                                 }
                                 return Observable<Unit>::error(VelmoConferenceError::adapt(error, ""));
                             })
                             .ifEmpty(Observable<Unit>::error(VelmoConferenceError::roomNotCreated()));
    keep(subscribe<VelmoConferenceError>(updated, std::move(task)));
}

void NimboConference::startRecording(Completion task) {
    keep(subscribe<VelmoConferenceError>(adapted(conference_->startRecording(), ""), std::move(task)));
}

void NimboConference::stopRecording(Completion task) {
    keep(subscribe<VelmoConferenceError>(adapted(conference_->stopRecording(), ""), std::move(task)));
}

// --- Views and participants

std::shared_ptr<VideoView> NimboConference::userView(platform::webrtc::Rect frame) {
    const auto stream = book_.firstLocalVideo();
    return stream ? book_.attachView(*stream, frame) : nullptr;
}

void NimboConference::viewFor(const std::string& remoteParticipant, platform::webrtc::Rect frame, ViewCompletion completion) {
    // The object is held until the view has been handed over.
    auto object = shared_from_this();
    keep(userResolver_->gatewayUsername(remoteParticipant).take(1).subscribe([object, frame, completion](const std::string& name) {
        const auto stream = object->book_.firstRemoteVideo(name);
        // Views belong to the main thread: made there, and handed over there.
        platform::dispatch::mainQueue()->async([object, stream, frame, completion] {
            auto view = stream ? object->book_.attachView(*stream, frame) : nullptr;
            if (completion) completion(view);
        });
    }));
}

void NimboConference::remoteParticipants(ParticipantsCompletion completion) {
    const auto ids = conference_->remoteParticipants();
    if (ids.empty()) {
        if (completion) completion({});
        return;
    }
    std::vector<Observable<std::string>> names;
    names.reserve(ids.size());
    for (const auto& id : ids) names.push_back(userResolver_->username(id));
    // The object is held until every name has answered.
    auto object = shared_from_this();
    keep(Observable<std::string>::merge(std::move(names)).toArray().subscribe([object, completion](const std::vector<std::string>& list) {
        if (completion) completion(list);
    }));
}

void NimboConference::remoteParticipantConstraints(ConstraintsCompletion completion) {
    const auto constraints = conference_->remoteParticipantsConstraints();
    if (!constraints || constraints->empty()) {
        if (completion) completion({});
        return;
    }
    // One call with every participant: a caller waiting for its answer gets exactly one.
    const auto merged = resolveToUsernamesWithConstraints(*constraints)
                            .reduce(ParticipantConstraints{}, [](ParticipantConstraints all, const ParticipantConstraints& one) {
                                all.insert(one.begin(), one.end());
                                return all;
                            });
    keep(merged.subscribe([completion](const ParticipantConstraints& all) {
        if (completion) completion(all);
    }));
}

Observable<VelmoConference::ParticipantConstraints> NimboConference::resolveToUsernamesWithConstraints(
    const Conference::ParticipantsConstraints& constraints) {
    std::vector<Observable<ParticipantConstraints>> entries;
    entries.reserve(constraints.size());
    for (const auto& [feed, kinds] : constraints) {
        const auto converted = toConferenceConstraints(kinds);
        entries.push_back(userResolver_->username(feed).map([converted](const std::string& name) {
            return ParticipantConstraints{{name, converted}};
        }));
    }
    return Observable<ParticipantConstraints>::merge(std::move(entries));
}

}  // namespace VelmoKit
