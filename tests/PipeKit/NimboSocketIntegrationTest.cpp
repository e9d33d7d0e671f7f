// The media-server socket over the platform Socket.IO client against the Node media server
// (tests/servers/media.js) on TLS.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "PipeKit/Clients/NimboSocket.hpp"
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
using PipeKit::NimboSocket;
using PipeKit::SocketConnectionEvent;
using testsupport::Inbox;
using testsupport::NodeServer;
using testsupport::waitUntil;

// An event handler that waits at the gate for a server event carrying "hold": the client's callback
// queue, where the handler runs, is held for as long.
class HoldingEventHandler final : public PipeKit::SocketEventHandler {
public:
    // Reports "id" as the key that identifies messages, the same field mediaRequest writes into
    // each envelope.
    std::string messageIdentifier() const override { return "id"; }
    // Only an event carrying "hold" calls pass(), which the test watches through gate->passing;
    // every other event, such as the login reply's traffic, returns at once.
    void handle(const Json& event) override {
        if (event.contains("hold")) gate->pass();
    }
    bool isResponseToRequest(const Json&) const override { return false; }
    void stopListeningForEvents() override {}
    // Reply error codes are read as RecordingEventHandler reads them, so this handler fails
    // requests on an error reply just as the fixture's default handler does.
    std::optional<int> error(const Json& reply) const override { return replies_.error(reply); }

    // Public and shared so the test's OpenAtExit guard can keep the gate and open it after the
    // handler's owners have let go.
    const std::shared_ptr<testsupport::Gate> gate = std::make_shared<testsupport::Gate>();

private:
    RecordingEventHandler replies_;
};

// Builds a request emitted on "message" whose body is the envelope {request, id, payload}; the id
// doubles as the RequestIdentifier, so a reply carrying that id is matched to it. Example:
// mediaRequest("u-2", "open", {{"feed", 7}}) sends
// {"request":"open","id":"u-2","payload":{"feed":7}}.
std::shared_ptr<TestRequest> mediaRequest(const std::string& id, const std::string& name, Json payload = Json::object()) {
    return std::make_shared<TestRequest>(PipeKit::RequestIdentifier(id), std::string("message"),
                                         Json{{"request", name}, {"id", id}, {"payload", std::move(payload)}});
}

class NimboSocketIntegrationTest : public ::testing::Test {
protected:
    // Runs once for the suite, before any TLS connection is made to a server using the test
    // certificates.
    static void SetUpTestSuite() { testsupport::trustTestCertificateAuthority(); }

    // Each test starts its own server process, so server->count("connection") counts only the
    // connections made by that test.
    void SetUp() override {
        const auto& certificates = testsupport::testCertificates();
        server = NodeServer::start("media.js", {testsupport::tlsCertArgument(certificates.serverCertificate),
                                                testsupport::tlsKeyArgument(certificates.serverKey)});
    }
    void TearDown() override {
        // stop() runs before the reference is dropped, so pending requests end and the connection
        // closes while the server process is still up.
        if (socket) socket->stop();
        socket.reset();
    }

    // What the media-server client sets: no reconnection.
    void makeSocket(platform::rx::SchedulerPtr scheduler = nullptr,
                    std::shared_ptr<PipeKit::SocketEventHandler> eventHandler = nullptr) {
        platform::socketio::Options options;
        // A fresh connection for each socket, so one test's socket never reuses another's manager.
        options.forceNew = true;
        options.forceWebsockets = true;
        options.secure = true;
        // With reconnection off, a dropped connection is reopened only by the next request, which
        // AfterAServerDropTheNextRequestConnectsAgain relies on.
        options.reconnects = false;
        options.path = "/socket.io";
        // Without a handler of its own, the socket reports to the fixture's recording handler that
        // the tests inspect.
        if (!eventHandler) eventHandler = handler;
        // The URL's path "/room/1234" is separate from the Socket.IO endpoint path set in the
        // options; create returns null on an unusable URL, which the ASSERT catches, returning
        // from this helper only.
        socket = NimboSocket::create(server->url("https", "/room/1234"), options, std::move(eventHandler), std::move(scheduler));
        ASSERT_TRUE(socket);
    }

    // Sends a request and waits for its end.
    void roundTrip(Recorder& recorder, std::shared_ptr<TestRequest> request) {
        // ended() is true on completion and on error alike, so callers check resources() or
        // apiError() afterwards to tell which.
        recorder.subscribe(socket->send(std::move(request)));
        ASSERT_TRUE(waitUntil([&] { return recorder.ended(); }));
    }

