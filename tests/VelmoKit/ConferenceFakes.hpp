/*
 * Test doubles for the conference suites. FakeResolverService answers resolver lookups from a
 * fixed table of users, and can park each subscription until release() delivers it. FakeConference
 * stands in for the media-side conference: it records joins, updates, invitations, cancellations
 * and expels under one mutex so the test can read copies back. Its atomic flags decide whether
 * joins and leaves answer at once or wait until the test drives them. The test pushes events
 * through its public PublishSubject fields and answers sent invitations with answer() or fail(),
 * while mediaStream() and room() build the values these suites feed in.
 */
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KorKit/Resolver/Service/ResolverService.hpp"
#include "NimboKit/Conference/Conference.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Subjects.hpp"
#include "platform/webrtc/MediaStream.hpp"
#include "platform/webrtc/VideoSource.hpp"

namespace NimboKit {
// Failure lines name the state.
inline void PrintTo(Conference::State state, std::ostream* os) { *os << Conference::toString(state); }
}  // namespace NimboKit

// Doubles of the conference objects' suites: a media-side conference whose answers and events the
// test drives, and a resolver service with a fixed table of users.
namespace conferencefakes {

using NimboKit::FeedConstraint;
using platform::Unit;
using platform::rx::Observable;
using platform::rx::PublishSubject;
using State = NimboKit::Conference::State;

// Users "alice", "bob" and "carol" with gateway names "gw-alice", ...; unknown names resolve to
// themselves. With `hold`, lookups wait until release().
class FakeResolverService : public KorKit::ResolverService {
public:
    using Records = std::vector<KorKit::AddressResolved>;

    // Builds a record from the name alone: for "bob" the id is "bob-id", the gateway name "gw-bob"
    // and the alias "bob-alias".
    static KorKit::AddressResolved user(const std::string& name) {
        KorKit::AddressResolved record;
        record.userID = name + "-id";
        record.username = name;
        record.gatewayUsername = "gw-" + name;
        record.alias = name + "-alias";
        return record;
    }

    // A single-address lookup always answers an empty list, whatever the address.
    Observable<Records> addressResolved(const std::string&) override { return answer(Records{}); }
    // Answers the three fixed users in this order; each call makes a new observable, so each
    // subscription is answered or held on its own.
    Observable<Records> addressesResolved() override { return answer(Records{user("alice"), user("bob"), user("carol")}); }

    // Only affects subscriptions made after this call, because answer() checks hold_ when
    // subscribed, not when the observable is made.
    void holdAnswers() { hold_ = true; }
    void release() {
        // The held subscriptions are taken out and hold_ is cleared in the same locked step. A
        // subscription racing with release() is therefore either queued here or answered at once,
        // never left behind.
        std::vector<std::pair<platform::rx::Observer<Records>, Records>> waiting;
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
            waiting.swap(waiting_);
        }
        // Observers are called outside the lock, so an onNext that subscribes again does not block
        // on mutex_.
        for (auto& [observer, records] : waiting) {
            observer.onNext(records);
            observer.onCompleted();
        }
    }

private:
    Observable<Records> answer(Records records) {
        // Captures this and a copy of the records: the fake must outlive every subscription, and
        // every subscriber gets the same records.
        return Observable<Records>::create([this, records](const platform::rx::Observer<Records>& observer) {
            {
                std::lock_guard lock(mutex_);
                if (hold_) {
                    // Nothing is sent now; release() later sends these records and completes.
                    waiting_.emplace_back(observer, records);
                    return platform::rx::Disposable();
                }
            }
            observer.onNext(records);
            observer.onCompleted();
            return platform::rx::Disposable();
        });
    }

    std::mutex mutex_;
    bool hold_ = false;
    // Subscriptions parked while hold_ was set, in subscription order; release() empties it.
    std::vector<std::pair<platform::rx::Observer<Records>, Records>> waiting_;
};

// One invitation the conference was asked to send, with the stream the test answers.
struct SentInvitation {
    std::string id;
    std::string participant;
    std::vector<FeedConstraint> constraints;
    // The replyOf argument exactly as invite() received it.
    std::optional<std::string> replyOf;
    // Made per invite() call; the test ends the conference's wait by emitting on it through
    // answer() or fail().
    std::shared_ptr<PublishSubject<ZimKit::InvitationResponse>> answer;
};

