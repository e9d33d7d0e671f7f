// The application-server socket over the platform Socket.IO client against the Node application
// server (tests/servers/application.js) on TLS.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "PipeKit/Clients/KorSocket.hpp"
#include "platform/json/Json.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"
#include "platform/socketio/Options.hpp"
#include "tests/PipeKit/KorNimboFakes.hpp"
#include "tests/support/NodeServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/Wait.hpp"

namespace {

using namespace pipekit_test;
using namespace std::chrono_literals;
using PipeKit::ApiClientError;
using PipeKit::KorSocket;
using testsupport::NodeServer;
using testsupport::waitUntil;

// Wraps the envelope the application server reads in a request under the same integer id and the
// "msgrest" event. The reply is matched by that id: 42 here comes back as the resource's requestID
// "42". A text identifier would fail to encode (see the unit suite).
std::shared_ptr<TestRequest> korRequest(std::int64_t id, const std::string& method, const std::string& pathname,
                                        Json body = Json::object()) {
    Json envelope{{"id", id},
                  {"headers", {{"Authorization", "Bearer integration-token"}}},
                  {"body", std::move(body)},
                  {"pathname", pathname},
                  {"method", method},
                  {"version", "2.3.9"}};
    return std::make_shared<TestRequest>(PipeKit::RequestIdentifier(id), std::string("msgrest"), std::move(envelope));
}

// Each test gets its own Node server on TLS. The test certificate authority is trusted once for
// the whole suite, before the first server starts.
class KorSocketIntegrationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::trustTestCertificateAuthority(); }

    void SetUp() override {
        const auto& certificates = testsupport::testCertificates();
        server = NodeServer::start("application.js", {testsupport::tlsCertArgument(certificates.serverCertificate),
                                                      testsupport::tlsKeyArgument(certificates.serverKey)});
    }
    // Stopping before the reset ends any request still pending and disconnects the channel while
    // the server is still up; the server member goes only when the fixture is destroyed.
    void TearDown() override {
        if (socket) socket->stop();
        socket.reset();
    }

    // What the session layer sets for the application server (the reconnection wait shortened).
    platform::socketio::Options options() const {
        // forceNew keeps each test's socket on a connection of its own. The 100 ms reconnection
        // wait keeps the reconnection test within the waitUntil limits.
        platform::socketio::Options o;
        o.forceNew = true;
        o.forceWebsockets = true;
        o.secure = true;
        o.reconnects = true;
        o.reconnectWait = 100ms;
        o.path = "/socket.io";
        return o;
    }

    // A socket whose connect callback runs the "connect" handshake.
    void makeSocket(platform::rx::SchedulerPtr scheduler = nullptr) {
        // The connect callback runs once, after the first connection. It sends the "connect"
        // control message, and its answer makes the socket registered, which requests wait for.
        socket = KorSocket::create(
            server->url("https", "/"), options(), handler,
            [this](std::shared_ptr<KorSocket> connected) {
                // Runs on the socket's thread, hence the atomic counter and the mutex around
                // answers while the test thread polls them.
                ++connectCallbacks;
                connected->send({{"action", "connect"}}, "control", [this](const std::string& answer) {
                    std::lock_guard lock(mutex);
                    answers.push_back(answer);
                });
            },
            std::move(scheduler));
        ASSERT_TRUE(socket);
    }

    std::unique_ptr<NodeServer> server;
    // Receives server-initiated messages, which the socket hands to the handler rather than to a
    // request.
    std::shared_ptr<RecordingEventHandler> handler = std::make_shared<RecordingEventHandler>();
    std::shared_ptr<KorSocket> socket;
    std::atomic<int> connectCallbacks{0};
    std::mutex mutex;
    std::vector<std::string> answers;
};