    std::unique_ptr<NodeServer> server;
    std::shared_ptr<RecordingEventHandler> handler = std::make_shared<RecordingEventHandler>();
    std::shared_ptr<NimboSocket> socket;
};

TEST_F(NimboSocketIntegrationTest, RepliesOnMessageAndOnTheIdEventErrorsAndPushedEvents) {
    makeSocket();
    Inbox<SocketConnectionEvent> connection;
    // Declared after the inbox, so the subscription is disposed first and never pushes into an
    // inbox that is already gone.
    ScopedSubscription events(socket->socketConnectionEventChannel().subscribe([&](const SocketConnectionEvent& e) { connection.push(e); }));

    Recorder login;
    roundTrip(login, mediaRequest("u-1", "login", {{"username", "ann"}, {"token", "media-token"}}));
    ASSERT_EQ(login.resources().size(), 1u);
    EXPECT_EQ(login.resources()[0].requestID, "u-1");
    EXPECT_EQ(platform::json::parse(login.resources()[0].data), (Json{{"username", "ann"}, {"token", "media-token"}}));
    // The connected event travels on a different path from the reply, so it is waited for instead
    // of being expected already.
    EXPECT_TRUE(connection.waitFor([](const SocketConnectionEvent& e) { return e == SocketConnectionEvent::connected(); }));
    const auto seen = server->waitForEvent("request");
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["request"], "login");

    // The test server is asked to answer on the event named by the request id; the reply must
    // still be matched to its request.
    server->command({{"cmd", "replyOn"}, {"event", "id"}});
    Recorder open;
    roundTrip(open, mediaRequest("u-2", "open", {{"feed", 7}}));
    ASSERT_EQ(open.resources().size(), 1u);
    EXPECT_EQ(platform::json::parse(open.resources()[0].data), (Json{{"feed", 7}}));

    Recorder refused;
    // A "code" in the payload comes back as an error reply, which fails the request as badStatus
    // carrying that number.
    roundTrip(refused, mediaRequest("u-3", "trickle", {{"code", 404}}));
    ASSERT_TRUE(refused.apiError());
    EXPECT_EQ(refused.apiError()->kind(), ApiClientError::Case::badStatus);
    EXPECT_EQ(refused.apiError()->status(), 404);

    server->command({{"cmd", "push"}, {"event", "feed"}, {"args", Json::array({Json{{"publishers", Json::array({1})}}})}});
    server->command({{"cmd", "push"}, {"event", "destroyed"}, {"args", Json::array({"not an object"})}});
    // The two pushes arrive asynchronously; the wait ends when both have reached the handler.
    ASSERT_TRUE(waitUntil([&] { return handler->events().size() == 2; }));
    EXPECT_EQ(handler->events()[0], (Json{{"publishers", Json::array({1})}, {"incomingEvent", "feed"}}));
    // An item that is not an object carries nothing of its own, so only the incomingEvent tag is
    // left.
    EXPECT_EQ(handler->events()[1], (Json{{"incomingEvent", "destroyed"}}));
    // Requests, replies and pushes all ran over one connection: nothing in the test reconnected.
    EXPECT_EQ(server->count("connection"), 1u);
}

TEST_F(NimboSocketIntegrationTest, TimeOutOnVirtualTimeThenTheLateReplyIsAnEvent) {
    auto scheduler = platform::rx::VirtualTimeScheduler::create();
    makeSocket(scheduler);
    // The server keeps the reply to "slow" until the test asks for it with "respond".
    server->command({{"cmd", "script"}, {"match", {{"id", "slow"}}}, {"action", "hold"}});
    Recorder held;
    held.subscribe(socket->send(mediaRequest("slow", "answer")));
    ASSERT_TRUE(server->waitForEvent("request"));
    // The time-out is armed on the socket's thread just after the write: wait for it before moving the clock.
    ASSERT_TRUE(waitUntil([&] { return scheduler->pendingCount() > 0; }));
    // The unit tests place the time-out 15 s after the subscription, so one step of 15 s reaches
    // it.
    scheduler->advanceBy(15s);
    ASSERT_TRUE(held.apiError());
    EXPECT_EQ(held.apiError()->kind(), ApiClientError::Case::timeout);

    server->command({{"cmd", "respond"}, {"requestId", "slow"}, {"payload", {{"late", true}}}});
    ASSERT_TRUE(waitUntil([&] { return handler->events().size() == 1; }));
    EXPECT_EQ(handler->events()[0]["id"], "slow");
    EXPECT_EQ(handler->events()[0]["incomingEvent"], "message");
    // Runs anything the late reply queued on the virtual clock, so a second terminal event would
    // show up before the count is checked.
    scheduler->advanceBy(0s);
    EXPECT_EQ(held.terminals(), 1);
}