// The media-side conference as the test drives it: state, answers and events are the test's.
// A join succeeds at once (state joined, one element) unless `holdJoin`; a leave marks it
// disconnected at once, ends a held join with notJoinedConference (as the media side does) and
// answers when subscribed, unless `holdLeave`: then it answers on answerLeave(), and a leave
// meanwhile shares that answer (as the media side shares a leave under way).
class FakeConference : public NimboKit::Conference {
public:
    // `answersRequest`: the media client verified the invitation as the answer to an own request.
    static std::shared_ptr<FakeConference> make(bool invited = false, bool answersRequest = false) {
        // withInvitation() drops replyOf when invited is false, so make(false, true) has no
        // invitation yet is still marked as answering an own request.
        auto conference = withInvitation(invited, answersRequest ? std::optional<std::string>("request-1") : std::nullopt);
        if (answersRequest) conference->setAnswersOwnRequest();
        return conference;
    }
    // A received invitation that names `replyOf` without the media client having verified it.
    static std::shared_ptr<FakeConference> claimingReplyOf(const std::string& replyOf) { return withInvitation(true, replyOf); }

    // --- State and participants

    State state() const override { return state_.load(); }
    // Only stores the value; no event is emitted on a change.
    void setState(State state) override { state_.store(state); }
    // Matches the owner of the room that withInvitation() and room() build.
    std::string owner() const override { return "gw-alice"; }
    // Answers from roomParticipants, which only setRoomParticipants() fills; it does not look at
    // mediaParticipants.
    bool isParticipant(const std::string& user) const override {
        std::lock_guard lock(mutex_);
        return roomParticipants.count(user) > 0;
    }
    std::vector<std::string> remoteParticipants() const override {
        std::lock_guard lock(mutex_);
        // Until a preview, a join or joinedWithoutObject() opens the media room, there are no
        // remote participants even if setMediaParticipants() was called.
        if (!mediaRoom) return {};
        std::vector<std::string> ids;
        for (const auto& [id, kinds] : mediaParticipants) ids.push_back(id);
        return ids;
    }
    std::optional<ParticipantsConstraints> remoteParticipantsConstraints() const override {
        std::lock_guard lock(mutex_);
        // Absent, not empty, while mediaRoom is off, so a caller can tell no room from a room with
        // nobody in it.
        if (!mediaRoom) return std::nullopt;
        return mediaParticipants;
    }

    // --- Operations

