// The signalling socket against the Node signalling server (tests/servers/signalling.js) over TLS.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Clients/ZimSocket.hpp"
#include "platform/json/Json.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"
#include "platform/websocket/WebSocketError.hpp"
#include "tests/support/NodeServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/Wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using PipeKit::ApiClientError;
using PipeKit::Resource;
using PipeKit::SocketConnectionEvent;
using PipeKit::ZimSocket;
using testsupport::Inbox;
using testsupport::NodeServer;

class RecordingHandler final : public PipeKit::SocketEventHandler {
public:
    // Replies from the signalling server are matched by their "requestID" field.
    std::string messageIdentifier() const override { return "requestID"; }
    void handle(const json& event) override { events.push(event); }
    bool isResponseToRequest(const json&) const override { return false; }
    void stopListeningForEvents() override {}
    // Only an integer "error" field counts: {"error":404} gives 404, while {"error":"404"} or no
    // field gives nullopt.
    std::optional<int> error(const json& reply) const override {
        const auto it = reply.find("error");
        if (it != reply.end() && it->is_number_integer()) return it->get<int>();
        return std::nullopt;
    }

    // An inbox, so the test thread can wait for events that the socket's threads deliver.
    Inbox<json> events;
};

class Request final : public PipeKit::Requestable {
public:
    Request(std::string action, std::string id, json extra = json::object())
        : action_(std::move(action)), id_(std::move(id)), extra_(std::move(extra)) {}
    PipeKit::RequestIdentifier requestID() const override { return id_; }
    // With no event name, the request is written as a plain frame, which the server logs as a
    // "request" line.
    std::optional<std::string> event() const override { return std::nullopt; }
    platform::log::Level logLevel() const override { return platform::log::Level::debug; }
    // Extra fields come first and "request" and "requestID" overwrite any same-named ones:
    // Request("echo", "req-1", {{"payload", 1}}) gives
    // {"payload":1,"request":"echo","requestID":"req-1"}.
    json toDictionary() const override {
        json body = extra_;
        body["request"] = action_;
        body["requestID"] = id_;
        return body;
    }

private:
    std::string action_;
    std::string id_;
    json extra_;
};

// One event of a request stream, handed over from the socket's threads.
struct StreamEvent {
    // Only next carries a resource and only error carries an exception.
    enum class Kind { next, error, completed } kind;
    Resource resource;
    std::exception_ptr error;
};

class ZimSocketServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::trustTestCertificateAuthority(); }

    void SetUp() override {
        const auto& certs = testsupport::testCertificates();
        // A 200 ms ping interval means a ping arrives soon after connecting, so
        // AnswersPingsAndWritesAnswers can see its pong.
        server = NodeServer::start({"signalling.js",
                                    {testsupport::tlsCertArgument(certs.serverCertificate),
                                     testsupport::tlsKeyArgument(certs.serverKey), "--ping-interval=200"},
                                    {}});
    }

    void TearDown() override {
        // Subscriptions are disposed before stop() so no callback reaches the test's inboxes while
        // the socket shuts down.
        for (auto& d : subscriptions) d.dispose();
        if (socket) socket->stop();
    }

    void connect(platform::rx::SchedulerPtr scheduler = nullptr, ZimSocket::Timing timing = {}) {
        // Connecting starts in create itself; this helper never calls anything else to open the
        // connection.
        socket = ZimSocket::create(server->url("wss", "/zim"), handler, std::move(scheduler), timing);
        ASSERT_TRUE(socket);
        // The inbox is shared with the handler: a delivery may still be running when the test ends.
        subscriptions.push_back(socket->socketConnectionEventChannel().subscribe(
            [events = connectionEvents](const SocketConnectionEvent& e) { events->push(e); }));
        // The server's connection line holds the negotiated protocol and path, which the tests
        // check.
        auto line = server->waitForEvent("connection");
        ASSERT_TRUE(line);
        connectionLine = *line;
    }

    std::shared_ptr<Inbox<StreamEvent>> send(const std::string& action, const std::string& id, json extra = json::object()) {
        auto inbox = std::make_shared<Inbox<StreamEvent>>();
        // Each callback captures its own copy of the inbox pointer, so a late delivery still has a
        // live inbox.
        subscriptions.push_back(socket->send(std::make_shared<Request>(action, id, std::move(extra)))
                                    .subscribe([inbox](const Resource& r) { inbox->push({StreamEvent::Kind::next, r, nullptr}); },
                                               [inbox](std::exception_ptr e) { inbox->push({StreamEvent::Kind::error, {}, e}); },
                                               [inbox] { inbox->push({StreamEvent::Kind::completed, {}, nullptr}); }));
        return inbox;
    }

    // Sends request `id` with its reply held by the server, and lets it time out on `scheduler`:
    // the outcome holds that time-out as its only event.
    std::shared_ptr<Inbox<StreamEvent>> sendUntilTimedOut(platform::rx::VirtualTimeScheduler& scheduler, const std::string& id) {
        // The server keeps the reply to this id until expectLateReplyReachesTheHandler asks for
        // it.
        server->command({{"cmd", "script"}, {"match", {{"requestID", id}}}, {"mode", "hold"}});
        auto outcome = send("echo", id);
        // Waiting until the server has the request keeps the time-out from racing the write.
        EXPECT_TRUE(server->waitFor([&id](const json& l) { return l["event"] == "request" && l["requestID"] == id; }));
        // 6 s of virtual time is past the request's time-out.
        scheduler.advanceBy(6s);
        // advanceBy ran the time-out on this thread, so the error must already be in the inbox:
        // zero wait.
        const auto first = outcome->waitForNext(0ms);
        EXPECT_TRUE(first && first->kind == StreamEvent::Kind::error);
        if (first && first->kind == StreamEvent::Kind::error) {
            EXPECT_EQ(platform::errorAs<ApiClientError>(first->error)->kind(), ApiClientError::Case::timeout);
        }
        return outcome;
    }

    // The server sends the held reply to `id` now: it reaches the handler on the live connection.
    void expectLateReplyReachesTheHandler(const std::string& id) {
        server->command({{"cmd", "respond"}, {"requestID", id}, {"payload", {{"late", true}}}});
        // The reply's request has already ended, so the reply reaches the handler instead.
        auto late = handler->events.waitForNext();
        ASSERT_TRUE(late);
        EXPECT_EQ((*late)["requestID"], id);
    }

    std::unique_ptr<NodeServer> server;
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::shared_ptr<ZimSocket> socket;
    json connectionLine;
    std::shared_ptr<Inbox<SocketConnectionEvent>> connectionEvents = std::make_shared<Inbox<SocketConnectionEvent>>();
    std::vector<platform::rx::Disposable> subscriptions;
};