TEST_F(NimboSocketIntegrationTest, StopEndsPendingRequestsAndALaterRequestConnectsAgain) {
    makeSocket();
    server->command({{"cmd", "script"}, {"match", {{"id", "p-1"}}}, {"action", "hold"}});
    Recorder pending;
    pending.subscribe(socket->send(mediaRequest("p-1", "open")));
    ASSERT_TRUE(server->waitForEvent("request"));
    // stop() ends the held request without a value or an error, as the checks that follow show.
    socket->stop();
    ASSERT_TRUE(waitUntil([&] { return pending.ended(); }));
    EXPECT_TRUE(pending.completed());
    EXPECT_TRUE(pending.resources().empty());
    ASSERT_TRUE(server->waitForEvent("disconnect"));

    Recorder later;
    roundTrip(later, mediaRequest("p-2", "open", {{"again", true}}));
    ASSERT_EQ(later.resources().size(), 1u);
    // The second connection is made by the later request itself, since reconnection is off.
    EXPECT_EQ(server->count("connection"), 2u);
}

// stop() disconnects at once, but the socket hears of it only when the channel's "disconnect"
// reaches it on the client's callback queue. A handler busy there holds that moment open: a request
// made in it, right after stop(), must connect again all the same.
TEST_F(NimboSocketIntegrationTest, ARequestRightAfterStopConnectsAgainBeforeTheDisconnectIsReported) {
    const auto holding = std::make_shared<HoldingEventHandler>();
    // Whatever happens, the network thread is not left held.
    struct OpenAtExit {
        std::shared_ptr<testsupport::Gate> gate;
        ~OpenAtExit() { gate->open(); }
    } openAtExit{holding->gate};
    makeSocket(nullptr, holding);
    Recorder first;
    roundTrip(first, mediaRequest("w-1", "login"));
    ASSERT_EQ(first.resources().size(), 1u);

    server->command({{"cmd", "push"}, {"event", "feed"}, {"args", Json::array({Json{{"hold", true}}})}});
    // Once this returns, the handler is parked at the gate and the client's callback queue is
    // held.
    ASSERT_TRUE(holding->gate->passing.waitForNext());
    socket->stop();
    Recorder later;
    later.subscribe(socket->send(mediaRequest("w-2", "open", {{"again", true}})));
    // The disconnect from stop() is queued behind the held handler, so the socket's own record
    // still says connected while send() runs.
    EXPECT_TRUE(socket->isConnected()) << "the disconnect is still to be reported";
    // Releasing the queue lets the pending disconnect be reported, after which the later request
    // must still go out on a new connection.
    holding->gate->open();

    ASSERT_TRUE(waitUntil([&] { return later.ended(); }));
    // On failure, the message shows the request's error description instead of just a count.
    ASSERT_EQ(later.resources().size(), 1u) << (later.apiError() ? later.apiError()->description() : "no reply");
    EXPECT_EQ(platform::json::parse(later.resources()[0].data), (Json{{"again", true}}));
    EXPECT_EQ(server->count("connection"), 2u);
}

TEST_F(NimboSocketIntegrationTest, AfterAServerDropTheNextRequestConnectsAgain) {
    makeSocket();
    Inbox<SocketConnectionEvent> connection;
    ScopedSubscription events(socket->socketConnectionEventChannel().subscribe([&](const SocketConnectionEvent& e) { connection.push(e); }));
    Recorder first;
    roundTrip(first, mediaRequest("d-1", "login"));
    // The server ends the connection itself; the socket learns of it only through the disconnected
    // event awaited next.
    server->command({{"cmd", "drop"}, {"mode", "terminate"}});
    ASSERT_TRUE(connection.waitFor([](const SocketConnectionEvent& e) { return e == SocketConnectionEvent::disconnected(); }));
    EXPECT_FALSE(socket->isConnected());

    // The next request connects again.
    Recorder second;
    roundTrip(second, mediaRequest("d-2", "login"));
    EXPECT_EQ(second.resources().size(), 1u);
    // Two connections: the first one, and the one the second request opened after the drop.
    EXPECT_EQ(server->count("connection"), 2u);
}

}  // namespace
