/*
 * Tests the conference object that sits between a fake media conference and a delegate. It covers
 * joining, inviting, leaving, stream bookkeeping, view creation, and participant, update, expel,
 * recording, preview and decline calls. Each test calls build() to create the object over a
 * FakeConference, with a UserResolver over a fake resolver service and a RecordingDelegate. The
 * test then pushes events into the fake's subjects by hand to play the media side. It checks the
 * Outcomes of completions, the calls the delegate recorded, the requests the fake saw and the
 * pending-invite map. Media ids such as "gw-bob" are expected to reach the delegate as resolved
 * names such as "bob", or unchanged when unresolved.
 */
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConferenceFakes.hpp"
#include "ConferenceTestSupport.hpp"
#include "VelmoKit/Conference/Nimbo/NimboConference.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"
#include "VelmoTestSupport.hpp"
#include "tests/support/Wait.hpp"

namespace nimbo_conference_test {

using conferencefakes::FakeConference;
using conferencefakes::FakeResolverService;
using conferencefakes::mediaStream;
using conferencefakes::room;
using conferencetest::Outcomes;
using conferencetest::RecordingDelegate;
using conferencetest::trackOf;
using conferencetest::ViewMaker;
using NimboKit::FeedConstraint;
using NimboKit::MediaStreamEvent;
using platform::Unit;
using platform::webrtc::VideoView;
using State = NimboKit::Conference::State;
using Strings = std::vector<std::string>;
using VelmoKit::ConferenceConstraint;
using VelmoKit::NimboConference;
using VelmoKit::VelmoConferenceError;
using ErrorCase = VelmoConferenceError::Case;

// Every view request uses this frame, and made views are compared against it.
constexpr platform::webrtc::Rect kFrame{0, 0, 320, 240};

class CallbackConference : public testing::Test {
protected:
    // An invitation holds its conference until it is answered; the signalling request's time-out
    // ends those a test leaves open.
    void TearDown() override {
        // Tests that never call build leave media null, and there is nothing to answer.
        if (!media) return;
        for (const auto& invitation : media->sent())
            invitation.answer->onError(std::make_exception_ptr(PipeKit::ApiClientError::timeout()));
    }
    // Replaces both media and object, so a second call moves the test onto a fresh conference. The
    // resolver, the delegate and the view maker stay the same across both calls.
    void build(std::shared_ptr<FakeConference> conference) {
        media = std::move(conference);
        object = NimboConference::create(media, resolver, views.factory());
        object->setDelegate(delegate);
    }
    // An ASSERT in a void helper returns only from the helper, so a caller keeps running after a
    // failed join. The checks that follow then report the fallout.
    void joinNow() {
        auto joined = Outcomes<Unit>::make();
        object->join(joined->completion());
        ASSERT_TRUE(joined->onlySuccess());
    }
    // Invites `participant` in a joined conference; the completion's outcomes.
    std::shared_ptr<Outcomes<ZimKit::InvitationResponse>> invite(const std::string& participant) {
        auto outcomes = Outcomes<ZimKit::InvitationResponse>::make();
        // Each invitation asks for video only and passes nullopt as its third argument.
        object->invite(participant, {ConferenceConstraint::video}, std::nullopt, outcomes->completion());
        return outcomes;
    }

