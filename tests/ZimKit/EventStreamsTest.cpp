/*
 * Checks the room and invitation streams that ZimRoomEventHandler and ZimInviteEventHandler derive
 * from one shared ZimEventHandler. Rooms are routed by action whether they arrive as "request" or
 * "cancel". Invitations are paired with their decoded room, and cancels are reported by id on a
 * stream per domain. Malformed messages each add one line to the transport log and are skipped
 * without erroring or completing the stream. The fixture captures both the "zim-events" log
 * destination and the rx trace output, so tests can count log lines and search all output for
 * leaked secrets.
 */
#include <gtest/gtest.h>

#include "FakeSocketClient.hpp"
#include "PipeKit/SocketLog.hpp"
#include "ZimKit/ZimEventHandler.hpp"
#include "ZimKit/ZimInviteEventHandler.hpp"
#include "ZimKit/ZimRoomEventHandler.hpp"
#include "platform/rx/Trace.hpp"
#include "tests/support/LowerLayerDebug.hpp"

using namespace ZimKit;
using zimtest::Json;
using zimtest::Recorder;

namespace {

// A payload with every key Room decoding needs. The token and ICE credential hold marker strings
// that the trace check searches for.
Json roomPayload(const std::string& id = "r1") {
    return Json{{"room", id},
                {"owner", "alice"},
                {"record", true},
                {"server", {{"https", "https://media.example"}}},
                {"ice", Json::array({Json{{"urls", "turn:t"}, {"username", "u"}, {"credential", "ice-credential"}}})},
                {"token", "room-token"},
                {"participants", Json::array({"alice", "bob"})}};
}

// A complete invitation whose id can be varied, so tests can tell which of several messages was
// delivered.
Json invitationMessage(const std::string& id = "inv-1") {
    return Json{{"request", "invitation"},
                {"requestID", id},
                {"from", "alice"},
                {"to", "bob"},
                {"mediatypes", {{"video", true}, {"audio", true}}},
                {"payload", roomPayload()}};
}

// Captures the transport log and the trace output for the duration of a test.
class EventStreamsTest : public ::testing::Test {
protected:
    testsupport::LowerLayerDebugOn debugLines_;
    void SetUp() override {
        // The destination is added here and removed in TearDown by its name, "zim-events", so that
        // name must match the one given in the logs initialiser.
        PipeKit::SocketLog::sharedInstance().add(logs);
        // setTraceWriter returns the writer it replaces, which TearDown puts back. The mutex
        // guards traces because allOutput reads the list the writer appends to.
        previousWriter = platform::rx::setTraceWriter([this](const std::string& line) {
            std::lock_guard lock(traceMutex);
            traces.push_back(line);
        });
    }
    void TearDown() override {
        platform::rx::setTraceWriter(previousWriter);
        PipeKit::SocketLog::sharedInstance().remove("zim-events");
    }

    // Log lines come first, then trace lines. The result serves as the failure message for output
    // checks.
    std::string allOutput() {
        std::string out;
        for (const auto& line : logs->lines()) out += line + "\n";
        std::lock_guard lock(traceMutex);
        for (const auto& line : traces) out += line + "\n";
        return out;
    }

    std::shared_ptr<platform::log::CapturingDestination> logs =
        std::make_shared<platform::log::CapturingDestination>("zim-events");
    platform::rx::TraceWriter previousWriter;
    std::mutex traceMutex;
    std::vector<std::string> traces;

    // Members are initialised in declaration order, so dispatcher is already built when rooms and
    // invites are constructed from it. Both share this one dispatcher.
    std::shared_ptr<ZimEventHandler> dispatcher = std::make_shared<ZimEventHandler>();
    ZimRoomEventHandler rooms{dispatcher};
    ZimInviteEventHandler invites{dispatcher};
};

}  // namespace

TEST_F(EventStreamsTest, RoomEventsByAction) {
    Recorder<Room> updated, destroyed;
    updated.subscribe(rooms.roomUpdatedEvent());
    destroyed.subscribe(rooms.roomDestroyedEvent());

    dispatcher->handle(Json{{"request", "room-update"}, {"payload", roomPayload("a")}});
    dispatcher->handle(Json{{"request", "room-destroyed"}, {"payload", roomPayload("b")}});
    // A "cancel" carrying room-update still reaches the updated stream. The invitation and the
    // ping reach neither room stream.
    dispatcher->handle(Json{{"cancel", "room-update"}, {"payload", roomPayload("c")}});
    dispatcher->handle(invitationMessage());
    dispatcher->handle(Json{{"request", "ping"}});

    ASSERT_EQ(updated.values.size(), 2u);
    EXPECT_EQ(updated.values[0].roomID, "a");
    EXPECT_EQ(updated.values[1].roomID, "c");
    ASSERT_EQ(destroyed.values.size(), 1u);
    EXPECT_EQ(destroyed.values[0].roomID, "b");
}

// A room-update with no payload and one whose room lacks "server" are both skipped. The stream
// neither errors nor completes, and a later valid room is still delivered.
TEST_F(EventStreamsTest, MalformedRoomEventIsReportedAndSkipped) {
    Recorder<Room> updated, destroyed;
    updated.subscribe(rooms.roomUpdatedEvent());
    destroyed.subscribe(rooms.roomDestroyedEvent());

    dispatcher->handle(Json{{"request", "room-update"}});
    auto noServer = roomPayload();
    noServer.erase("server");
    dispatcher->handle(Json{{"request", "room-update"}, {"payload", noServer}});
    dispatcher->handle(Json{{"request", "room-update"}, {"payload", roomPayload("after")}});

    EXPECT_EQ(updated.error, nullptr);
    EXPECT_FALSE(updated.completed);
    ASSERT_EQ(updated.values.size(), 1u);
    EXPECT_EQ(updated.values[0].roomID, "after");
    EXPECT_TRUE(destroyed.values.empty());
    // The two skipped messages each log exactly one line.
    EXPECT_EQ(logs->lines().size(), 2u) << allOutput();
}