TEST_F(ZimSocketServerTest, RequestAndReplyOverTheZxSubprotocol) {
    connect();
    // The connection was made with the "zx" subprotocol on the /zim path.
    EXPECT_EQ(connectionLine["protocol"], "zx");
    EXPECT_EQ(connectionLine["path"], "/zim");

    auto outcome = send("echo", "req-1", {{"payload", {{"room", "r-9"}, {"list", {1, 2}}}}});
    auto request = server->waitForEvent("request");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["action"], "echo");
    EXPECT_EQ((*request)["requestID"], "req-1");

    auto first = outcome->waitForNext();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->kind, StreamEvent::Kind::next);
    EXPECT_EQ(first->resource.requestID, "req-1");
    // The resource data is the request's payload as the server echoed it.
    EXPECT_EQ(platform::json::parse(first->resource.data), (json{{"room", "r-9"}, {"list", {1, 2}}}));
    auto second = outcome->waitForNext();
    ASSERT_TRUE(second);
    // One reply ends the request: the resource is followed by completion.
    EXPECT_EQ(second->kind, StreamEvent::Kind::completed);
}

TEST_F(ZimSocketServerTest, ErrorAnswerFailsWithBadStatus) {
    connect();
    // The test server answers "fail" with an error reply carrying this code.
    auto outcome = send("fail", "req-2", {{"code", 404}});
    auto first = outcome->waitForNext();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->kind, StreamEvent::Kind::error);
    const auto* error = platform::errorAs<ApiClientError>(first->error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ApiClientError::Case::badStatus);
    EXPECT_EQ(error->status(), 404);
}

TEST_F(ZimSocketServerTest, PushedAndMalformedFramesReachTheHandlerAndRequestsGoOn) {
    connect();
    server->command({{"cmd", "push"}, {"message", {{"request", "invite"}, {"requestID", "srv-1"}, {"from", "alice"}}}});
    // Frames that are not JSON objects reach the handler as an empty object, and the connection
    // stays open.
    server->command({{"cmd", "raw"}, {"frames", {"not json", "[1,2]", json{{"$binary", "AAEC"}}}}});
    auto pushed = handler->events.waitForNext();
    ASSERT_TRUE(pushed);
    EXPECT_EQ((*pushed)["from"], "alice");
    EXPECT_TRUE(handler->events.waitFor([](const json& e) { return e == json::object(); }));
    EXPECT_TRUE(handler->events.waitFor([](const json& e) { return e == json::object(); }));

    server->command({{"cmd", "script"}, {"match", {{"action", "echo"}}}, {"mode", "malformed"}});
    auto malformed = send("echo", "req-m");
    // The malformed answer goes to the handler as an empty object, and the next request still gets
    // a proper reply.
    EXPECT_TRUE(handler->events.waitFor([](const json& e) { return e == json::object(); }));
    auto outcome = send("echo", "req-3");
    auto first = outcome->waitForNext();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, StreamEvent::Kind::next);
}

TEST_F(ZimSocketServerTest, TimeOutOnVirtualTimeThenTheLateReplyGoesToTheHandler) {
    auto scheduler = platform::rx::VirtualTimeScheduler::create();
    connect(scheduler);
    ASSERT_TRUE(connectionEvents->waitFor([](const SocketConnectionEvent& e) { return e == SocketConnectionEvent::connected(); }));
    const auto outcome = sendUntilTimedOut(*scheduler, "slow");
    ASSERT_NO_FATAL_FAILURE(expectLateReplyReachesTheHandler("slow"));
    // The late reply went to the handler only; the request's stream holds just its time-out.
    EXPECT_EQ(outcome->all().size(), 1u);
}