    // holdAnswers and release on this service let a test keep name resolution pending.
    std::shared_ptr<FakeResolverService> service = std::make_shared<FakeResolverService>();
    std::shared_ptr<VelmoKit::UserResolver> resolver = VelmoKit::UserResolver::create(service);
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    ViewMaker views;
    // Null until build, which the fixture's teardown checks.
    std::shared_ptr<FakeConference> media;
    std::shared_ptr<NimboConference> object;
};

// --- Join

struct JoinKindsCase {
    // kinds go to join, and expected is what the media side should receive. nullopt must stay
    // nullopt rather than become an empty list, and order and repeats are kept.
    const char* name;
    std::optional<std::vector<ConferenceConstraint>> kinds;
    std::optional<std::vector<FeedConstraint>> expected;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const JoinKindsCase& c, std::ostream* os) { *os << c.name; }

class JoinKinds : public CallbackConference, public testing::WithParamInterface<JoinKindsCase> {};

// Besides the kinds, the configuration passed to join is expected to be the one the object then
// reports.
TEST_P(JoinKinds, ReachTheMediaSideAsGiven) {
    build(FakeConference::make());
    auto joined = Outcomes<Unit>::make();
    const auto configuration = NimboKit::ConferenceConfiguration::create();
    object->join(GetParam().kinds, configuration, joined->completion());
    EXPECT_TRUE(joined->onlySuccess());
    ASSERT_EQ(media->joined().size(), 1u);
    EXPECT_EQ(media->joined()[0].constraints, GetParam().expected);
    EXPECT_EQ(object->configuration(), configuration);
}

INSTANTIATE_TEST_SUITE_P(Cases, JoinKinds,
                         testing::Values(JoinKindsCase{"Absent", std::nullopt, std::nullopt},
                                         JoinKindsCase{"Empty", std::vector<ConferenceConstraint>{}, std::vector<FeedConstraint>{}},
                                         JoinKindsCase{"OrderAndRepeatsKept",
                                                       std::vector{ConferenceConstraint::audio, ConferenceConstraint::video,
                                                                   ConferenceConstraint::video},
                                                       std::vector{FeedConstraint::audio, FeedConstraint::video, FeedConstraint::video}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Between the two default joins the fake goes to disconnected so the second join is allowed. Each
// join is expected to carry no kinds and its own newly created configuration, so the two pointers
// differ.
TEST_F(CallbackConference, DefaultJoinUsesNoKindsAndAFreshConfigurationEachTime) {
    build(FakeConference::make());
    joinNow();
    media->setState(State::disconnected);
    joinNow();
    const auto joins = media->joined();
    ASSERT_EQ(joins.size(), 2u);
    EXPECT_FALSE(joins[0].constraints);
    EXPECT_FALSE(joins[1].constraints);
    ASSERT_TRUE(joins[0].configuration && joins[1].configuration);
    EXPECT_NE(joins[0].configuration, joins[1].configuration);
}

// A join while joined fails at once with hasAlreadyJoinedConference. The stored configuration must
// stay the first join's, and the media side must see only one join.
TEST_F(CallbackConference, JoinWhileJoinedIsRefusedAtOnceAndKeepsTheConfiguration) {
    build(FakeConference::make());
    joinNow();
    const auto kept = object->configuration();
    auto second = Outcomes<Unit>::make();
    object->join(std::nullopt, NimboKit::ConferenceConfiguration::create(), second->completion());
    ASSERT_TRUE(second->onlyError());
    EXPECT_EQ(second->onlyError()->kind(), ErrorCase::hasAlreadyJoinedConference);
    EXPECT_EQ(object->configuration(), kept);
    EXPECT_EQ(media->joined().size(), 1u);
}

// The participant subscription is expected to start only at the join. After a leave and a rejoin,
// one event must give one delegate call, so the first join's subscription cannot survive the
// leave.
TEST_F(CallbackConference, ARejoinNeverDuplicatesParticipantCalls) {
    build(FakeConference::make());
    EXPECT_FALSE(media->participantAddedEvent()) << "no media room before the join";
    joinNow();
    media->participantAdded.onNext("gw-bob");
    auto left = Outcomes<Unit>::make();
    object->leave(left->completion());
    ASSERT_TRUE(left->onlySuccess());
    joinNow();
    media->participantAdded.onNext("gw-carol");
    media->participantRemoved.onNext("gw-bob");
    EXPECT_EQ(delegate->calls(), (Strings{"participantAdded gw-bob", "participantAdded gw-carol", "participantRemoved gw-bob"}))
        << "participants as the media side names them, one call each";
}

// The media client joins the answer to an own invitation request by itself: the object may be
// built after that join, or built before it and then refused its own join.
TEST_F(CallbackConference, BuiltOverAJoinedConferenceFollowsItsParticipantsAndStreams) {
    // joinedWithoutObject plays the media client's own join before the object exists. The
    // announced streams set here are expected to be picked up at build: one local, one remote, and
    // a user view from the local video.
    auto conference = FakeConference::make(true, true);
    conference->joinedWithoutObject();
    const auto localVideo = mediaStream("lv", std::nullopt, true, FeedConstraint::video);
    const auto bobVideo = mediaStream("bv", "gw-bob", false, FeedConstraint::video);
    conference->setAnnounced({localVideo, bobVideo});
    build(conference);
    EXPECT_EQ(object->localStreams().size(), 1u);
    EXPECT_EQ(object->remoteStreams().size(), 1u);
    EXPECT_NE(object->userView(kFrame), nullptr);

    // An announcement still on its way when the object was built is not counted twice.
    media->streamEvents.onNext(MediaStreamEvent::newStream(localVideo));
    EXPECT_EQ(object->localStreams().size(), 1u);
    media->participantAdded.onNext("gw-bob");
    auto refused = Outcomes<Unit>::make();
    // The object is already joined through the media client, so its own join is refused with
    // hasAlreadyJoinedConference.
    object->join(refused->completion());
    ASSERT_TRUE(refused->onlyError());
    EXPECT_EQ(refused->onlyError()->kind(), ErrorCase::hasAlreadyJoinedConference);
    media->participantRemoved.onNext("gw-bob");
    media->streamEvents.onNext(MediaStreamEvent::removeStream(bobVideo));
    EXPECT_TRUE(object->remoteStreams().empty());
    // The removal of the remote video reaches the delegate under the resolved name, while
    // participant events keep the media id.
    EXPECT_EQ(delegate->calls(), (Strings{"localMediaAvailable", "participantAdded gw-bob", "participantRemoved gw-bob",
                                          "participantRemovedVideo bob"}))
        << "one call per event, the refused join adding no second follower";
}

TEST_F(CallbackConference, ARefusedJoinOfAConferenceJoinedWithoutItFollowsItsParticipantsOnce) {
    build(FakeConference::make(true, true));
    media->joinedWithoutObject();
    // Two refused joins in a row must not add two participant followers; one later event is
    // expected to give one call.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto refused = Outcomes<Unit>::make();
        object->join(refused->completion());
        ASSERT_TRUE(refused->onlyError());
    }
    media->participantAdded.onNext("gw-bob");
    EXPECT_EQ(delegate->calls(), (Strings{"participantAdded gw-bob"}));
    // joined() records only joins sent through the object, so it stays empty after the media
    // client's own join.
    EXPECT_TRUE(media->joined().empty()) << "the media client's join is the only one";

    // After a leave and a join of its own, still one call per event.
    auto left = Outcomes<Unit>::make();
    object->leave(left->completion());
    ASSERT_TRUE(left->onlySuccess());
    joinNow();
    media->participantAdded.onNext("gw-carol");
    EXPECT_EQ(delegate->calls(), (Strings{"participantAdded gw-bob", "participantAdded gw-carol"}));
}

// --- Invite and its bookkeeping

class InviteRefused : public CallbackConference, public testing::WithParamInterface<State> {};

// In each listed state, invite is expected to answer synchronously with actionNotAllowed, naming
// the action "invite" and the state string. It must send nothing and store no pending entry.
TEST_P(InviteRefused, AnswersOnceAndSendsNothing) {
    build(FakeConference::make());
    media->setState(GetParam());
    auto outcomes = invite("bob");
    ASSERT_EQ(outcomes->count(), 1u) << "called once, before the call returned";
    ASSERT_TRUE(outcomes->onlyError());
    EXPECT_EQ(outcomes->onlyError()->kind(), ErrorCase::actionNotAllowed);
    EXPECT_EQ(outcomes->onlyError()->action(), "invite");
    EXPECT_EQ(outcomes->onlyError()->forState(), NimboKit::Conference::toString(GetParam()));
    EXPECT_TRUE(media->sent().empty()) << "a refusal is not followed by the invitation";
    EXPECT_TRUE(object->pendingInvites().empty());
}

// Test names are the states' own strings.
INSTANTIATE_TEST_SUITE_P(States, InviteRefused, testing::Values(State::waiting, State::preview, State::disconnected),
                         [](const auto& info) { return std::string(NimboKit::Conference::toString(info.param)); });

// "bob" and "bob-alias" resolve to the same gateway id, and entries are keyed by that resolved id.
// So the second invite is refused as participantAlreadyInvited, while the error still carries the
// name as the caller gave it.
TEST_F(CallbackConference, PendingInvitationsGoByTheKeyTheyWereStoredUnder) {
    build(FakeConference::make());
    joinNow();
    auto first = invite("bob");
    auto second = invite("bob-alias");  // the same gateway user
    ASSERT_EQ(media->sent().size(), 1u);
    const auto sent = media->sent()[0];
    EXPECT_EQ(sent.participant, "gw-bob");
    EXPECT_EQ(sent.id.size(), 36u) << "a hyphenated UUID";
    EXPECT_EQ(object->pendingInvites(), (std::map<std::string, std::string>{{"gw-bob", sent.id}}));
    ASSERT_TRUE(second->onlyError());
    EXPECT_EQ(second->onlyError()->kind(), ErrorCase::participantAlreadyInvited);
    EXPECT_EQ(second->onlyError()->participant(), "bob-alias");

    // The answer names the invitee otherwise: the entry still goes.
    media->answer(0, "bob@other-domain");
    ASSERT_TRUE(first->onlySuccess());
    EXPECT_EQ(first->tasks()[0].value()->toAddress, "bob@other-domain");
    // The answer names a different address, yet the entry is expected to go, because removal uses
    // the key the entry was stored under.
    EXPECT_TRUE(object->pendingInvites().empty());

    // A fresh invite to the same participant gets a new id and no outcome until its answer
    // arrives.
    auto again = invite("bob");
    ASSERT_EQ(media->sent().size(), 2u);
    EXPECT_NE(media->sent()[1].id, sent.id);
    EXPECT_EQ(again->count(), 0u) << "waiting for its answer";
}

// status is fed to the fake's failure of invitation 0. The table maps 408 to noAnswerToInvite, 486
// to busy and 603 to invitationDeclined.
struct InviteFailureCase {
    const char* name;
    int status;
    ErrorCase expected;
};
[[maybe_unused]] void PrintTo(const InviteFailureCase& c, std::ostream* os) { *os << c.name << " (" << c.status << ")"; }

class InviteFailure : public CallbackConference, public testing::WithParamInterface<InviteFailureCase> {};

TEST_P(InviteFailure, IsAdaptedWithTheCallersTextAndDropsTheEntry) {
    build(FakeConference::make());
    joinNow();
    auto outcomes = invite("bob");
    media->fail(0, GetParam().status);
    ASSERT_TRUE(outcomes->onlyError());
    EXPECT_EQ(outcomes->onlyError()->kind(), GetParam().expected);
    // A busy error is not checked for the invitation text; the other kinds must carry the name as
    // invited.
    if (GetParam().expected != ErrorCase::busy) {
        EXPECT_EQ(outcomes->onlyError()->invitation(), "bob");
    }
    EXPECT_TRUE(object->pendingInvites().empty());
    // After the failure dropped the entry, a new invite to the same name is expected to be sent,
    // making two sends in all.
    invite("bob");
    EXPECT_EQ(media->sent().size(), 2u) << "the participant can be invited again";
}

INSTANTIATE_TEST_SUITE_P(Statuses, InviteFailure,
                         testing::Values(InviteFailureCase{"NoAnswer", 408, ErrorCase::noAnswerToInvite},
                                         InviteFailureCase{"Busy", 486, ErrorCase::busy},
                                         InviteFailureCase{"Declined", 603, ErrorCase::invitationDeclined}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first cancel sends the stored id and removes the entry. A repeat cancel and a cancel for
// someone never invited send nothing and each log one error from cancelInvitation(): first
// participantNotInvitedPreviously, then a message naming the unknown participant.
TEST_F(CallbackConference, CancelInvitationSendsTheInvitesIdOnceThenOnlyLogs) {
    build(FakeConference::make());
    joinNow();
    invite("bob");
    const auto id = media->sent().at(0).id;
    // Records are captured only while this object is alive, so its scope bounds what records()
    // returns.
    velmotest::LogCapture log;
    object->cancelInvitation("bob");
    EXPECT_EQ(media->cancelled(), Strings{id});
    EXPECT_TRUE(object->pendingInvites().empty());
    object->cancelInvitation("bob");
    object->cancelInvitation("carol");
    EXPECT_EQ(media->cancelled(), Strings{id}) << "nothing more sent";
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record.level, platform::log::Level::error);
        EXPECT_EQ(record.function, "cancelInvitation()");
    }
    EXPECT_NE(records[0].message.find("participantNotInvitedPreviously"), std::string::npos);
    EXPECT_NE(records[1].message.find("carol"), std::string::npos);
}

// Resolution is held, the object is released, and then resolution is let through. The test expects
// no invitation and no call to the completion, so the pending resolution must neither keep the
// object alive nor answer for it.
TEST_F(CallbackConference, ReleasedWhileTheInviteWaitsForItsResolutionSendsNothingAndAnswersNothing) {
    service->holdAnswers();
    build(FakeConference::make());
    media->setState(State::joined);
    auto outcomes = invite("bob");
    object.reset();
    service->release();
    EXPECT_TRUE(media->sent().empty());
    EXPECT_EQ(outcomes->count(), 0u);
}

// --- Leave, automatic leave, cancellation

TEST_F(CallbackConference, LeaveCancelsEveryPendingInvitationOnce) {
    // Both pending invitations are expected to be cancelled exactly once by one leave. Their order
    // is not fixed, so both lists are sorted before the comparison.
    build(FakeConference::make());
    joinNow();
    invite("bob");
    invite("carol");
    auto left = Outcomes<Unit>::make();
    object->leave(left->completion());
    EXPECT_TRUE(left->onlySuccess());
    auto cancelled = media->cancelled();
    std::sort(cancelled.begin(), cancelled.end());
    auto ids = Strings{media->sent()[0].id, media->sent()[1].id};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(cancelled, ids);
    EXPECT_TRUE(object->pendingInvites().empty());
    EXPECT_EQ(media->leaves, 1);

    // Once the conference is left, a leave with a completion fails with notJoinedConference. A
    // leave without one starts nothing either, so the leave count stays at 1.
    auto again = Outcomes<Unit>::make();
    object->leave(again->completion());
    ASSERT_TRUE(again->onlyError());
    EXPECT_EQ(again->onlyError()->kind(), ErrorCase::notJoinedConference);
    object->leave();
    EXPECT_EQ(media->leaves, 1) << "a refused leave starts nothing";
}

// The hang-up comes while the media login of the join still runs: the join ends, the room is left.
TEST_F(CallbackConference, ALeaveDuringAJoinEndsTheJoinAndLeaves) {
    // holdJoin keeps the join's media login pending, so the join has no outcome yet. A leave then
    // succeeds with one leave request, the join ends with notJoinedConference, and the fake ends
    // disconnected.
    build(FakeConference::make(true));
    media->holdJoin = true;
    auto joined = Outcomes<Unit>::make();
    object->join(joined->completion());
    ASSERT_EQ(joined->count(), 0u);
    auto left = Outcomes<Unit>::make();
    object->leave(left->completion());
    EXPECT_TRUE(left->onlySuccess());
    EXPECT_EQ(media->leaves, 1);
    EXPECT_EQ(media->leaveRequests, 1);
    ASSERT_TRUE(joined->onlyError());
    EXPECT_EQ(joined->onlyError()->kind(), ErrorCase::notJoinedConference);
    EXPECT_EQ(media->state(), State::disconnected);
}

// The owner left alone makes the kit leave; the user's hang-up meanwhile shares that leave.
TEST_F(CallbackConference, AHangUpWhileTheKitsOwnLeaveRunsGetsThatLeavesOutcome) {
    // A room update listing only the owner makes the object leave by itself, and holdLeave keeps
    // that leave running. The user's leave must wait and share its result rather than send a
    // second leaveRoom. Once the leave has ended, a further leave is refused.
    build(FakeConference::make());
    joinNow();
    media->holdLeave = true;
    media->roomUpdated.onNext(room({"gw-alice"}));
    ASSERT_EQ(media->leaveRequests, 1);
    auto left = Outcomes<Unit>::make();
    object->leave(left->completion());
    EXPECT_EQ(left->count(), 0u) << "waits for the running leave";
    media->answerLeave();
    EXPECT_TRUE(left->onlySuccess());
    EXPECT_EQ(media->leaveRequests, 1) << "one leaveRoom";

    auto again = Outcomes<Unit>::make();
    object->leave(again->completion());
    ASSERT_TRUE(again->onlyError());
    EXPECT_EQ(again->onlyError()->kind(), ErrorCase::notJoinedConference) << "once it has ended, nothing is left to leave";
}

// The media server destroyed the media room or the media connection dropped: the delegate hears
// the end once, also when the signalling server's destruction of the room follows.
TEST_F(CallbackConference, TheMediaSideEndingTheConferenceIsToldOnce) {
    // After the fake goes disconnected and media ends, the delegate expects one
    // conferenceDestroyed and the pending invitation is cancelled. A later roomDestroyed must not
    // repeat the delegate call.
    build(FakeConference::make());
    joinNow();
    auto invited = invite("bob");
    ASSERT_EQ(media->sent().size(), 1u);
    media->setState(State::disconnected);
    media->mediaEnded.onNext(Unit{});
    EXPECT_EQ(delegate->calls(), Strings{"conferenceDestroyed"});
    // The user is out of the room: the invitation sent from it is withdrawn, as a hang-up does.
    EXPECT_EQ(media->cancelled(), Strings{media->sent()[0].id});
    EXPECT_TRUE(object->pendingInvites().empty());
    media->roomDestroyed.onNext(room({}));
    EXPECT_EQ(delegate->calls(), Strings{"conferenceDestroyed"}) << "told once";
}

// state is set just before the room update, participants are the updated room's list,
// pendingInvite says whether an invite is outstanding, and leaves says whether one leave is
// expected.
struct RoomUpdateCase {
    const char* name;
    State state;
    Strings participants;
    bool pendingInvite;
    bool leaves;
};
[[maybe_unused]] void PrintTo(const RoomUpdateCase& c, std::ostream* os) { *os << c.name; }

class RoomUpdate : public CallbackConference, public testing::WithParamInterface<RoomUpdateCase> {};

// The table expects a leave only when the state is joined, the room holds exactly "gw-alice" in
// that letter case, and no invite is pending. In every case the delegate records one
// conferenceUpdated.
TEST_P(RoomUpdate, LeavesOnlyWhenTheOwnerIsAloneAndNothingIsPending) {
    build(FakeConference::make());
    joinNow();
    if (GetParam().pendingInvite) invite("bob");
    media->setState(GetParam().state);
    delegate->onCancelled = nullptr;
    media->roomUpdated.onNext(room(GetParam().participants));
    EXPECT_EQ(media->leaves, GetParam().leaves ? 1 : 0);
    EXPECT_EQ(delegate->calls(), Strings{"conferenceUpdated"}) << "the delegate hears every update";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoomUpdate,
    testing::Values(RoomUpdateCase{"OwnerAlone", State::joined, {"gw-alice"}, false, true},
                    RoomUpdateCase{"OwnerAloneWithPendingInvite", State::joined, {"gw-alice"}, true, false},
                    RoomUpdateCase{"TwoParticipants", State::joined, {"gw-alice", "gw-bob"}, false, false},
                    RoomUpdateCase{"OtherParticipantAlone", State::joined, {"gw-bob"}, false, false},
                    RoomUpdateCase{"OwnerInOtherLetterCase", State::joined, {"GW-ALICE"}, false, false},
                    RoomUpdateCase{"OwnerAloneInPreview", State::preview, {"gw-alice"}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The hook reads the leave count while the delegate is being told of the cancellation. Reading 1
// there proves the leave ran before the delegate heard.
TEST_F(CallbackConference, ACancelledInvitationLeavesAJoinedConferenceBeforeTheDelegateHears) {
    build(FakeConference::make(true));
    joinNow();
    int leavesWhenHeard = -1;
    delegate->onCancelled = [&] { leavesWhenHeard = media->leaves; };
    media->invitationCancelled.onNext("received-invitation");
    EXPECT_EQ(leavesWhenHeard, 1);
    EXPECT_EQ(media->leaveRequests, 1);
    EXPECT_EQ(delegate->calls(), Strings{"invitationCancelled received-invitation"});

    // In preview the same cancellation is expected to reach the delegate without a leave.
    media->setState(State::preview);
    media->invitationCancelled.onNext("received-invitation");
    EXPECT_EQ(media->leaves, 1) << "not joined: only the delegate hears";
}

// --- Stream events, views

TEST_F(CallbackConference, StreamsAreKeptAndOnlyVideosReachTheDelegate) {
    // All events arrive with no join. Two local streams and four remote ones are kept, the remote
    // ones including bob's duplicate and a stream with no feed id. Removing bob's video leaves 3,
    // and removing a stream never added still leaves 3 but is expected to tell the delegate again.
    // The anonymous stream and the audio streams add no video calls.
    build(FakeConference::make());
    const auto localAudio = mediaStream("la", std::nullopt, true, FeedConstraint::audio);
    const auto localVideo = mediaStream("lv", std::nullopt, true, FeedConstraint::video);
    const auto bobVideo = mediaStream("bv", "gw-bob", false, FeedConstraint::video);
    const auto strangerVideo = mediaStream("zv", "gw-zed", false, FeedConstraint::video);
    const auto anonymous = mediaStream("nv", std::nullopt, false, FeedConstraint::video);
    for (const auto& stream : {localAudio, localVideo, bobVideo, strangerVideo, anonymous, bobVideo})
        media->streamEvents.onNext(MediaStreamEvent::newStream(stream));
    EXPECT_EQ(object->localStreams().size(), 2u);
    EXPECT_EQ(object->remoteStreams().size(), 4u) << "duplicates and streams without a feed are kept";

    media->streamEvents.onNext(MediaStreamEvent::removeStream(bobVideo));
    media->streamEvents.onNext(MediaStreamEvent::removeStream(localVideo));
    media->streamEvents.onNext(MediaStreamEvent::removeStream(mediaStream("unknown", "gw-bob", false, FeedConstraint::video)));
    EXPECT_EQ(object->remoteStreams().size(), 3u) << "one removal takes one entry";
    EXPECT_EQ(object->localStreams().size(), 1u);
    EXPECT_EQ(delegate->calls(), (Strings{"localMediaAvailable", "participantAddedVideo bob", "participantAddedVideo gw-zed",
                                          "participantAddedVideo bob", "participantRemovedVideo bob", "participantRemovedVideo bob"}));
}

// The first local video announced is trackless (last argument false), so no view is made even
// though a camera follows. Once it is removed, the camera is first. Each userView call is expected
// to make a new view and add a renderer to the camera's track, both on the main thread.
TEST_F(CallbackConference, UserViewIsMadeOnTheMainThreadFromTheFirstLocalVideoOnly) {
    build(FakeConference::make());
    media->streamEvents.onNext(MediaStreamEvent::newStream(mediaStream("la", std::nullopt, true, FeedConstraint::audio)));
    EXPECT_EQ(object->userView(kFrame), nullptr) << "audio only";
    const auto trackless = mediaStream("lv0", std::nullopt, true, FeedConstraint::video, false);
    const auto camera = mediaStream("lv1", std::nullopt, true, FeedConstraint::video);
    media->streamEvents.onNext(MediaStreamEvent::newStream(trackless));
    media->streamEvents.onNext(MediaStreamEvent::newStream(camera));
    EXPECT_EQ(object->userView(kFrame), nullptr) << "only the first local video counts";

    media->streamEvents.onNext(MediaStreamEvent::removeStream(trackless));
    const auto first = object->userView(kFrame);
    const auto second = object->userView(kFrame);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->frame(), kFrame);
    EXPECT_EQ(trackOf(camera)->renderers().size(), 2u);
    EXPECT_EQ(*views.made, 2);
    EXPECT_EQ(*views.offMain, 0) << "asked from a test thread, made on the main thread";
}

// Each viewFor callback records whether it ran on the main thread. The participant with only audio
// is expected to get a null view, and bob's track is expected to hold exactly the handed view as
// its renderer.
TEST_F(CallbackConference, ViewForIsHandedOverOnTheMainThread) {
    build(FakeConference::make());
    const auto bobVideo = mediaStream("bv", "gw-bob", false, FeedConstraint::video);
    media->streamEvents.onNext(MediaStreamEvent::newStream(mediaStream("ba", "gw-carol", false, FeedConstraint::audio)));
    media->streamEvents.onNext(MediaStreamEvent::newStream(bobVideo));
    testsupport::Inbox<std::pair<std::string, std::shared_ptr<VideoView>>> handed;
    // The lambdas capture string-literal pointers, which outlive the asynchronous callbacks.
    for (const auto* participant : {"bob", "carol"}) {
        object->viewFor(participant, kFrame, [&handed, participant](std::shared_ptr<VideoView> view) {
            handed.push({platform::dispatch::isMainThread() ? participant : "off the main thread", view});
        });
    }
    const auto bob = handed.waitFor([](const auto& item) { return item.first == "bob"; });
    const auto carol = handed.waitFor([](const auto& item) { return item.first == "carol"; });
    ASSERT_TRUE(bob && carol);
    ASSERT_TRUE(bob->second);
    EXPECT_EQ(trackOf(bobVideo)->renderers(), std::vector<std::shared_ptr<platform::webrtc::VideoRenderer>>{bob->second});
    EXPECT_FALSE(carol->second) << "carol sends no video";
    EXPECT_EQ(*views.offMain, 0);
}

// The ways a view's stream can go or the conference can end, one per parameterized case.
enum class Ending { streamRemoved, leave, roomDestroyed, mediaEnded, decline };

// Names the ending in test names and failure lines.
const char* endingName(Ending value) {
    switch (value) {
        case Ending::streamRemoved: return "StreamRemoved";
        case Ending::leave: return "Leave";
        case Ending::roomDestroyed: return "RoomDestroyed";
        case Ending::mediaEnded: return "MediaEnded";
        case Ending::decline: return "Decline";
    }
    // Only reached with a value outside the enumerators.
    return "";
}
[[maybe_unused]] void PrintTo(Ending value, std::ostream* os) { *os << endingName(value); }

class RenderersDetached : public CallbackConference, public testing::WithParamInterface<Ending> {};

// Views are attached to the local camera and to bob's video first. A stream removal is expected to
// detach only that stream's renderers and returns early. Each conference-wide ending is expected
// to detach both.
TEST_P(RenderersDetached, WhenTheStreamGoesOrTheConferenceEnds) {
    build(FakeConference::make(true));
    joinNow();
    const auto camera = mediaStream("lv", std::nullopt, true, FeedConstraint::video);
    const auto bobVideo = mediaStream("bv", "gw-bob", false, FeedConstraint::video);
    media->streamEvents.onNext(MediaStreamEvent::newStream(camera));
    media->streamEvents.onNext(MediaStreamEvent::newStream(bobVideo));
    const auto local = object->userView(kFrame);
    testsupport::Inbox<std::shared_ptr<VideoView>> remote;
    object->viewFor("bob", kFrame, [&remote](std::shared_ptr<VideoView> view) { remote.push(view); });
    const auto remoteView = remote.waitForNext();
    ASSERT_TRUE(local && remoteView && *remoteView);
    ASSERT_EQ(trackOf(bobVideo)->renderers().size(), 1u);

    switch (GetParam()) {
        case Ending::streamRemoved:
            media->streamEvents.onNext(MediaStreamEvent::removeStream(bobVideo));
            EXPECT_TRUE(trackOf(bobVideo)->renderers().empty());
            EXPECT_EQ(trackOf(camera)->renderers().size(), 1u) << "other streams keep their views";
            return;
        case Ending::leave:
            object->leave();
            break;
        case Ending::roomDestroyed:
            media->roomDestroyed.onNext(room({}));
            break;
        case Ending::mediaEnded:
            media->mediaEnded.onNext(Unit{});
            break;
        case Ending::decline:
            object->declineInvitation();
            break;
    }
    EXPECT_TRUE(trackOf(bobVideo)->renderers().empty());
    EXPECT_TRUE(trackOf(camera)->renderers().empty());
}

INSTANTIATE_TEST_SUITE_P(Endings, RenderersDetached,
                         testing::Values(Ending::streamRemoved, Ending::leave, Ending::roomDestroyed, Ending::mediaEnded,
                                         Ending::decline),
                         [](const auto& info) { return std::string(endingName(info.param)); });

// --- Participants

struct ConstraintsCase {
    // mediaRoom and participants set the fake's media side; expected is the answer with ids
    // translated to names, or left as they are when unresolved.
    const char* name;
    bool mediaRoom;
    NimboKit::Conference::ParticipantsConstraints participants;
    VelmoKit::VelmoConference::ParticipantConstraints expected;
};
[[maybe_unused]] void PrintTo(const ConstraintsCase& c, std::ostream* os) { *os << c.name; }

class ParticipantConstraints : public CallbackConference, public testing::WithParamInterface<ConstraintsCase> {};

// Whatever the media side holds, the completion is expected to be called exactly once. Without a
// media room, or with nobody in it, the answer is empty.
TEST_P(ParticipantConstraints, AnswerOnceWithEveryParticipant) {
    build(FakeConference::make());
    media->mediaRoom = GetParam().mediaRoom;
    media->setMediaParticipants(GetParam().participants);
    std::vector<VelmoKit::VelmoConference::ParticipantConstraints> answers;
    object->remoteParticipantConstraints([&answers](auto answer) { answers.push_back(std::move(answer)); });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParticipantConstraints,
    testing::Values(ConstraintsCase{"NoMediaRoom", false, {}, {}}, ConstraintsCase{"NobodyInTheRoom", true, {}, {}},
                    ConstraintsCase{"ThreeParticipants",
                                    true,
                                    {{"gw-bob", {FeedConstraint::video, FeedConstraint::audio}},
                                     {"gw-carol", {FeedConstraint::audio}},
                                     {"gw-zed", {FeedConstraint::video}}},
                                    {{"bob", {ConferenceConstraint::video, ConferenceConstraint::audio}},
                                     {"carol", {ConferenceConstraint::audio}},
                                     {"gw-zed", {ConferenceConstraint::video}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a media room the answer is expected before remoteParticipants returns. With a room, its
// order is not fixed, so it is sorted before the comparison.
TEST_F(CallbackConference, RemoteParticipantsAreUserNames) {
    build(FakeConference::make());
    std::vector<Strings> answers;
    object->remoteParticipants([&answers](Strings names) { answers.push_back(std::move(names)); });
    ASSERT_EQ(answers.size(), 1u) << "no media room: answered before returning";
    EXPECT_TRUE(answers[0].empty());
    media->mediaRoom = true;
    media->setMediaParticipants({{"gw-bob", {FeedConstraint::video}}, {"gw-carol", {FeedConstraint::audio}}});
    object->remoteParticipants([&answers](Strings names) { answers.push_back(std::move(names)); });
    ASSERT_EQ(answers.size(), 2u);
    std::sort(answers[1].begin(), answers[1].end());
    EXPECT_EQ(answers[1], (Strings{"bob", "carol"}));
}

// --- Update, recording, expel, preview, decline

TEST_F(CallbackConference, UpdateUsesTheJoinsConfigurationAndNeedsAMediaRoom) {
    // Before the join the update fails with roomNotCreated, yet the media side still received a
    // call with a default configuration that the object does not keep. After the join, updates are
    // expected to carry the join's stored configuration and the mapped constraints.
    build(FakeConference::make());
    auto early = Outcomes<Unit>::make();
    object->update({ConferenceConstraint::audio}, early->completion());
    ASSERT_TRUE(early->onlyError());
    EXPECT_EQ(early->onlyError()->kind(), ErrorCase::roomNotCreated);
    ASSERT_TRUE(media->updated().at(0).configuration) << "a default configuration for that call";
    EXPECT_FALSE(object->configuration()) << "and not kept";

    joinNow();
    auto later = Outcomes<Unit>::make();
    object->update({ConferenceConstraint::video}, later->completion());
    EXPECT_TRUE(later->onlySuccess());
    EXPECT_EQ(media->updated().at(1).configuration, object->configuration());
    EXPECT_EQ(media->updated().at(1).constraints, std::vector<FeedConstraint>{FeedConstraint::video});
}

// Names are resolved before being checked against the room's ids. An absent name is refused with
// participantNotFound as the caller wrote it, and a present one is expelled under its gateway id.
TEST_F(CallbackConference, ExpelOnlyAParticipantOfTheRoom) {
    build(FakeConference::make());
    media->setRoomParticipants({"gw-alice", "gw-bob"});
    auto absent = Outcomes<Unit>::make();
    object->expel("carol", absent->completion());
    ASSERT_TRUE(absent->onlyError());
    EXPECT_EQ(absent->onlyError()->kind(), ErrorCase::participantNotFound);
    EXPECT_EQ(absent->onlyError()->participant(), "carol");
    auto present = Outcomes<Unit>::make();
    object->expel("bob", present->completion());
    EXPECT_TRUE(present->onlySuccess());
    EXPECT_EQ(media->expelled(), Strings{"gw-bob"});
}

// A 403 status from the recording request is expected to become the forbidden error kind.
TEST_F(CallbackConference, RecordingFailuresAreAdapted) {
    build(FakeConference::make());
    media->recordingAnswer = platform::rx::Observable<Unit>::error(PipeKit::ApiClientError::badStatus(403));
    auto outcomes = Outcomes<Unit>::make();
    object->startRecording(outcomes->completion());
    ASSERT_TRUE(outcomes->onlyError());
    EXPECT_EQ(outcomes->onlyError()->kind(), ErrorCase::forbidden);
}

// invited is passed to the fake's factory; state is set before the preview.
struct PreviewCase {
    const char* name;
    bool invited;
    State state;
};
[[maybe_unused]] void PrintTo(const PreviewCase& c, std::ostream* os) { *os << c.name; }

class PreviewRefused : public CallbackConference, public testing::WithParamInterface<PreviewCase> {};

// Each case is expected to be refused with actionNotAllowed naming "previewMedia" and the state,
// without the media side being asked for a preview.
TEST_P(PreviewRefused, NamesTheState) {
    build(FakeConference::make(GetParam().invited));
    media->setState(GetParam().state);
    auto outcomes = Outcomes<Unit>::make();
    object->previewMedia(outcomes->completion());
    ASSERT_TRUE(outcomes->onlyError());
    EXPECT_EQ(outcomes->onlyError()->kind(), ErrorCase::actionNotAllowed);
    EXPECT_EQ(outcomes->onlyError()->action(), "previewMedia");
    EXPECT_EQ(outcomes->onlyError()->forState(), NimboKit::Conference::toString(GetParam().state));
    EXPECT_EQ(media->previews, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PreviewRefused,
                         testing::Values(PreviewCase{"CreatedLocally", false, State::waiting},
                                         PreviewCase{"AlreadyPreviewed", true, State::preview},
                                         PreviewCase{"Joined", true, State::joined}),
                         [](const auto& info) { return std::string(info.param.name); });

// A fresh received invitation can be previewed. When the media side answers nothing, the preview
// fails with roomNotCreated.
TEST_F(CallbackConference, PreviewOfAReceivedInvitation) {
    build(FakeConference::make(true));
    auto shown = Outcomes<Unit>::make();
    object->previewMedia(shown->completion());
    EXPECT_TRUE(shown->onlySuccess());

    build(FakeConference::make(true));
    media->previewAnswersNothing = true;
    auto empty = Outcomes<Unit>::make();
    object->previewMedia(empty->completion());
    ASSERT_TRUE(empty->onlyError());
    EXPECT_EQ(empty->onlyError()->kind(), ErrorCase::roomNotCreated);
}

// Without a received invitation, decline only logs one invitationNotFound error. With one, status
// 603 is sent and the object still reports invited.
TEST_F(CallbackConference, DeclineNeedsAReceivedInvitation) {
    build(FakeConference::make());
    {
        velmotest::LogCapture log;
        object->declineInvitation();
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].function, "declineInvitation()");
        EXPECT_NE(records[0].message.find("invitationNotFound"), std::string::npos);
    }
    EXPECT_TRUE(media->declines.empty());
    build(FakeConference::make(true));
    object->declineInvitation();
    EXPECT_EQ(media->declines, std::vector<int>{603});
    EXPECT_TRUE(object->invited());
}

}  // namespace nimbo_conference_test