// An invitation message yields one NewInvitation whose room is decoded from the message's payload,
// and nothing on the other three invitation streams.
TEST_F(EventStreamsTest, NewInvitationPairsTheMessageWithItsRoom) {
    Recorder<NewInvitation> invitations;
    Recorder<std::string> cancelled, cancelledRequests;
    Recorder<InvitationRequest> requests;
    invitations.subscribe(invites.newInvitationEvent());
    cancelled.subscribe(invites.cancelInvitationEvent());
    requests.subscribe(invites.newInvitationRequestEvent());
    cancelledRequests.subscribe(invites.cancelInvitationRequestEvent());

    dispatcher->handle(invitationMessage("inv-7"));
    ASSERT_EQ(invitations.values.size(), 1u);
    EXPECT_EQ(invitations.values[0].invitation.invitationID, "inv-7");
    EXPECT_EQ(invitations.values[0].room.roomID, "r1");
    EXPECT_TRUE(cancelled.values.empty());
    EXPECT_TRUE(requests.values.empty());
    EXPECT_TRUE(cancelledRequests.values.empty());

    // Tokens and credentials stay out of the trace of the invitation stream.
    const auto output = allOutput();
    // The stream's name in the output shows tracing of the invitation stream is on, so the absence
    // of the token and credential below is meaningful.
    EXPECT_NE(output.find("ZimInviteEventHandler::newInvitationEvent"), std::string::npos) << output;
    EXPECT_EQ(output.find("room-token"), std::string::npos) << output;
    EXPECT_EQ(output.find("ice-credential"), std::string::npos) << output;
}

// Three malformed messages precede the good ones: an invitation with no payload, one with no
// "from", and an invitationRequest lacking from, to and mediatypes. Each is skipped with one log
// line, giving three lines.
TEST_F(EventStreamsTest, MalformedInvitationsAreSkippedAndLaterOnesDelivered) {
    Recorder<NewInvitation> invitations;
    Recorder<InvitationRequest> requests;
    invitations.subscribe(invites.newInvitationEvent());
    requests.subscribe(invites.newInvitationRequestEvent());

    auto noPayload = invitationMessage("bad-1");
    noPayload.erase("payload");
    dispatcher->handle(noPayload);
    auto noFrom = invitationMessage("bad-2");
    noFrom.erase("from");
    dispatcher->handle(noFrom);
    dispatcher->handle(Json{{"request", "invitationRequest"}, {"requestID", "bad-3"}});
    dispatcher->handle(invitationMessage("good"));
    dispatcher->handle(Json{{"request", "invitationRequest"},
                            {"requestID", "req-1"},
                            {"from", "carol"},
                            {"to", "bob"},
                            {"mediatypes", {{"video", true}}}});

    EXPECT_EQ(invitations.error, nullptr);
    EXPECT_EQ(requests.error, nullptr);
    ASSERT_EQ(invitations.values.size(), 1u);
    EXPECT_EQ(invitations.values[0].invitation.invitationID, "good");
    ASSERT_EQ(requests.values.size(), 1u);
    // The request's media map gains "audio" as false when the message names only video.
    EXPECT_EQ(requests.values[0], (InvitationRequest("req-1", "carol", "bob", {{"video", true}, {"audio", false}})));
    EXPECT_EQ(logs->lines().size(), 3u) << allOutput();
}

// A cancel without a "requestID", or with a non-text one (5), is dropped. An "error" beside a
// valid id does not stop it. Each domain's cancels emit only the id text on their own stream.
TEST_F(EventStreamsTest, CancelsByDomainAndMalformedCancelsDropped) {
    Recorder<std::string> cancelled, cancelledRequests;
    cancelled.subscribe(invites.cancelInvitationEvent());
    cancelledRequests.subscribe(invites.cancelInvitationRequestEvent());

    dispatcher->handle(Json{{"cancel", "invitation"}});
    dispatcher->handle(Json{{"cancel", "invitation"}, {"requestID", 5}});
    dispatcher->handle(Json{{"cancel", "invitation"}, {"requestID", "inv-1"}, {"error", 487}});
    dispatcher->handle(Json{{"cancel", "invitationRequest"}, {"requestID", "req-1"}});

    EXPECT_EQ(cancelled.values, std::vector<std::string>{"inv-1"});
    EXPECT_EQ(cancelledRequests.values, std::vector<std::string>{"req-1"});
}

TEST_F(EventStreamsTest, EveryStreamCompletesWithTheDispatcher) {
    Recorder<Room> updated, destroyed;
    Recorder<NewInvitation> invitations;
    Recorder<std::string> cancelled, cancelledRequests;
    Recorder<InvitationRequest> requests;
    updated.subscribe(rooms.roomUpdatedEvent());
    destroyed.subscribe(rooms.roomDestroyedEvent());
    invitations.subscribe(invites.newInvitationEvent());
    cancelled.subscribe(invites.cancelInvitationEvent());
    requests.subscribe(invites.newInvitationRequestEvent());
    cancelledRequests.subscribe(invites.cancelInvitationRequestEvent());

    dispatcher->stopListeningForEvents();
    // The flags are copied into the list after stopListeningForEvents, so the loop sees the values
    // set by the completions.
    for (bool done : {updated.completed, destroyed.completed, invitations.completed, cancelled.completed,
                      requests.completed, cancelledRequests.completed})
        EXPECT_TRUE(done);
}
