/*
 * Unit tests for the register, room, invitation and invitation-request services, each run over a
 * FakeSocketClient instead of a network. The fixture shares one event handler between the fake
 * socket and any replacement a test creates. It puts the socket in a SocketClientHolder that the
 * services read from, so swapping the socket with accept() shows which socket a call writes to.
 * Operations return streams that send nothing until subscribed: a Recorder subscribes and keeps
 * the values, the error and completion, and the test then feeds a reply through the fake socket.
 * Tests pin down the exact JSON sent and map each failure to an ApiClientError kind through
 * apiError.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "ApiErrorOf.hpp"
#include "FakeSocketClient.hpp"
#include "PipeKit/SocketLog.hpp"
#include "ZimKit/RegisterService.hpp"
#include "ZimKit/ZimEventHandler.hpp"
#include "ZimKit/ZimInvitationRequestService.hpp"
#include "ZimKit/ZimInvitationService.hpp"
#include "ZimKit/ZimRoomService.hpp"

using namespace ZimKit;
using PipeKit::ApiClientError;
using zimtest::apiError;
using zimtest::FakeSocketClient;
using zimtest::Json;
using zimtest::Recorder;

namespace {

// True only for a string of hex digit groups 8-4-4-4-12 joined by hyphens, in either case; any
// non-string value gives false without get being called.
bool isUuid(const Json& value) {
    // Static, so the pattern is compiled once and reused by every call.
    static const std::regex uuid("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$");
    return value.is_string() && std::regex_match(value.get<std::string>(), uuid);
}

// A room reply that decodes; the tests derive undecodable ones from it by erasing a single key
// such as "server".
Json aliceRoomPayload(const std::string& id = "r1") {
    return Json{{"room", id},
                {"owner", "alice"},
                {"record", false},
                {"server", {{"https", "https://media.example"}}},
                {"ice", Json::array()},
                {"participants", Json::array({"alice"})}};
}

// A socket and a holder over it, as the client shares them with its services.
class ServiceFixture : public ::testing::Test {
protected:
    // The same handler is given to every FakeSocketClient a test makes, so a replacement socket
    // reports to the same place as the first.
    std::shared_ptr<ZimEventHandler> dispatcher = std::make_shared<ZimEventHandler>();
    // Declared after dispatcher because members are initialized in declaration order, so
    // dispatcher is already set when passed here.
    std::shared_ptr<FakeSocketClient> socket = std::make_shared<FakeSocketClient>(dispatcher);
    // The services take this holder; a later holder.accept() replaces the socket they see for
    // calls made after it.
    SocketClientHolder holder{socket};
};

}  // namespace

// --- Register service

using RegisterServiceTest = ServiceFixture;

TEST_F(RegisterServiceTest, LoginSendsCredentialsAndYieldsTheSession) {
    auto service = std::make_shared<RegisterService>(holder);
    auto stream = service->login("alice", "tok");
    EXPECT_TRUE(socket->requests().empty()) << "nothing goes out before subscription";

    // Subscribing is what writes the request, with a fresh UUID as its requestID.
    Recorder<Session> session;
    session.subscribe(stream);
    const auto request = socket->lastRequest();
    EXPECT_EQ(request["request"], "login");
    EXPECT_TRUE(isUuid(request["requestID"])) << request.dump();
    EXPECT_EQ(request["payload"], (Json{{"username", "alice"}, {"token", "tok"}}));
    // Exactly three keys, request, requestID and payload, with nothing else added.
    EXPECT_EQ(request.size(), 3u);

    // The reply carries an extra "more" key, which decoding ignores; the Session is built from
    // username, token and id.
    socket->replyToLast(Json{{"token", "session-token"}, {"username", "alice"}, {"id", "peer"}, {"more", 1}});
    ASSERT_EQ(session.values.size(), 1u);
    EXPECT_EQ(session.values[0], Session("alice", "session-token", "peer"));
    // One value and then completion: login is a single-reply stream.
    EXPECT_TRUE(session.completed);
}

TEST_F(RegisterServiceTest, LoginFailures) {
    auto service = std::make_shared<RegisterService>(holder);
    {
        Recorder<Session> session;
        session.subscribe(service->login("alice", "tok"));
        // No "id" in the reply, so it cannot become a Session and fails as decodableError.
        socket->replyToLast(Json{{"token", "t"}, {"username", "alice"}});
        ASSERT_NE(apiError(session.error), nullptr);
        EXPECT_EQ(apiError(session.error)->kind(), ApiClientError::Case::decodableError);
    }
    {
        Recorder<Session> session;
        session.subscribe(service->login("alice", "tok"));
        // A full message is sent here rather than a payload, so the "error" key can sit beside
        // "payload".
        const auto id = socket->lastRequestID();
        // The error code wins: the payload would decode, yet the stream fails as badStatus
        // carrying 401.
        socket->reply(id, Json{{"requestID", id},
                               {"error", 401},
                               {"payload", {{"token", "t"}, {"username", "a"}, {"id", "p"}}}});
        ASSERT_NE(apiError(session.error), nullptr);
        EXPECT_EQ(apiError(session.error)->kind(), ApiClientError::Case::badStatus);
        EXPECT_EQ(apiError(session.error)->status(), 401);
    }
}

// The ID is chosen when login() is called, not on each subscription: both subscribers send a
// request, and both requests carry the same requestID.
TEST_F(RegisterServiceTest, RequestIdIsFixedWhenTheOperationIsCalled) {
    auto service = std::make_shared<RegisterService>(holder);
    auto stream = service->login("alice", "tok");
    Recorder<Session> first;
    first.subscribe(stream);
    Recorder<Session> second;
    second.subscribe(stream);
    const auto requests = socket->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["requestID"], requests[1]["requestID"]);
}

// logout() takes the socket from the holder when it is called; swapping the holder before the
// reply must not redirect the stop to the new socket.
TEST_F(RegisterServiceTest, LogoutStopsTheSocketItWentOutOnNotItsReplacement) {
    auto service = std::make_shared<RegisterService>(holder);
    Recorder<platform::Unit> done;
    done.subscribe(service->logout());
    auto replacement = std::make_shared<FakeSocketClient>(dispatcher);
    holder.accept(replacement);
    socket->replyToLast(Json::object());
    EXPECT_EQ(done.values.size(), 1u);
    EXPECT_EQ(socket->stopCount(), 1);
    EXPECT_EQ(replacement->stopCount(), 0);
}

// Logout sends no payload, and stops the socket only once the reply arrives.
TEST_F(RegisterServiceTest, LogoutStopsTheCurrentSocketOnTheReplyOnly) {
    auto service = std::make_shared<RegisterService>(holder);
    Recorder<platform::Unit> done;
    done.subscribe(service->logout());
    EXPECT_EQ(socket->lastRequest(), (Json{{"request", "logout"}, {"requestID", socket->lastRequestID()}}));
    EXPECT_EQ(socket->stopCount(), 0);

    socket->replyToLast(Json::object());
    EXPECT_EQ(socket->stopCount(), 1);
    EXPECT_EQ(done.values.size(), 1u);
    EXPECT_TRUE(done.completed);

    // A failed logout stops nothing.
    auto other = std::make_shared<FakeSocketClient>(dispatcher);
    // A fresh socket goes into the holder so the failed logout is checked on one with a stop count
    // of zero.
    holder.accept(other);
    Recorder<platform::Unit> failed;
    failed.subscribe(service->logout());
    // Error 500 fails the stream and leaves the socket running.
    other->reply(other->lastRequestID(), Json{{"requestID", other->lastRequestID()}, {"error", 500}});
    EXPECT_NE(failed.error, nullptr);
    EXPECT_EQ(other->stopCount(), 0);
}

// The service is released while its logout is pending: the reply still yields a value, but nothing
// is stopped once the service is gone.
TEST_F(RegisterServiceTest, LogoutOfAReleasedServiceStopsNothing) {
    auto service = std::make_shared<RegisterService>(holder);
    Recorder<platform::Unit> done;
    done.subscribe(service->logout());
    service.reset();
    socket->replyToLast(Json::object());
    EXPECT_EQ(done.values.size(), 1u);
    EXPECT_EQ(socket->stopCount(), 0);
}

// sendPing writes an answer, not a request: two keys, "answer": "ping" and a fresh UUID each time.
TEST_F(RegisterServiceTest, EachPingAnswerHasItsOwnId) {
    auto service = std::make_shared<RegisterService>(holder);
    service->sendPing();
    service->sendPing();
    const auto answers = socket->answers();
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) {
        EXPECT_EQ(answer["answer"], "ping");
        EXPECT_TRUE(isUuid(answer["requestID"]));
        EXPECT_EQ(answer.size(), 2u);
    }
    EXPECT_NE(answers[0]["requestID"], answers[1]["requestID"]);
}

// A holder with no socket: login fails with clientNotReady instead of throwing, and sendPing
// writes nothing.
TEST_F(RegisterServiceTest, EmptyHolderFailsWithClientNotReady) {
    SocketClientHolder empty{nullptr};
    auto service = std::make_shared<RegisterService>(empty);
    Recorder<Session> session;
    session.subscribe(service->login("a", "b"));
    ASSERT_NE(apiError(session.error), nullptr);
    EXPECT_EQ(apiError(session.error)->kind(), ApiClientError::Case::clientNotReady);
    service->sendPing();  // nothing to write on, and no crash
}

// --- Room service

using RoomServiceTest = ServiceFixture;

// A table of calls and the body each must send; requestID is left out of expected because it is
// random and is checked separately.
TEST_F(RoomServiceTest, RequestBodies) {
    ZimRoomService service(holder);
    struct Case {
        const char* name;
        std::function<void()> call;
        Json expected;  // without requestID
    };
    // One Recorder serves all the Room-returning cases; leave and rooms return other types and use
    // their own.
    Recorder<Room> sink;
    const Case cases[] = {
        {"create default", [&] { sink.subscribe(service.create()); },
         Json{{"request", "createRoom"}, {"payload", {{"record", false}}}}},
        {"create recorded", [&] { sink.subscribe(service.create(true)); },
         Json{{"request", "createRoom"}, {"payload", {{"record", true}}}}},
        {"add", [&] { sink.subscribe(service.add({"bob", "carol"}, "r1")); },
         Json{{"request", "update"}, {"payload", {{"room", "r1"}, {"participants", {{"add", {"bob", "carol"}}}}}}}},
        {"add none", [&] { sink.subscribe(service.add({}, "r1")); },
         Json{{"request", "update"}, {"payload", {{"room", "r1"}, {"participants", {{"add", Json::array()}}}}}}},
        {"remove", [&] { sink.subscribe(service.remove({"bob"}, "r1")); },
         Json{{"request", "update"}, {"payload", {{"room", "r1"}, {"participants", {{"remove", {"bob"}}}}}}}},
        {"start recording", [&] { sink.subscribe(service.startRecording("r1")); },
         Json{{"request", "update"}, {"payload", {{"room", "r1"}, {"record", true}}}}},
        {"stop recording", [&] { sink.subscribe(service.stopRecording("r1")); },
         Json{{"request", "update"}, {"payload", {{"room", "r1"}, {"record", false}}}}},
        {"leave", [&] { Recorder<platform::Unit> r; r.subscribe(service.leave("r1")); },
         Json{{"request", "leaveRoom"}, {"payload", {{"room", "r1"}}}}},
        {"rooms", [&] { Recorder<std::vector<Room>> r; r.subscribe(service.rooms()); },
         Json{{"request", "getRooms"}}},
    };
    // Collects every requestID; its final size equals the case count only if no two requests
    // shared an ID.
    std::set<std::string> ids;
    for (const auto& c : cases) {
        c.call();
        // Each call subscribes, so the request it made is the latest one on the socket.
        auto request = socket->lastRequest();
        ASSERT_TRUE(request.is_object()) << c.name;
        EXPECT_TRUE(isUuid(request["requestID"])) << c.name;
        ids.insert(request["requestID"].get<std::string>());
        // Removed before comparing, leaving only the fixed part of the body: "add none" must still
        // send "add": [] rather than drop the key, and "rooms" sends no payload at all.
        request.erase("requestID");
        EXPECT_EQ(request, c.expected) << c.name;
    }
    EXPECT_EQ(ids.size(), std::size(cases)) << "every request has a new id";
}

// create decodes one Room, with roomID taken from "room"; rooms decodes an array, and an empty
// array still yields one value, an empty vector, rather than no value.
TEST_F(RoomServiceTest, RepliesDecodeIntoRooms) {
    ZimRoomService service(holder);
    Recorder<Room> created;
    created.subscribe(service.create());
    socket->replyToLast(aliceRoomPayload("r7"));
    ASSERT_EQ(created.values.size(), 1u);
    EXPECT_EQ(created.values[0].roomID, "r7");
    EXPECT_TRUE(created.completed);

    Recorder<std::vector<Room>> listed;
    listed.subscribe(service.rooms());
    socket->replyToLast(Json::array({aliceRoomPayload("a"), aliceRoomPayload("b")}));
    ASSERT_EQ(listed.values.size(), 1u);
    EXPECT_EQ(listed.values[0].size(), 2u);

    Recorder<std::vector<Room>> none;
    none.subscribe(service.rooms());
    socket->replyToLast(Json::array());
    ASSERT_EQ(none.values.size(), 1u);
    EXPECT_TRUE(none.values[0].empty());
}

// A capturing destination is attached to the shared socket log for this test and detached by its
// name at the end.
TEST_F(RoomServiceTest, UndecodableRepliesFailWithDecodableError) {
    auto capture = std::make_shared<platform::log::CapturingDestination>("zim-capture");
    PipeKit::SocketLog::sharedInstance().add(capture);
    ZimRoomService service(holder);

    Recorder<std::vector<Room>> listed;
    listed.subscribe(service.rooms());
    // An object where rooms expects an array is a decoding failure, not an empty list.
    socket->replyToLast(Json::object());
    ASSERT_NE(apiError(listed.error), nullptr);
    EXPECT_EQ(apiError(listed.error)->kind(), ApiClientError::Case::decodableError);

    // Every operation that yields a Room is checked against the same broken reply.
    const std::function<platform::rx::Observable<Room>()> operations[] = {
        [&] { return service.create(); },
        [&] { return service.add({"b"}, "r"); },
        [&] { return service.remove({"b"}, "r"); },
        [&] { return service.startRecording("r"); },
        [&] { return service.stopRecording("r"); },
    };
    for (const auto& operation : operations) {
        Recorder<Room> room;
        room.subscribe(operation());
        auto payload = aliceRoomPayload();
        // Without "server" the reply no longer decodes into a Room.
        payload.erase("server");
        socket->replyToLast(payload);
        ASSERT_NE(apiError(room.error), nullptr);
        EXPECT_EQ(apiError(room.error)->kind(), ApiClientError::Case::decodableError);
    }
    PipeKit::SocketLog::sharedInstance().remove("zim-capture");
}

// leave yields Unit whatever the payload, or with none; only an "error" key fails it, and its
// status is kept.
TEST_F(RoomServiceTest, LeaveTakesAnyReplyAndFailsOnAnErrorCode) {
    ZimRoomService service(holder);
    // "?" is a placeholder; the real requestID is written in before each reply is sent.
    for (const auto& reply : {Json{{"requestID", "?"}}, Json{{"requestID", "?"}, {"payload", Json::array({1})}}}) {
        Recorder<platform::Unit> left;
        left.subscribe(service.leave("r1"));
        auto message = reply;
        message["requestID"] = socket->lastRequestID();
        socket->reply(socket->lastRequestID(), message);
        EXPECT_EQ(left.values.size(), 1u);
        EXPECT_TRUE(left.completed);
    }
    Recorder<platform::Unit> refused;
    refused.subscribe(service.leave("r1"));
    socket->reply(socket->lastRequestID(), Json{{"requestID", socket->lastRequestID()}, {"error", 404}});
    ASSERT_NE(apiError(refused.error), nullptr);
    EXPECT_EQ(apiError(refused.error)->status(), 404);
}

// The first create() is called before the holder swap and the second after it, yet both are
// subscribed after the swap: each request still goes to the socket that was current when its
// operation was called.
TEST_F(RoomServiceTest, UsesTheSocketCurrentAtTheCallAndCompletesEmptyWhenItStops) {
    ZimRoomService service(holder);
    auto before = service.create();
    auto replacement = std::make_shared<FakeSocketClient>(dispatcher);
    holder.accept(replacement);
    auto after = service.create();

    Recorder<Room> early;
    early.subscribe(before);
    Recorder<Room> late;
    late.subscribe(after);
    EXPECT_EQ(socket->requests().size(), 1u);
    EXPECT_EQ(replacement->requests().size(), 1u);

    // Stopping the old socket ends its pending request by completing with no value and no error.
    socket->stop();
    EXPECT_TRUE(early.completed);
    EXPECT_TRUE(early.values.empty());
    EXPECT_EQ(early.error, nullptr);
}

// --- Invitation services

using InvitationServiceTest = ServiceFixture;

// invite uses the requestID it is given; from, to and mediatypes sit at the top level, only the
// room goes under payload, and with std::nullopt there is no replyOf key.
TEST_F(InvitationServiceTest, InviteRequestCarriesTheCallersIdAndRoomUnderPayload) {
    ZimInvitationService service(holder);
    Recorder<InvitationResponse> response;
    response.subscribe(service.invite("bob", "r1", "alice", {{"video", true}, {"audio", false}}, std::nullopt, "inv-1"));
    EXPECT_EQ(socket->lastRequest(), (Json{{"request", "invitation"},
                                           {"requestID", "inv-1"},
                                           {"from", "alice"},
                                           {"to", "bob"},
                                           {"mediatypes", {{"video", true}, {"audio", false}}},
                                           {"payload", {{"room", "r1"}}}}));

    // The response takes from, to and whoAccepted from the reply, in that order.
    socket->replyToLast(Json{{"from", "alice"}, {"to", "bob"}, {"whoAccepted", "bob"}});
    ASSERT_EQ(response.values.size(), 1u);
    EXPECT_EQ(response.values[0], (InvitationResponse{"alice", "bob", "bob"}));

    Recorder<InvitationResponse> withReply;
    // An empty string is not the same as nullopt: it is sent as "replyOf": "", and an empty media
    // map goes out as an empty object.
    withReply.subscribe(service.invite("bob", "r1", "alice", {}, std::string(), "inv-2"));
    EXPECT_EQ(socket->lastRequest()["replyOf"], "");
    EXPECT_EQ(socket->lastRequest()["mediatypes"], Json::object());
}

TEST_F(InvitationServiceTest, InviteFailures) {
    ZimInvitationService service(holder);
    Recorder<InvitationResponse> undecodable;
    undecodable.subscribe(service.invite("bob", "r1", "alice", {}, std::nullopt, "inv-1"));
    // whoAccepted is missing, so decoding fails.
    socket->replyToLast(Json{{"from", "alice"}, {"to", "bob"}});
    ASSERT_NE(apiError(undecodable.error), nullptr);
    EXPECT_EQ(apiError(undecodable.error)->kind(), ApiClientError::Case::decodableError);

    Recorder<InvitationResponse> refused;
    refused.subscribe(service.invite("bob", "r1", "alice", {}, std::nullopt, "inv-2"));
    // Answered by its requestID with a full message carrying only an error; the status is passed
    // through unchanged.
    socket->reply("inv-2", Json{{"requestID", "inv-2"}, {"error", 486}});
    ASSERT_NE(apiError(refused.error), nullptr);
    EXPECT_EQ(apiError(refused.error)->status(), 486);

    Recorder<InvitationResponse> stopped;
    stopped.subscribe(service.invite("bob", "r1", "alice", {}, std::nullopt, "inv-3"));
    // A stop while waiting completes the stream with no value, as it does for rooms.
    socket->stop();
    EXPECT_TRUE(stopped.completed);
    EXPECT_TRUE(stopped.values.empty());
}

// An invitation request has no room, so the body has neither payload nor replyOf; a reply without
// "from" fails to decode.
TEST_F(InvitationServiceTest, InvitationRequestCarriesNoPayloadNorReplyOf) {
    ZimInvitationRequestService service(holder);
    Recorder<InvitationResponse> response;
    response.subscribe(service.request("req-1", "alice", "bob", {{"video", false}, {"audio", true}}));
    EXPECT_EQ(socket->lastRequest(), (Json{{"request", "invitationRequest"},
                                           {"requestID", "req-1"},
                                           {"from", "alice"},
                                           {"to", "bob"},
                                           {"mediatypes", {{"video", false}, {"audio", true}}}}));
    socket->replyToLast(Json{{"to", "bob"}, {"whoAccepted", "bob"}});
    ASSERT_NE(apiError(response.error), nullptr);
    EXPECT_EQ(apiError(response.error)->kind(), ApiClientError::Case::decodableError);

    Recorder<InvitationResponse> empty;
    empty.subscribe(service.request("req-2", "alice", "bob", {}));
    EXPECT_EQ(socket->lastRequest()["mediatypes"], Json::object());
}

// cancel, accept and decline are written as answers and return nothing to wait for; nothing goes
// out as a request.
TEST_F(InvitationServiceTest, AnswersAndTheirDefaultCodes) {
    ZimInvitationService invitations(holder);
    ZimInvitationRequestService requests(holder);
    // Calling cancel through the InvitationRequestService reference with 487 gives the same
    // message as the default does.
    InvitationRequestService& requestsContract = requests;

    invitations.cancel("i1", "alice");
    invitations.accept("i2", "bob");
    invitations.decline("i3", "bob");
    invitations.decline("i4", "bob", 486);
    requests.cancel("q1", "alice");
    requestsContract.cancel("q2", "alice", 487);
    requests.accept("q3", "bob");
    requests.decline("q4", "bob");

    // cancel uses the "cancel" key and defaults to error 487; accept sends no error; decline
    // defaults to 603 unless a code is given. The key's value names what is being answered.
    const std::vector<Json> expected = {
        {{"cancel", "invitation"}, {"requestID", "i1"}, {"from", "alice"}, {"error", 487}},
        {{"answer", "invitation"}, {"requestID", "i2"}, {"from", "bob"}},
        {{"answer", "invitation"}, {"requestID", "i3"}, {"from", "bob"}, {"error", 603}},
        {{"answer", "invitation"}, {"requestID", "i4"}, {"from", "bob"}, {"error", 486}},
        {{"cancel", "invitationRequest"}, {"requestID", "q1"}, {"from", "alice"}, {"error", 487}},
        {{"cancel", "invitationRequest"}, {"requestID", "q2"}, {"from", "alice"}, {"error", 487}},
        {{"answer", "invitationRequest"}, {"requestID", "q3"}, {"from", "bob"}},
        {{"answer", "invitationRequest"}, {"requestID", "q4"}, {"from", "bob"}, {"error", 603}},
    };
    // Compared as a vector, so the order of the calls above must be kept.
    EXPECT_EQ(socket->answers(), expected);
    EXPECT_TRUE(socket->requests().empty());
}