// A single connection carries, in turn, the handshake, an echoed request, a failing status and a
// server push.
TEST_F(KorSocketIntegrationTest, HandshakeThenRequestsRepliesStatusesAndServerEvents) {
    makeSocket();
    // Subscribed before the connection: held until connected and registered.
    Recorder echo;
    echo.subscribe(socket->send(korRequest(42, "post", "/echo?x=1", {{"text", "hi"}, {"n", 3}})));
    ASSERT_TRUE(waitUntil([&] { return echo.ended(); }));
    ASSERT_EQ(echo.resources().size(), 1u);
    EXPECT_EQ(echo.resources()[0].requestID, "42");
    // The echo route returns the request body, so the resource data parses back to exactly what
    // was sent.
    EXPECT_EQ(platform::json::parse(echo.resources()[0].data), (Json{{"text", "hi"}, {"n", 3}}));

    const auto control = server->waitForEvent("control");
    ASSERT_TRUE(control);
    EXPECT_EQ((*control)["action"], "connect");
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return answers.size() == 1;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(Json::parse(answers[0])["action"], "connect");
        EXPECT_TRUE(Json::parse(answers[0])["kapiId"].is_string());
    }
    const auto sent = server->waitForEvent("request");
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["id"], 42);
    EXPECT_EQ((*sent)["pathname"], "/echo?x=1");
    // The server reports only the header names it received, so the check does not depend on the
    // token's value.
    EXPECT_EQ((*sent)["headerKeys"], Json::array({"Authorization"}));

    Recorder missing;
    missing.subscribe(socket->send(korRequest(43, "get", "/status/404")));
    ASSERT_TRUE(waitUntil([&] { return missing.ended(); }));
    ASSERT_TRUE(missing.apiError());
    // The route answers with status 404, which the socket turns into a badStatus error carrying
    // 404 instead of a resource.
    EXPECT_EQ(missing.apiError()->kind(), ApiClientError::Case::badStatus);
    EXPECT_EQ(missing.apiError()->status(), 404);

    // The pushed message has no id of its own. It reaches the handler with id -1 and no request,
    // and the connect callback still counts 1.
    server->command({{"cmd", "push"}, {"message", {{"pathname", "/presence"}, {"method", "put"}, {"body", {{"online", true}}}}}});
    ASSERT_TRUE(waitUntil([&] { return !handler->events().empty(); }));
    EXPECT_EQ(handler->events()[0]["id"], -1);
    EXPECT_EQ(handler->events()[0]["pathname"], "/presence");
    EXPECT_EQ(connectCallbacks.load(), 1);
}

// The time-out runs on a virtual-time scheduler, so the 15 s deadline is reached by moving the
// clock rather than by waiting.
TEST_F(KorSocketIntegrationTest, TimeOutOnVirtualTimeAndALateReplyReachesNobody) {
    CapturedLog log;
    auto scheduler = platform::rx::VirtualTimeScheduler::create();
    makeSocket(scheduler);
    // The server receives request 7 but does not answer it until the respond command.
    server->command({{"cmd", "script"}, {"match", {{"id", 7}}}, {"action", "hold"}});
    Recorder held;
    held.subscribe(socket->send(korRequest(7, "get", "/contacts")));
    ASSERT_TRUE(server->waitForEvent("request"));
    // The time-out may be armed on the socket's thread just after the write: wait for it before moving the clock.
    ASSERT_TRUE(waitUntil([&] { return scheduler->pendingCount() > 0; }));

    // The deadline is 15 s from the subscription: 14 s leaves the request open, and one more
    // second fails it with a timeout.
    scheduler->advanceBy(14s);
    EXPECT_FALSE(held.ended());
    scheduler->advanceBy(1s);
    ASSERT_TRUE(held.apiError());
    EXPECT_EQ(held.apiError()->kind(), ApiClientError::Case::timeout);

    // The late answer finds no entry and is only logged. Flushing the scheduler afterwards shows
    // that nothing queued reaches the recorder, which keeps its single terminal and no resource.
    server->command({{"cmd", "respond"}, {"requestId", 7}, {"status", 200}, {"body", {{"late", true}}}});
    ASSERT_TRUE(waitUntil([&] { return log.has(platform::log::Level::error, "No request found for response:7"); }));
    scheduler->advanceBy(0s);
    EXPECT_EQ(held.terminals(), 1);
    EXPECT_TRUE(held.resources().empty());
}

// The server terminates the transport and the client reconnects on its own, after the 100 ms wait.
TEST_F(KorSocketIntegrationTest, UnansweredRequestIsSentAgainAfterTheFacilityReconnects) {
    makeSocket();
    // Held on both emissions: the server answers only when told.
    server->command({{"cmd", "script"}, {"match", {{"id", 99}}}, {"action", "hold"}, {"times", 2}});
    Recorder recorder;
    recorder.subscribe(socket->send(korRequest(99, "get", "/chat")));
    ASSERT_TRUE(server->waitForEvent("request"));

    server->command({{"cmd", "drop"}, {"mode", "terminate"}});
    const auto again = server->waitFor([](const Json& line) { return line["event"] == "request" && line["id"] == 99; });
    ASSERT_TRUE(again) << "sent again under the same id after the reconnection";
    // Two connections but one control message, and the callback count stays at 1: a reconnection
    // keeps the registration, and the held request is sent again unchanged.
    EXPECT_EQ(server->count("connection"), 2u);
    EXPECT_EQ(server->count("control"), 1u) << "no new handshake";
    EXPECT_EQ(connectCallbacks.load(), 1);

    server->command({{"cmd", "respond"}, {"requestId", 99}, {"status", 200}, {"body", {{"done", true}}}});
    ASSERT_TRUE(waitUntil([&] { return recorder.ended(); }));
    ASSERT_EQ(recorder.resources().size(), 1u);
    EXPECT_TRUE(recorder.completed());
}