    Observable<Unit> previewMedia() override {
        // Counted before the flag check, so a preview that answers nothing still shows in
        // previews.
        ++previews;
        // Completes without a value and without touching state or mediaRoom.
        if (previewAnswersNothing) return Observable<Unit>::empty();
        return Observable<Unit>::create([this](const platform::rx::Observer<Unit>& observer) {
            // State and mediaRoom change only when the preview is subscribed, not when
            // previewMedia() is called.
            setState(State::preview);
            mediaRoom = true;
            observer.onNext(Unit{});
            observer.onCompleted();
            return platform::rx::Disposable();
        });
    }
    Observable<Unit> join(const std::optional<std::vector<FeedConstraint>>& constraints,
                          std::shared_ptr<NimboKit::ConferenceConfiguration> configuration) override {
        {
            std::lock_guard lock(mutex_);
            // Recorded at call time, before any failure or hold, so joined() lists failed and held
            // attempts too.
            joins.push_back({constraints, configuration});
        }
        // A set joinFailure fails the join at once and leaves state and mediaRoom unchanged.
        if (joinFailure) return Observable<Unit>::error(joinFailure);
        return Observable<Unit>::create([this](const platform::rx::Observer<Unit>& observer) {
            // Read at subscription time. A held observer stays in heldJoins until leave() ends it
            // with an error, and joining() reports true meanwhile.
            if (holdJoin) {
                std::lock_guard lock(mutex_);
                heldJoins.push_back(observer);
                return platform::rx::Disposable();
            }
            // Succeeds with exactly one value, after setting the state to joined and opening the
            // media room.
            setState(State::joined);
            mediaRoom = true;
            observer.onNext(Unit{});
            observer.onCompleted();
            return platform::rx::Disposable();
        });
    }
    Observable<Unit> update(const std::vector<FeedConstraint>& constraints,
                            std::shared_ptr<NimboKit::ConferenceConfiguration> configuration) override {
        {
            std::lock_guard lock(mutex_);
            updates.push_back({constraints, configuration});
        }
        // With no media room the update completes without a value; otherwise it answers one unit
        // at once.
        if (!mediaRoom) return Observable<Unit>::empty();
        return Observable<Unit>::just(Unit{});
    }
    void declineInvitation(int code) override {
        // Codes are kept in call order, and each decline sets the state to disconnected.
        declines.push_back(code);
        setState(State::disconnected);
    }
    bool joining() const override {
        std::lock_guard lock(mutex_);
        // True only while a subscribed join is held; a join that was never subscribed does not
        // count.
        return !heldJoins.empty();
    }
    bool leaving() const override {
        std::lock_guard lock(mutex_);
        // True from the first held leave until answerLeave() clears heldLeave.
        return heldLeave != nullptr;
    }
    Observable<Unit> leave() override {
        // Counts every call, whereas leaveRequests counts only the requests that would reach the
        // media side.
        ++leaves;
        // Disconnected at call time, before any answer, whether the leave is held or not.
        setState(State::disconnected);
        std::vector<platform::rx::Observer<Unit>> ended;
        {
            std::lock_guard lock(mutex_);
            // Held joins are taken out under the lock and failed outside it, so their observers
            // may call back into the fake.
            ended.swap(heldJoins);
        }
        for (const auto& observer : ended)
            observer.onError(std::make_exception_ptr(NimboKit::ConferenceError::notJoinedConference()));
        // The first held leave makes the subject and counts one request. Later leaves before
        // answerLeave() return the same subject, so two leaves give leaves 2 and leaveRequests 1.
        if (holdLeave) {
            std::lock_guard lock(mutex_);
            if (!heldLeave) {
                heldLeave = std::make_shared<PublishSubject<Unit>>();
                ++leaveRequests;
            }
            return heldLeave->asObservable();
        }
        // Without holdLeave, each subscription counts one request and answers at once, so
        // subscribing twice counts two.
        return Observable<Unit>::create([this](const platform::rx::Observer<Unit>& observer) {
            ++leaveRequests;
            observer.onNext(Unit{});
            observer.onCompleted();
            return platform::rx::Disposable();
        });
    }
    Observable<ZimKit::InvitationResponse> invite(const std::string& with, const std::string& participant,
                                                  const std::vector<FeedConstraint>& for_,
                                                  const std::optional<std::string>& replyOf) override {
        auto answer = std::make_shared<PublishSubject<ZimKit::InvitationResponse>>();
        {
            std::lock_guard lock(mutex_);
            // Stored with its subject before returning, so sent() lists the invitation even if
            // nobody subscribes.
            invitations.push_back({with, participant, for_, replyOf, answer});
        }
        // Nothing arrives until the test emits on the subject.
        return answer->asObservable();
    }
    void cancelInvitation(const std::string& with) override {
        std::lock_guard lock(mutex_);
        // Only records the id; the matching invitation's answer stream stays open.
        cancellations.push_back(with);
    }
    Observable<Unit> expel(const std::string& participant) override {
        std::lock_guard lock(mutex_);
        expels.push_back(participant);
        // Each expel succeeds at once, whatever the participant.
        return Observable<Unit>::just(Unit{});
    }
    // Start and stop share one answer, which the test can replace to make both fail or never
    // answer.
    Observable<Unit> startRecording() override { return recordingAnswer; }
    Observable<Unit> stopRecording() override { return recordingAnswer; }

    // --- Events