// With the probe time-out at zero no check follows a time-out: the live connection stays, and the
// late reply still reaches the handler on it.
TEST_F(ZimSocketServerTest, AProbeTimeOutOfZeroLeavesALiveConnectionOpenAfterATimeOut) {
    auto scheduler = platform::rx::VirtualTimeScheduler::create();
    ZimSocket::Timing timing;
    timing.probeTimeout = 0s;
    connect(scheduler, timing);
    ASSERT_TRUE(connectionEvents->waitFor([](const SocketConnectionEvent& e) { return e == SocketConnectionEvent::connected(); }));
    sendUntilTimedOut(*scheduler, "slow");
    ASSERT_NO_FATAL_FAILURE(expectLateReplyReachesTheHandler("slow"));
    // With a probe time-out of zero, the probe answers alive at once instead of sending a ping.
    std::vector<bool> answers;  // at once, with no ping to wait for
    subscriptions.push_back(socket->probe().subscribe([&answers](bool alive) { answers.push_back(alive); }));
    EXPECT_EQ(answers, std::vector<bool>{true});
    // The time-out triggered no check, so there was neither a disconnect nor a new connection.
    EXPECT_EQ(connectionEvents->all().size(), 1u) << "connected, and nothing after it";
}

TEST_F(ZimSocketServerTest, ServerCloseCodesAndReconnectionOnVirtualTime) {
    auto scheduler = platform::rx::VirtualTimeScheduler::create();
    connect(scheduler);
    ASSERT_TRUE(connectionEvents->waitFor([](const SocketConnectionEvent& e) { return e == SocketConnectionEvent::connected(); }));

    // A close code other than 1000 is reported as an error event carrying the WebSocket close
    // code.
    server->command({{"cmd", "close"}, {"code", 4001}, {"reason", "kicked"}});
    auto closed = connectionEvents->waitForNext();
    ASSERT_TRUE(closed);
    ASSERT_EQ(closed->kind(), SocketConnectionEvent::Case::error);
    const auto* error = platform::errorAs<platform::websocket::WebSocketError>(closed->errorValue());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->closeCode(), 4001);

    // A request made while disconnected waits and is written once the loop has reconnected.
    auto outcome = send("echo", "after-reconnect");
    // Only the reconnect loop is scheduled: the request adds no timer while disconnected.
    EXPECT_EQ(scheduler->pendingCount(), 1u) << "the reconnect loop alone: the request waits";
    // The reconnect is due at 6 s: 1 ms before it nothing happens, and the last 1 ms triggers it.
    scheduler->advanceBy(5999ms);
    scheduler->advanceBy(1ms);
    ASSERT_TRUE(server->waitForEvent("connection"));
    ASSERT_TRUE(connectionEvents->waitFor([](const SocketConnectionEvent& e) { return e == SocketConnectionEvent::connected(); }));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        // Work that the network thread queues on the virtual scheduler runs only when the clock is
        // advanced, so it is advanced at each check.
        scheduler->advanceBy(0s);
        return !outcome->all().empty();
    }));
    EXPECT_EQ(outcome->all().front().kind, StreamEvent::Kind::next);

    // Code 1000 is a normal close and is reported as disconnected, not as an error.
    server->command({{"cmd", "close"}, {"code", 1000}});
    auto normal = connectionEvents->waitForNext();
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->kind(), SocketConnectionEvent::Case::disconnected);
}

TEST_F(ZimSocketServerTest, StopClosesWithCodeNormalAndCompletesPendingRequests) {
    connect();
    // The script has no match, so the server holds every reply.
    server->command({{"cmd", "script"}, {"mode", "hold"}});
    auto outcome = send("echo", "held");
    ASSERT_TRUE(server->waitForEvent("request"));
    socket->stop();
    auto closed = server->waitForEvent("close");
    ASSERT_TRUE(closed);
    // stop() closes with code 1000.
    EXPECT_EQ((*closed)["code"], 1000);
    auto first = outcome->waitForNext();
    ASSERT_TRUE(first);
    // The held request ends with completion, with neither a value nor an error.
    EXPECT_EQ(first->kind, StreamEvent::Kind::completed);
}

TEST_F(ZimSocketServerTest, AnswersPingsAndWritesAnswers) {
    connect();
    // A pong shows the socket answered the server's ping.
    ASSERT_TRUE(server->waitForEvent("pong"));
    struct Answer final : PipeKit::Response {
        json toJSON() const override { return {{"answer", "invite"}, {"requestID", "srv-7"}, {"accepted", true}}; }
    };
    socket->send(Answer());
    auto frame = server->waitForEvent("frame");
    ASSERT_TRUE(frame);
    // The answer goes out as a text frame carrying its requestID.
    EXPECT_EQ(json::parse((*frame)["text"].get<std::string>())["requestID"], "srv-7");
    // Answering and pinging left the connection open.
    EXPECT_EQ(server->count("close"), 0u);
}

}  // namespace