// Stopping while request 5 is held completes its stream without an element, and the server sees
// the client disconnect.
TEST_F(KorSocketIntegrationTest, StopCompletesPendingRequestsAndCloses) {
    makeSocket();
    server->command({{"cmd", "script"}, {"match", {{"id", 5}}}, {"action", "hold"}});
    Recorder recorder;
    recorder.subscribe(socket->send(korRequest(5, "get", "/groups")));
    ASSERT_TRUE(server->waitForEvent("request"));
    socket->stop();
    ASSERT_TRUE(waitUntil([&] { return recorder.ended(); }));
    EXPECT_TRUE(recorder.completed());
    EXPECT_TRUE(recorder.resources().empty());
    EXPECT_TRUE(server->waitForEvent("disconnect"));
}

// The application server runs at socket.io's default frame limit of 1 MB. A larger request is
// refused by the client: it fails, and the connection with every later request is unharmed.
TEST_F(KorSocketIntegrationTest, ARequestOverTheFrameLimitFailsAndTheNextOneIsAnswered) {
    // The first request is answered only after connection and registration, so the large one is
    // sent on a ready socket.
    makeSocket();
    Recorder first;
    first.subscribe(socket->send(korRequest(1, "post", "/echo")));
    ASSERT_TRUE(waitUntil([&] { return first.ended(); }));

    Recorder large;
    // The text alone is 1 MiB, so with the envelope the message exceeds the 1 MB limit.
    large.subscribe(socket->send(korRequest(2, "post", "/echo", {{"text", std::string(1024 * 1024, 'x')}})));
    ASSERT_TRUE(waitUntil([&] { return large.ended(); }));
    ASSERT_TRUE(large.apiError());
    // A refused emit fails with kind "other", and the connection count of 1 at the end shows that
    // no reconnection happened.
    EXPECT_EQ(large.apiError()->kind(), ApiClientError::Case::other);
    EXPECT_TRUE(socket->isConnected());

    Recorder next;
    next.subscribe(socket->send(korRequest(3, "post", "/echo", {{"still", "fine"}})));
    ASSERT_TRUE(waitUntil([&] { return next.ended(); }));
    ASSERT_EQ(next.resources().size(), 1u);
    EXPECT_EQ(server->count("connection"), 1u);
}

// The first answered request makes sure the socket is registered before the malformed traffic
// arrives.
TEST_F(KorSocketIntegrationTest, MalformedServerTrafficIsDroppedAndTheSocketKeepsWorking) {
    makeSocket();
    Recorder first;
    first.subscribe(socket->send(korRequest(1, "post", "/echo")));
    ASSERT_TRUE(waitUntil([&] { return first.ended(); }));

    // None of these five messages carries an object item with an integer id: plain text, a text
    // id, a fractional id, no id at all, and no item.
    server->command({{"cmd", "emit"}, {"event", "msgrest"}, {"args", Json::array({"not an object"})}});
    server->command({{"cmd", "emit"}, {"event", "msgrest"}, {"args", Json::array({Json{{"id", "2"}}})}});
    server->command({{"cmd", "emit"}, {"event", "msgrest"}, {"args", Json::array({Json{{"id", 2.5}}})}});
    server->command({{"cmd", "emit"}, {"event", "msgrest"}, {"args", Json::array({Json{{"$binary", "AAEC"}}})}});
    server->command({{"cmd", "emit"}, {"event", "msgrest"}, {"args", Json::array()}});
    // Raw frames: one cut off in mid-object, one that is not a packet, and one well-formed push
    // with id -1. Only the last reaches the handler, which the later events() check counts as
    // exactly one.
    server->command({{"cmd", "raw"}, {"frames", Json::array({"42/kapi,[\"msgrest\",{\"id\":", "4garbage", "42/kapi,[\"msgrest\",{\"id\":-1,\"ok\":1}]"})}});

    Recorder second;
    second.subscribe(socket->send(korRequest(2, "post", "/echo", {{"still", "fine"}})));
    ASSERT_TRUE(waitUntil([&] { return second.ended(); }));
    ASSERT_EQ(second.resources().size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return handler->events().size() == 1; }));
    EXPECT_EQ(handler->events()[0]["ok"], 1);
}

}  // namespace