    std::optional<Observable<std::string>> participantAddedEvent() const override {
        // Absent until the media room is open, as with remoteParticipants().
        if (!mediaRoom) return std::nullopt;
        return participantAdded.asObservable();
    }
    std::optional<Observable<std::string>> participantRemovedEvent() const override {
        if (!mediaRoom) return std::nullopt;
        return participantRemoved.asObservable();
    }
    // Unlike the participant events, this is available whether or not the media room is open.
    Observable<NimboKit::MediaStreamEvent> streamEventChannel() const override { return streamEvents.asObservable(); }
    std::vector<NimboKit::ConferenceMediaStream> currentStreams() const override {
        std::lock_guard lock(mutex_);
        // A copy of what setAnnounced() stored; streams pushed on streamEvents are not added here.
        return announced;
    }
    Observable<Unit> mediaEndedEvent() const override { return mediaEnded.asObservable(); }
    Observable<ZimKit::Room> roomUpdatedEvent() const override { return roomUpdated.asObservable(); }
    Observable<ZimKit::Room> roomDestroyedEvent() const override { return roomDestroyed.asObservable(); }
    Observable<std::string> cancelInvitationEvent() const override { return invitationCancelled.asObservable(); }

    // --- What the test reads and drives

    struct Join {
        // Absent when join() was given no constraints, which stays distinct from an empty list.
        std::optional<std::vector<FeedConstraint>> constraints;
        std::shared_ptr<NimboKit::ConferenceConfiguration> configuration;
    };
    struct Update {
        std::vector<FeedConstraint> constraints;
        std::shared_ptr<NimboKit::ConferenceConfiguration> configuration;
    };

    // Each reader returns a copy taken under the lock, so the test can iterate while operations
    // keep recording.
    std::vector<SentInvitation> sent() const {
        std::lock_guard lock(mutex_);
        return invitations;
    }
    std::vector<std::string> cancelled() const {
        std::lock_guard lock(mutex_);
        return cancellations;
    }
    std::vector<Join> joined() const {
        std::lock_guard lock(mutex_);
        return joins;
    }
    std::vector<std::string> expelled() const {
        std::lock_guard lock(mutex_);
        return expels;
    }
    std::vector<Update> updated() const {
        std::lock_guard lock(mutex_);
        return updates;
    }
    void answer(std::size_t invitation, const std::string& toAddress) {
        // Indexes invitations in send order; an index past the end throws std::out_of_range from
        // at().
        auto subject = sent().at(invitation).answer;
        // The response is built positionally, with "gw-alice" first and toAddress in both other
        // places, and is followed by completion.
        subject->onNext(ZimKit::InvitationResponse{"gw-alice", toAddress, toAddress});
        subject->onCompleted();
    }
    void fail(std::size_t invitation, int status) {
        // Ends the invitation with an ApiClientError carrying the status; fail(0, 403) fails the
        // first invitation with status 403.
        sent().at(invitation).answer->onError(std::make_exception_ptr(PipeKit::ApiClientError::badStatus(status)));
    }
    void setRoomParticipants(std::set<std::string> participants) {
        std::lock_guard lock(mutex_);
        roomParticipants = std::move(participants);
    }
    // The streams the media room had announced before anyone listened.
    void setAnnounced(std::vector<NimboKit::ConferenceMediaStream> streams) {
        std::lock_guard lock(mutex_);
        announced = std::move(streams);
    }
    // The media client joined by itself (an answer to an own invitation request).
    void joinedWithoutObject() {
        // Sets the state and opens the media room without going through join(), so joined() stays
        // empty and joining() stays false.
        setState(State::joined);
        mediaRoom = true;
    }
    // The held leave's answer ("leaveRoom" replied).
    void answerLeave() {
        std::shared_ptr<PublishSubject<Unit>> answer;
        {
            std::lock_guard lock(mutex_);
            // Swapping heldLeave out under the lock makes a later leave() create a new subject
            // rather than reuse the answered one.
            answer = std::exchange(heldLeave, nullptr);
        }
        // Does nothing when no leave is held.
        if (!answer) return;
        // Emitted outside the lock; every leave() that shared this subject and subscribed gets
        // this one value.
        answer->onNext(Unit{});
        answer->onCompleted();
    }
    void setMediaParticipants(ParticipantsConstraints participants) {
        std::lock_guard lock(mutex_);
        mediaParticipants = std::move(participants);
    }

