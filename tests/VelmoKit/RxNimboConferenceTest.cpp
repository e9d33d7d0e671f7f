/*
 * Tests for RxNimboConference over a FakeConference media side, with a UserResolver backed by a
 * fake resolver service and views from a ViewMaker. The tests cover the rules that tie join,
 * update, leave, invite, cancel and expel to the conference state, and the pendingInvites table
 * keyed by resolved gateway name. They also check how media-side events become the object's
 * observables and how video views are attached and detached. Each test calls build first, because
 * object and media stay null until then. A Recorder subscribes as it is constructed and keeps the
 * values, the error and the completion. The tests show user names resolving to gateway names
 * ("bob" to "gw-bob") and gateway names back to user names ("gw-carol" to "carol"), with an
 * unknown one ("gw-zed") passing unchanged.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConferenceFakes.hpp"
#include "ConferenceTestSupport.hpp"
#include "VelmoKit/Conference/Nimbo/RxNimboConference.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"
#include "VelmoTestSupport.hpp"
#include "tests/support/Wait.hpp"

namespace rx_nimbo_conference_test {

using conferencefakes::FakeConference;
using conferencefakes::FakeResolverService;
using conferencefakes::mediaStream;
using conferencefakes::room;
using conferencetest::trackOf;
using conferencetest::ViewMaker;
using NimboKit::FeedConstraint;
using NimboKit::MediaStreamEvent;
using platform::Unit;
using platform::webrtc::VideoView;
using State = NimboKit::Conference::State;
using Strings = std::vector<std::string>;
using velmotest::Recorder;
using VelmoKit::ConferenceConstraint;
using VelmoKit::RxNimboConference;
using VelmoKit::VelmoConferenceError;
using ErrorCase = VelmoConferenceError::Case;
using InvitationResponse = ZimKit::InvitationResponse;

// A 640 by 480 frame at the origin, only passed through to the view calls.
constexpr platform::webrtc::Rect kFrame{0, 0, 640, 480};

// Yields the error's kind only when it is a VelmoConferenceError. Any other error, such as a
// media-side ApiClientError, gives nullopt, so a comparison with an ErrorCase fails.
std::optional<ErrorCase> conferenceError(const platform::rx::Error& error) {
    if (const auto* own = platform::errorAs<VelmoConferenceError>(error)) return own->kind();
    return std::nullopt;
}

class StreamConference : public testing::Test {
protected:
    // Keeps the fake and creates the object over it with the shared resolver and view factory.
    // Calling it again replaces both, as DeclineNeedsAReceivedInvitation does.
    void build(std::shared_ptr<FakeConference> conference) {
        media = std::move(conference);
        object = RxNimboConference::create(media, resolver, views.factory());
    }
    // The fake joins synchronously, so the join must have emitted exactly one value by the time
    // the Recorder is built. A failed ASSERT here only returns from this helper, not from the
    // test.
    void joinNow() {
        Recorder<Unit> joined(object->join(std::nullopt, NimboKit::ConferenceConfiguration::create()));
        ASSERT_EQ(joined.values().size(), 1u);
    }
    // Invites with audio only and no third argument, the form most tests use.
    platform::rx::Observable<InvitationResponse> invite(const std::string& participant) {
        return object->invite(participant, {ConferenceConstraint::audio}, std::nullopt);
    }

    std::shared_ptr<FakeResolverService> service = std::make_shared<FakeResolverService>();
    std::shared_ptr<VelmoKit::UserResolver> resolver = VelmoKit::UserResolver::create(service);
    ViewMaker views;
    std::shared_ptr<FakeConference> media;
    std::shared_ptr<RxNimboConference> object;
};

// --- The leave after a cancelled invitation

class CancellationListeners : public StreamConference, public testing::WithParamInterface<int> {};

// Run with 0, 1 and 2 listeners. However many subscribe, a cancellation while joined leaves the
// media room once and cancels the pending invitation once, and every listener gets the id.
TEST_P(CancellationListeners, TheLeaveRunsOnceInsideTheKit) {
    build(FakeConference::make(true));
    joinNow();
    // The error handler swallows the failure the cancellation causes; subscribing is what sends
    // the invitation.
    object->invite("bob", {}, std::nullopt).subscribe({}, [](const platform::rx::Error&) {});
    std::vector<std::unique_ptr<Recorder<std::string>>> listeners;
    for (int i = 0; i < GetParam(); ++i) listeners.push_back(std::make_unique<Recorder<std::string>>(object->cancelInvitationEvent()));
    media->invitationCancelled.onNext("received-invitation");
    EXPECT_EQ(media->leaves, 1);
    EXPECT_EQ(media->leaveRequests, 1);
    EXPECT_EQ(media->cancelled().size(), 1u) << "the pending invitation is cancelled once";
    for (const auto& listener : listeners) EXPECT_EQ(listener->values(), Strings{"received-invitation"});

    // By now the object has left, so a second cancellation makes no second leave.
    media->invitationCancelled.onNext("received-invitation");
    EXPECT_EQ(media->leaves, 1) << "no longer joined: nothing to leave";
}

// Names the instances "0Subscribers", "1Subscribers" and "2Subscribers".
INSTANTIATE_TEST_SUITE_P(Subscribers, CancellationListeners, testing::Values(0, 1, 2),
                         [](const auto& info) { return std::to_string(info.param) + "Subscribers"; });

// Without a join there is no room to leave, so only the id comes through.
TEST_F(StreamConference, ACancellationBeforeTheJoinOnlyDeliversTheId) {
    build(FakeConference::make(true));
    Recorder<std::string> cancelled(object->cancelInvitationEvent());
    media->invitationCancelled.onNext("received-invitation");
    EXPECT_EQ(cancelled.values(), Strings{"received-invitation"});
    EXPECT_EQ(media->leaves, 0);
}

// --- Invite and its bookkeeping

TEST_F(StreamConference, InviteRefusedForTheStateFailsAndSendsNothing) {
    // The invite is refused by the state at the call ("waiting"), even though the join happens
    // before the result is subscribed. Nothing is sent.
    build(FakeConference::make());
    const auto refused = invite("bob");
    joinNow();  // the state that counts is the one at the call
    Recorder<InvitationResponse> recorder(refused);
    ASSERT_EQ(conferenceError(recorder.error()), ErrorCase::actionNotAllowed);
    const auto* error = platform::errorAs<VelmoConferenceError>(recorder.error());
    EXPECT_EQ(error->action(), "invite");
    EXPECT_EQ(error->forState(), "waiting");
    EXPECT_TRUE(media->sent().empty());
}

// The four ways a pending invitation can end, each of which must free the participant's entry.
enum class InviteEnd { answered, failed, disposed, cancelled };

// Names the end in test names and failure lines.
const char* inviteEndName(InviteEnd value) {
    switch (value) {
        case InviteEnd::answered: return "Answered";
        case InviteEnd::failed: return "Failed";
        case InviteEnd::disposed: return "Disposed";
        case InviteEnd::cancelled: return "Cancelled";
    }
    return "";
}
// gtest finds this through argument-dependent lookup when it prints an InviteEnd parameter.
[[maybe_unused]] void PrintTo(InviteEnd value, std::ostream* os) { *os << inviteEndName(value); }

class InviteEnds : public StreamConference, public testing::WithParamInterface<InviteEnd> {};

TEST_P(InviteEnds, DropTheEntrySoTheParticipantCanBeInvitedAgain) {
    build(FakeConference::make());
    joinNow();
    // Kept in a unique_ptr so that the disposed case can drop the subscription by resetting it.
    auto first = std::make_unique<Recorder<InvitationResponse>>(invite("bob"));
    // "bob-alias" resolves to the same gateway name as "bob", so it is refused as already invited
    // and only one invitation goes out.
    Recorder<InvitationResponse> twin(invite("bob-alias"));
    EXPECT_EQ(conferenceError(twin.error()), ErrorCase::participantAlreadyInvited);
    ASSERT_EQ(media->sent().size(), 1u);
    const auto id = media->sent()[0].id;
    // Pending invitations map the gateway name to the invitation id the media side sent.
    EXPECT_EQ(object->pendingInvites(), (std::map<std::string, std::string>{{"gw-bob", id}}));

    switch (GetParam()) {
        case InviteEnd::answered:
            // Answered from a different address, the entry for "gw-bob" is still removed.
            media->answer(0, "someone-else");  // the answer's address does not matter
            EXPECT_EQ(first->values().size(), 1u);
            break;
        case InviteEnd::failed:
            media->fail(0, 486);
            EXPECT_TRUE(platform::errorAs<PipeKit::ApiClientError>(first->error())) << "media-side failures pass unchanged";
            break;
        case InviteEnd::disposed:
            // Dropping the only subscriber is enough to remove the entry.
            first.reset();
            break;
        case InviteEnd::cancelled: {
            // Cancelling by user name emits the invitation id and completes, and the media side
            // cancels exactly that id.
            Recorder<std::string> cancel(object->cancelInvitation("bob"));
            EXPECT_EQ(cancel.values(), Strings{id});
            EXPECT_TRUE(cancel.completed());
            EXPECT_EQ(media->cancelled(), Strings{id});
            break;
        }
    }
    // Whichever way the invitation ended, "bob" can be invited again, and the new invitation has a
    // new id.
    EXPECT_TRUE(object->pendingInvites().empty());
    Recorder<InvitationResponse> again(invite("bob"));
    ASSERT_EQ(media->sent().size(), 2u);
    EXPECT_NE(media->sent()[1].id, id);
}

INSTANTIATE_TEST_SUITE_P(Ends, InviteEnds,
                         testing::Values(InviteEnd::answered, InviteEnd::failed, InviteEnd::disposed, InviteEnd::cancelled),
                         [](const auto& info) { return std::string(inviteEndName(info.param)); });

// Errors name the participant exactly as passed. Cancelling someone never invited gives
// participantNotInvitedPreviously; expelling someone not in the room gives participantNotFound.
// Once "stranger" is in the room, the expel succeeds and is passed on unresolved.
TEST_F(StreamConference, CancelAndExpelNameTheParticipantAsPassed) {
    build(FakeConference::make());
    Recorder<std::string> cancel(object->cancelInvitation("stranger"));
    ASSERT_EQ(conferenceError(cancel.error()), ErrorCase::participantNotInvitedPreviously);
    EXPECT_EQ(platform::errorAs<VelmoConferenceError>(cancel.error())->participant(), "stranger");
    Recorder<Unit> expel(object->expel("stranger"));
    ASSERT_EQ(conferenceError(expel.error()), ErrorCase::participantNotFound);
    EXPECT_EQ(platform::errorAs<VelmoConferenceError>(expel.error())->participant(), "stranger");
    media->setRoomParticipants({"stranger"});
    Recorder<Unit> expelled(object->expel("stranger"));
    EXPECT_EQ(expelled.values().size(), 1u);
    EXPECT_EQ(media->expelled(), Strings{"stranger"}) << "an unknown user goes under the text as passed";
}

// --- Join, update, leave

TEST_F(StreamConference, JoinWhileJoinedFailsAndUpdateUsesTheLastAcceptedConfiguration) {
    // Before a join there is no media room: the update completes with no value and no
    // configuration is kept.
    build(FakeConference::make());
    Recorder<Unit> early(object->update({ConferenceConstraint::video}));
    EXPECT_TRUE(early.completed());
    EXPECT_TRUE(early.values().empty()) << "no media room: nothing to update";
    EXPECT_FALSE(object->configuration());

    const auto accepted = NimboKit::ConferenceConfiguration::create();
    // The audio constraint reaches the media side as FeedConstraint::audio. The second join is
    // refused and leaves the join count at 1. The later update reuses the configuration from the
    // accepted join, which the test reads from the second recorded update.
    Recorder<Unit> joined(object->join(std::vector{ConferenceConstraint::audio}, accepted));
    Recorder<Unit> refused(object->join(std::nullopt, NimboKit::ConferenceConfiguration::create()));
    EXPECT_EQ(conferenceError(refused.error()), ErrorCase::hasAlreadyJoinedConference);
    EXPECT_EQ(media->joined().size(), 1u);
    EXPECT_EQ(media->joined()[0].constraints, std::optional(std::vector{FeedConstraint::audio}));
    Recorder<Unit> updated(object->update({ConferenceConstraint::video}));
    EXPECT_EQ(media->updated().at(1).configuration, accepted);
}

TEST_F(StreamConference, LeaveCancelsThePendingInvitationsOnlyWhenJoined) {
    build(FakeConference::make());
    // Leaving without a join is refused with notJoinedConference and never reaches the media side.
    Recorder<Unit> early(object->leave());
    EXPECT_EQ(conferenceError(early.error()), ErrorCase::notJoinedConference);
    EXPECT_EQ(media->leaves, 0);

    joinNow();
    Recorder<InvitationResponse> bob(invite("bob"));
    Recorder<InvitationResponse> carol(invite("carol"));
    // The leave takes effect at the call, before anyone subscribes. It leaves the room, cancels
    // both pending invitations and empties the table; the returned observable emits one value when
    // subscribed later.
    const auto left = object->leave();  // acts at the call
    EXPECT_EQ(media->leaves, 1);
    EXPECT_EQ(media->cancelled().size(), 2u);
    EXPECT_TRUE(object->pendingInvites().empty());
    Recorder<Unit> recorder(left);
    EXPECT_EQ(recorder.values().size(), 1u);
}

TEST_F(StreamConference, ALeaveDuringAJoinEndsTheJoinAndLeaves) {
    // holdJoin keeps the join pending. A leave during it succeeds, fails the join with a NimboKit
    // ConferenceError and leaves the media side disconnected.
    build(FakeConference::make(true));
    media->holdJoin = true;
    Recorder<Unit> joined(object->join(std::nullopt, NimboKit::ConferenceConfiguration::create()));
    ASSERT_FALSE(joined.error() || joined.completed());
    Recorder<Unit> left(object->leave());
    EXPECT_EQ(left.values().size(), 1u);
    EXPECT_EQ(media->leaves, 1);
    EXPECT_NE(platform::errorAs<NimboKit::ConferenceError>(joined.error()), nullptr);
    EXPECT_EQ(media->state(), State::disconnected);
}

// --- Events and queries

TEST_F(StreamConference, TheMediaSideEndingTheConferenceIsToldOncePerSubscriber) {
    // When the media side ends while an invitation is pending, that invitation is cancelled and
    // the destroyed event carries the object itself. A later roomDestroyed is not told again.
    build(FakeConference::make());
    joinNow();
    Recorder<InvitationResponse> invited(invite("bob"));
    ASSERT_EQ(media->sent().size(), 1u);
    Recorder<std::shared_ptr<VelmoKit::RxVelmoConference>> destroyed(object->conferenceDestroyedEvent());
    media->setState(State::disconnected);
    media->mediaEnded.onNext(Unit{});
    // The user is out of the room: the invitation sent from it is withdrawn, as a hang-up does.
    EXPECT_EQ(media->cancelled(), std::vector<std::string>{media->sent()[0].id});
    EXPECT_TRUE(object->pendingInvites().empty());
    ASSERT_EQ(destroyed.values().size(), 1u);
    EXPECT_EQ(destroyed.values()[0].get(), object.get());
    media->roomDestroyed.onNext(room({}));
    EXPECT_EQ(destroyed.values().size(), 1u) << "told once";
}

// Each local stream, video or audio, fires the local-media event. A remote video stream with a
// participant fires added and removed events under its gateway name, unresolved. The remote stream
// without a participant ("nv") fires nothing but is still counted, so after "bv" is removed one
// remote stream is left.
TEST_F(StreamConference, StreamEventsAsTheMediaSideNamesThem) {
    build(FakeConference::make());
    Recorder<Unit> local(object->localMediaAvailableEvent());
    Recorder<std::string> added(object->participantAddedVideoEvent());
    Recorder<std::string> removed(object->participantRemovedVideoEvent());
    const auto bobVideo = mediaStream("bv", "gw-bob", false, FeedConstraint::video);
    for (const auto& stream : {mediaStream("lv", std::nullopt, true, FeedConstraint::video),
                               mediaStream("la", std::nullopt, true, FeedConstraint::audio), bobVideo,
                               mediaStream("nv", std::nullopt, false, FeedConstraint::video)})
        media->streamEvents.onNext(MediaStreamEvent::newStream(stream));
    media->streamEvents.onNext(MediaStreamEvent::removeStream(bobVideo));
    EXPECT_EQ(local.values().size(), 2u) << "camera and microphone";
    EXPECT_EQ(added.values(), Strings{"gw-bob"});
    EXPECT_EQ(removed.values(), Strings{"gw-bob"});
    EXPECT_EQ(object->localStreams().size(), 2u);
    EXPECT_EQ(object->remoteStreams().size(), 1u);
}

// The participant events are null until a media room exists. After the join, "gw-carol" arrives as
// "carol", and the unknown "gw-zed" arrives unchanged.
TEST_F(StreamConference, ParticipantEventsExistOnceThereIsAMediaRoom) {
    build(FakeConference::make());
    EXPECT_FALSE(object->participantAddedEvent());
    EXPECT_FALSE(object->participantRemovedEvent());
    joinNow();
    auto addedEvent = object->participantAddedEvent();
    ASSERT_TRUE(addedEvent);
    Recorder<std::string> added(*addedEvent);
    media->participantAdded.onNext("gw-carol");
    media->participantAdded.onNext("gw-zed");
    EXPECT_EQ(added.values(), (Strings{"carol", "gw-zed"}));

    Recorder<std::shared_ptr<VelmoKit::RxVelmoConference>> destroyed(object->conferenceDestroyedEvent());
    media->roomDestroyed.onNext(room({}));
    ASSERT_EQ(destroyed.values().size(), 1u);
    EXPECT_EQ(destroyed.values()[0].get(), object.get());
}

// One query case: its printed name, whether the media room exists, the participants with their
// constraints, and how many maps should be emitted.
struct QueryCase {
    const char* name;
    bool mediaRoom;
    NimboKit::Conference::ParticipantsConstraints participants;
    std::size_t maps;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class ConstraintsQuery : public StreamConference, public testing::WithParamInterface<QueryCase> {};

// remoteParticipantsConstraints emits one single-entry map per participant, or one empty map when
// there is no media room, and then completes. remoteParticipants emits one list holding every
// participant.
TEST_P(ConstraintsQuery, OneMapPerParticipantThenCompletion) {
    build(FakeConference::make());
    media->mediaRoom = GetParam().mediaRoom;
    media->setMediaParticipants(GetParam().participants);
    Recorder<VelmoKit::RxVelmoConference::ParticipantConstraints> recorder(object->remoteParticipantsConstraints());
    EXPECT_TRUE(recorder.completed());
    EXPECT_EQ(recorder.values().size(), GetParam().maps);
    for (const auto& map : recorder.values()) EXPECT_LE(map.size(), 1u);
    Recorder<Strings> names(object->remoteParticipants());
    ASSERT_EQ(names.values().size(), 1u);
    EXPECT_EQ(names.values()[0].size(), GetParam().participants.size());
}

// The cases give 1, 0 and 3 maps: no room, an empty room, and three participants.
INSTANTIATE_TEST_SUITE_P(Cases, ConstraintsQuery,
                         testing::Values(QueryCase{"NoMediaRoomGivesOneEmptyMap", false, {}, 1},
                                         QueryCase{"NobodyInTheRoomGivesNone", true, {}, 0},
                                         QueryCase{"ThreeParticipants",
                                                   true,
                                                   {{"gw-bob", {FeedConstraint::video}},
                                                    {"gw-carol", {FeedConstraint::audio}},
                                                    {"gw-zed", {FeedConstraint::video, FeedConstraint::audio}}},
                                                   3}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Views

TEST_F(StreamConference, ViewsAreMadeOnTheMainThreadAndDetachedWhenTheConferenceEnds) {
    // userView answers synchronously. viewFor delivers on the main thread, so the test blocks in
    // waitForNext, and no view may have been made off the main thread. Each video track gets one
    // renderer, and the leave removes both.
    build(FakeConference::make());
    joinNow();
    const auto camera = mediaStream("lv", std::nullopt, true, FeedConstraint::video);
    const auto bobVideo = mediaStream("bv", "gw-bob", false, FeedConstraint::video);
    media->streamEvents.onNext(MediaStreamEvent::newStream(camera));
    media->streamEvents.onNext(MediaStreamEvent::newStream(bobVideo));

    const auto local = object->userView(kFrame);
    testsupport::Inbox<std::pair<bool, std::shared_ptr<VideoView>>> delivered;
    // The subscription is kept until the test ends so that the delivery is not cancelled.
    auto subscription = object->viewFor("bob", kFrame).subscribe([&delivered](const std::shared_ptr<VideoView>& view) {
        delivered.push({platform::dispatch::isMainThread(), view});
    });
    const auto remote = delivered.waitForNext();
    ASSERT_TRUE(local && remote && remote->second);
    EXPECT_TRUE(remote->first) << "delivered on the main thread";
    EXPECT_EQ(*views.offMain, 0);
    EXPECT_EQ(trackOf(bobVideo)->renderers().size(), 1u);
    EXPECT_EQ(trackOf(camera)->renderers().size(), 1u);

    Recorder<Unit> left(object->leave());
    EXPECT_TRUE(trackOf(bobVideo)->renderers().empty());
    EXPECT_TRUE(trackOf(camera)->renderers().empty());
}

// The media client joins the answer to an own invitation request by itself, possibly before the
// object exists: what the room has by then is the object's too.
TEST_F(StreamConference, BuiltOverAJoinedConferenceKeepsItsStreamsAndFollowsItsParticipants) {
    // The conference is already joined and has announced the camera and Bob's video before the
    // object exists. The object takes those streams over, and Bob's stream arriving again through
    // streamEvents is not added twice.
    auto conference = FakeConference::make(true, true);
    conference->joinedWithoutObject();
    const auto camera = mediaStream("lv", std::nullopt, true, FeedConstraint::video);
    const auto bobVideo = mediaStream("bv", "gw-bob", false, FeedConstraint::video);
    conference->setAnnounced({camera, bobVideo});
    build(conference);
    media->streamEvents.onNext(MediaStreamEvent::newStream(bobVideo));
    EXPECT_EQ(object->remoteStreams().size(), 1u) << "an announcement on its way is not counted twice";
    EXPECT_EQ(object->localStreams().size(), 1u);
    EXPECT_NE(object->userView(kFrame), nullptr);
    testsupport::Inbox<std::shared_ptr<VideoView>> delivered;
    auto viewing = object->viewFor("bob", kFrame).subscribe([&delivered](const std::shared_ptr<VideoView>& view) {
        delivered.push(view);
    });
    const auto view = delivered.waitForNext();
    ASSERT_TRUE(view && *view);

    // The join inherited from the media side counts, so a join through the object is refused.
    Recorder<Unit> refused(object->join(std::nullopt, NimboKit::ConferenceConfiguration::create()));
    EXPECT_EQ(conferenceError(refused.error()), ErrorCase::hasAlreadyJoinedConference);
    const auto added = object->participantAddedEvent();
    ASSERT_TRUE(added);
    Recorder<std::string> names(*added);
    media->participantAdded.onNext("gw-carol");
    EXPECT_EQ(names.values(), (Strings{"carol"}));
}

TEST_F(StreamConference, AViewForAParticipantWithoutVideoIsNone) {
    // Carol has only an audio stream, so the view delivered for her is null.
    build(FakeConference::make());
    media->streamEvents.onNext(MediaStreamEvent::newStream(mediaStream("ca", "gw-carol", false, FeedConstraint::audio)));
    testsupport::Inbox<std::shared_ptr<VideoView>> delivered;
    auto subscription = object->viewFor("carol", kFrame).subscribe([&delivered](const std::shared_ptr<VideoView>& view) {
        delivered.push(view);
    });
    const auto view = delivered.waitForNext();
    ASSERT_TRUE(view);
    EXPECT_FALSE(*view);
}

TEST_F(StreamConference, DeclineNeedsAReceivedInvitation) {
    // Without a received invitation, the decline only writes one log record from
    // declineInvitation(). Built as an answer to an invitation request, the decline reaches the
    // media side with the code 603.
    build(FakeConference::make());
    velmotest::LogCapture log;
    object->declineInvitation();
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].function, "declineInvitation()");
    build(FakeConference::make(true, true));
    EXPECT_TRUE(object->isAnswerToInvitationRequest());
    object->declineInvitation();
    EXPECT_EQ(media->declines, std::vector<int>{603});
}

}  // namespace rx_nimbo_conference_test