    // Set by a preview, a join or joinedWithoutObject(); nothing here clears it, not even leave().
    std::atomic<bool> mediaRoom{false};
    std::atomic<bool> previewAnswersNothing{false};
    std::atomic<bool> holdJoin{false};
    std::atomic<bool> holdLeave{false};
    // Checked when join() is called, not when it is subscribed.
    platform::rx::Error joinFailure;
    Observable<Unit> recordingAnswer = Observable<Unit>::just(Unit{});
    std::atomic<int> previews{0};
    std::atomic<int> leaves{0};
    // One per held leave, or one per subscription when leaves are not held.
    std::atomic<int> leaveRequests{0};
    std::vector<int> declines;

    // The test emits on these subjects directly. The participant subjects reach a subscriber only
    // through the observables handed out while mediaRoom was on.
    PublishSubject<std::string> participantAdded;
    PublishSubject<std::string> participantRemoved;
    PublishSubject<NimboKit::MediaStreamEvent> streamEvents;
    PublishSubject<Unit> mediaEnded;
    PublishSubject<ZimKit::Room> roomUpdated;
    PublishSubject<ZimKit::Room> roomDestroyed;
    PublishSubject<std::string> invitationCancelled;

private:
    // Private, so only make() and claimingReplyOf() build one, always inside a shared_ptr.
    FakeConference(std::optional<ZimKit::Invitation> invitation, ZimKit::Room room)
        : Conference(std::move(invitation), std::move(room), nullptr, nullptr, {}, {}) {}

    static std::shared_ptr<FakeConference> withInvitation(bool invited, std::optional<std::string> replyOf) {
        std::optional<ZimKit::Invitation> invitation;
        if (invited) {
            // Every received invitation gets these same fixed values; only replyOf differs between
            // calls.
            invitation = ZimKit::Invitation("received-invitation", "", "gw-bob", "gw-alice", {{"video", true}, {"audio", true}});
            invitation->replyOf = std::move(replyOf);
        }
        ZimKit::Room room;
        room.roomID = "room-1";
        room.owner = "gw-alice";
        // Built with new because std::make_shared cannot reach the private constructor.
        return std::shared_ptr<FakeConference>(new FakeConference(std::move(invitation), std::move(room)));
    }

    // Guards the recorded lists, the participants, the announced streams and the held operations;
    // mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    // Starts at waiting; kept atomic and outside the mutex so state() never locks.
    std::atomic<State> state_{State::waiting};
    std::set<std::string> roomParticipants;
    ParticipantsConstraints mediaParticipants;
    std::vector<NimboKit::ConferenceMediaStream> announced;
    std::vector<Join> joins;
    std::vector<Update> updates;
    std::vector<SentInvitation> invitations;
    std::vector<std::string> cancellations;
    std::vector<std::string> expels;
    // Observers of joins subscribed while holdJoin was on; leave() fails them and empties the
    // list.
    std::vector<platform::rx::Observer<Unit>> heldJoins;
    // The subject that every leave() shares while held; null when no leave is held.
    std::shared_ptr<PublishSubject<Unit>> heldLeave;
};

// A media stream with one video track (or none), as the media side announces it.
inline NimboKit::ConferenceMediaStream mediaStream(const std::string& id, std::optional<std::string> feed, bool local,
                                                   FeedConstraint kind, bool withTrack = true) {
    // Each call makes a fresh platform stream named by id.
    auto stream = platform::webrtc::MediaStream::create(id);
    // Only a video stream with withTrack carries a track, named id + "-track". An audio stream, or
    // withTrack false, gives a stream with no video track.
    if (kind == FeedConstraint::video && withTrack)
        stream->addVideoTrack(platform::webrtc::VideoTrack::create(platform::webrtc::VideoSource::create(), id + "-track"));
    return NimboKit::ConferenceMediaStream(id, std::move(feed), local, kind, stream);
}

inline ZimKit::Room room(std::vector<std::string> participants) {
    ZimKit::Room record;
    record.roomID = "room-1";
    record.owner = "gw-alice";
    // Uses the same room id and owner as the fake conference's own room, so room events match it.
    record.participants = std::move(participants);
    return record;
}

}  // namespace conferencefakes
