// The application-server socket against a fake Socket.IO channel, on virtual time.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "PipeKit/Clients/KorSocket.hpp"
#include "platform/rx/Trace.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"
#include "tests/PipeKit/KorNimboFakes.hpp"
#include "tests/support/LowerLayerDebug.hpp"

namespace {

using namespace pipekit_test;
using namespace std::chrono_literals;
using PipeKit::ApiClientError;
using PipeKit::KorSocket;
using PipeKit::SocketConnectionEvent;
using platform::log::Level;

// Appears in the "Closing socket: " log line that the stop test checks.
const std::string kUrl = "https://kor.example.test:8443/api";

// The envelope carries credentials in the header and the body, so the logging test can search the
// output for them.
Json envelope(std::int64_t id) {
    return Json{{"id", id},
                {"headers", {{"Authorization", "Bearer secret-access-token"}}},
                {"body", {{"username", "ann"}, {"password", "hunter2"}}},
                {"pathname", "/login"},
                {"method", "post"},
                {"version", "2.3.9"}};
}

// Debug level by default. The level decides whether the outgoing request is logged (see the
// verbose test), not whether it is sent.
std::shared_ptr<TestRequest> request(std::int64_t id, Level level = Level::debug) {
    return std::make_shared<TestRequest>(PipeKit::RequestIdentifier(id), std::string("msgrest"), envelope(id), level);
}

// The socket runs on a fake channel and a virtual-time scheduler, so connection, answers and time
// are all driven by the test. callbackSocket is a second owner, set by the connect callback; tests
// that check release reset it.
class KorSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Creating the socket already asks the channel to connect once; see the first test's
        // connects() == 1.
        socket = KorSocket::create(
            kUrl, channel, handler,
            [this](std::shared_ptr<KorSocket> connected) {
                ++connectCallbacks;
                callbackSocket = connected;
            },
            scheduler);
        ASSERT_TRUE(socket);
    }
    void TearDown() override {
        if (socket) socket->stop();
    }

    // The server side of the handshake: connects, and answers the control message the test sends.
    void connectAndRegister(const std::string& action = "connect") {
        channel->serverConnects();
        socket->send({{"action", action}}, "control", [this](const std::string& answer) { answers.push_back(answer); });
        answerControl(Json{{"action", action}, {"kapiId", "k-1"}}.dump());
    }
    void answerControl(Json item) { channel->fire("control", {std::move(item)}); }

    // Replies are handed on through the socket's scheduler, so advancing it by zero runs the
    // queued delivery before the test looks.
    void reply(Json message) {
        channel->fire("msgrest", {std::move(message)});
        scheduler->advanceBy(0s);
    }

    // Counts every emit that reached the fake, re-sends included; refused emits are not recorded.
    std::size_t requestsSent() const { return channel->emitted("msgrest").size(); }

    std::shared_ptr<platform::rx::VirtualTimeScheduler> scheduler = platform::rx::VirtualTimeScheduler::create();
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
    std::shared_ptr<RecordingEventHandler> handler = std::make_shared<RecordingEventHandler>();
    std::shared_ptr<KorSocket> socket;
    std::shared_ptr<KorSocket> callbackSocket;
    int connectCallbacks = 0;
    std::vector<std::string> answers;
};

// Each of these URLs is empty, has no scheme or contains a space. Creation yields null without
// touching the channel, even with an empty connect callback.
TEST(KorSocketCreate, RefusesUnusableUrls) {
    for (const std::string url : {"", "not a url", "kor.example.test/path", "http://exa mple.test"}) {
        auto channel = std::make_shared<FakeChannel>();
        EXPECT_FALSE(KorSocket::create(url, channel, std::make_shared<RecordingEventHandler>(), {})) << url;
        EXPECT_EQ(channel->connects(), 0) << url;
    }
}

// The callback receives the socket itself. Later connections, after disconnects, do not run it
// again.
TEST_F(KorSocketTest, ConnectsAtCreationAndRunsTheConnectCallbackOnceAfterTheFirstConnection) {
    EXPECT_EQ(channel->connects(), 1);
    EXPECT_EQ(connectCallbacks, 0);
    channel->serverConnects();
    EXPECT_EQ(connectCallbacks, 1);
    EXPECT_EQ(callbackSocket, socket);
    channel->serverDisconnects();
    channel->serverConnects();
    channel->serverDisconnects();
    channel->serverConnects();
    EXPECT_EQ(connectCallbacks, 1);
    callbackSocket.reset();
}

// Each "connect" and "disconnect" becomes one event. Stop completes the stream, and a connection
// after stop adds nothing.
TEST_F(KorSocketTest, ConnectionEventsFollowTheChannel) {
    std::vector<SocketConnectionEvent> events;
    bool completed = false;
    ScopedSubscription subscription(socket->socketConnectionEventChannel().subscribe(
        [&](const SocketConnectionEvent& e) { events.push_back(e); }, {}, [&] { completed = true; }));
    channel->serverConnects();
    channel->serverDisconnects();
    // An error notification (a failed attempt, a refused emit) is logged only: the connection is
    // reported lost by "disconnect" alone.
    channel->serverConnects();
    channel->fire("error", {"boom"});
    EXPECT_TRUE(socket->isConnected());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(events[0] == SocketConnectionEvent::connected());
    EXPECT_TRUE(events[1] == SocketConnectionEvent::disconnected());
    EXPECT_TRUE(events[2] == SocketConnectionEvent::connected());
    socket->stop();
    EXPECT_TRUE(completed);
    channel->serverConnects();
    EXPECT_EQ(events.size(), 3u);
}

// The time spent waiting, 5 s before and 5 s after connecting, stays under the 15 s time-out.
TEST_F(KorSocketTest, RequestWaitsForConnectionAndRegistrationThenGoesOut) {
    Recorder recorder;
    auto stream = socket->send(request(42));
    EXPECT_EQ(requestsSent(), 0u) << "cold: nothing before subscription";
    recorder.subscribe(stream);

    scheduler->advanceBy(5s);
    channel->serverConnects();
    scheduler->advanceBy(5s);
    EXPECT_EQ(requestsSent(), 0u) << "connected but not registered";
    EXPECT_FALSE(recorder.ended());

    socket->send({{"action", "connect"}}, "control", [&](const std::string& answer) { answers.push_back(answer); });
    ASSERT_EQ(channel->emitted("control").size(), 1u);
    // A control payload goes out as text: the object serialized with two-space indentation. The
    // answer reaches the callback unchanged, while the request goes out as the envelope object
    // itself.
    const Items expectedControl{Json{{"action", "connect"}}.dump(2)};
    EXPECT_EQ(channel->emitted("control")[0].items, expectedControl);
    answerControl(R"({"action":"connect","kapiId":"abc"})");
    EXPECT_EQ(answers, std::vector<std::string>{R"({"action":"connect","kapiId":"abc"})"});
    ASSERT_EQ(requestsSent(), 1u);
    const Items expectedRequest{envelope(42)};
    EXPECT_EQ(channel->emitted("msgrest")[0].items, expectedRequest);
    reply({{"id", 42}, {"body", {{"ok", true}}}});
    EXPECT_EQ(recorder.resources().size(), 1u);
}

// With the server unreachable or the session not registered, a request must not wait for ever:
// its time-out counts from the subscription and covers the wait.
TEST_F(KorSocketTest, TimeOutCoversTheWaitForTheConnectionAndTheRegistration) {
    struct Case {
        const char* name;
        bool connected;
    };
    // The first case never connects. The second connects without a control answer, so it is
    // connected but not registered.
    for (const Case c : {Case{"no connection", false}, Case{"connected, not registered", true}}) {
        SCOPED_TRACE(c.name);
        if (c.connected) channel->serverConnects();
        Recorder recorder;
        recorder.subscribe(socket->send(request(42)));
        scheduler->advanceBy(15s - 1ms);
        EXPECT_FALSE(recorder.ended());
        scheduler->advanceBy(1ms);
        ASSERT_TRUE(recorder.apiError());
        EXPECT_EQ(recorder.apiError()->kind(), ApiClientError::Case::timeout);
        // Registered after the time-out: the ended request does not go out any more.
        socket->send({{"action", "connect"}}, "control", {});
        channel->serverConnects();
        answerControl(R"({"action":"connect"})");
        EXPECT_EQ(requestsSent(), 0u);
        EXPECT_EQ(socket->pendingRequestCount(), 0u);
        socket->send({{"action", "suspend"}}, "control", {});
        answerControl(R"({"action":"suspend"})");
        channel->serverDisconnects();
    }
}

// send() asks for a connection at call time, which makes two connects with the one from creation;
// nothing is emitted until a subscriber arrives.
TEST_F(KorSocketTest, EachSubscriptionSendsOnceAndTheCallAloneConnects) {
    EXPECT_EQ(channel->connects(), 1) << "created connecting";
    auto stream = socket->send(request(7));
    EXPECT_EQ(channel->connects(), 2) << "the call asks for a connection, before any subscription";
    connectAndRegister();
    EXPECT_EQ(requestsSent(), 0u);
    Recorder first, second;
    first.subscribe(stream);
    second.subscribe(stream);
    // Each subscription emits once under the same id 7. The second takes over the entry, so only
    // one of the two recorders gets the single reply.
    EXPECT_EQ(requestsSent(), 2u);
    reply({{"id", 7}, {"body", {{"n", 1}}}});
    EXPECT_EQ(first.resources().size() + second.resources().size(), 1u) << "the second emission replaced the first";
}

TEST_F(KorSocketTest, ReplyBodiesBecomeResourceData) {
    struct Case {
        const char* name;
        Json reply;
        std::string data;
    };
    // Object and array bodies become their two-space serialization, and a missing body becomes the
    // empty object's. Any other body yields one resource with empty data, and the stream still
    // completes.
    const Case cases[] = {
        {"object", {{"body", {{"a", 1}}}}, Json{{"a", 1}}.dump(2)},
        {"array", {{"body", Json::array({1, "x"})}}, Json::array({1, "x"}).dump(2)},
        {"no body", Json::object(), Json::object().dump(2)},
        {"text body", {{"body", "plain text"}}, ""},
        {"number body", {{"body", 5}}, ""},
        {"null body", {{"body", nullptr}}, ""},
        {"binary body", {{"body", {{"raw", Json::binary({1, 2, 3})}}}}, ""},
    };
    connectAndRegister();
    std::int64_t id = 100;
    for (const auto& c : cases) {
        Recorder recorder;
        recorder.subscribe(socket->send(request(id)));
        auto message = c.reply;
        message["id"] = id;
        message["status"] = 200;
        reply(message);
        ASSERT_EQ(recorder.resources().size(), 1u) << c.name;
        EXPECT_EQ(recorder.resources()[0].requestID, std::to_string(id)) << c.name;
        EXPECT_EQ(text(recorder.resources()[0].data), c.data) << c.name;
        EXPECT_TRUE(recorder.completed()) << c.name;
        ++id;
    }
    EXPECT_EQ(socket->pendingRequestCount(), 0u);
}

TEST_F(KorSocketTest, StatusOutsideTwoHundredsFailsWithBadStatus) {
    struct Case {
        Json status;
        std::optional<int> failure;
    };
    // Only an integer status counts: anything below 200 or above 299, -1 included, fails with that
    // value. A text "500" and a missing status (null here means the member is left out) are
    // accepted as success.
    const Case cases[] = {{404, 404}, {500, 500}, {199, 199}, {300, 300}, {-1, -1},
                          {200, std::nullopt}, {204, std::nullopt}, {299, std::nullopt},
                          {"500", std::nullopt}, {nullptr, std::nullopt}};
    connectAndRegister();
    std::int64_t id = 1;
    for (const auto& c : cases) {
        Recorder recorder;
        recorder.subscribe(socket->send(request(id)));
        Json message{{"id", id}, {"body", Json::object()}};
        if (!c.status.is_null()) message["status"] = c.status;
        reply(message);
        if (c.failure) {
            ASSERT_TRUE(recorder.apiError()) << c.status.dump();
            EXPECT_EQ(recorder.apiError()->kind(), ApiClientError::Case::badStatus);
            EXPECT_EQ(recorder.apiError()->status(), *c.failure);
            EXPECT_TRUE(recorder.resources().empty());
        } else {
            EXPECT_EQ(recorder.resources().size(), 1u) << c.status.dump();
        }
        ++id;
    }
}

// The reply is fired on the test thread, which stands for the channel's, but the resource appears
// only once the socket's scheduler runs.
TEST_F(KorSocketTest, ResultsArriveOnTheSocketScheduler) {
    connectAndRegister();
    Recorder recorder;
    recorder.subscribe(socket->send(request(3)));
    channel->fire("msgrest", {Json{{"id", 3}, {"body", Json::object()}}});
    EXPECT_TRUE(recorder.resources().empty()) << "not on the channel's thread";
    scheduler->advanceBy(0s);
    EXPECT_EQ(recorder.resources().size(), 1u);
}

// After the 15 s time-out the entry is gone. The reply under id 42 is then only logged as an
// error: it is neither delivered nor treated as a server event.
TEST_F(KorSocketTest, LateReplyAfterTimeOutReachesNobody) {
    CapturedLog log;
    connectAndRegister();
    Recorder recorder;
    recorder.subscribe(socket->send(request(42)));
    scheduler->advanceBy(15s);
    ASSERT_TRUE(recorder.apiError());
    reply({{"id", 42}, {"body", Json::object()}});
    EXPECT_EQ(recorder.terminals(), 1);
    EXPECT_TRUE(recorder.resources().empty());
    EXPECT_TRUE(handler->events().empty());
    EXPECT_TRUE(log.has(Level::error, "No request found for response:42")) << log.all();
}

// Disposal removes the entry and cancels its time-out, so after a minute no scheduled work is
// left. Disposal does not end the stream, so the recorder has no terminal.
TEST_F(KorSocketTest, DisposingARequestRemovesItsEntry) {
    connectAndRegister();
    Recorder recorder;
    recorder.subscribe(socket->send(request(9)));
    EXPECT_EQ(socket->pendingRequestCount(), 1u);
    recorder.dispose();
    EXPECT_EQ(socket->pendingRequestCount(), 0u);
    scheduler->advanceBy(1min);
    EXPECT_EQ(scheduler->pendingCount(), 0u) << "the time-out went with it";
    EXPECT_FALSE(recorder.ended());
}

// A request disposed before registration is never emitted later and leaves no timer behind.
TEST_F(KorSocketTest, DisposingAWaitingRequestLeavesNothingBehind) {
    Recorder recorder;
    recorder.subscribe(socket->send(request(9)));
    recorder.dispose();
    connectAndRegister();
    EXPECT_EQ(requestsSent(), 0u);
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

// Only a message with id -1 goes to the handler. Every other message without an object item and an
// integer id is dropped, and the request under id 5 stays pending until its own reply.
TEST_F(KorSocketTest, ServerEventsReachTheHandlerAndMalformedMessagesAreDropped) {
    connectAndRegister();
    Recorder pending;
    pending.subscribe(socket->send(request(5)));
    channel->fire("msgrest", {Json{{"id", -1}, {"pathname", "/chat"}, {"method", "post"}}});
    // Dropped: a text id, no id, a fractional id, no item, an item that is no object, binary.
    channel->fire("msgrest", {Json{{"id", "5"}, {"body", Json::object()}}});
    channel->fire("msgrest", {Json{{"body", Json::object()}}});
    channel->fire("msgrest", {Json{{"id", 5.5}}});
    channel->fire("msgrest", {});
    channel->fire("msgrest", {Json("text")});
    channel->fire("msgrest", {Json::array({Json{{"id", 5}}})});
    channel->fire("msgrest", {Json::binary({1, 2})});
    scheduler->advanceBy(0s);
    ASSERT_EQ(handler->events().size(), 1u);
    EXPECT_EQ(handler->events()[0]["pathname"], "/chat");
    EXPECT_FALSE(pending.ended());
    EXPECT_EQ(socket->pendingRequestCount(), 1u);
    // A reply with only the id still counts as an answer; its data is the empty object's
    // serialization.
    reply({{"id", 5}});
    EXPECT_EQ(pending.resources().size(), 1u);
}

// The clock: request 1 goes out at 0 s and request 2 at 10 s. The reconnection at 13 s re-sends
// both in order, making 4 emits.
TEST_F(KorSocketTest, UnansweredRequestIsSentAgainAfterReconnectionUnderItsFirstDeadline) {
    connectAndRegister();
    Recorder answered, unanswered;
    answered.subscribe(socket->send(request(1)));
    scheduler->advanceBy(10s);
    unanswered.subscribe(socket->send(request(2)));
    channel->serverDisconnects();
    scheduler->advanceBy(3s);
    channel->serverConnects();
    EXPECT_EQ(channel->emitted("control").size(), 1u) << "no new handshake after a reconnection";
    const auto sent = channel->emitted("msgrest");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2].items[0]["id"], sent[0].items[0]["id"]);
    EXPECT_EQ(sent[3].items[0]["id"], sent[1].items[0]["id"]);

    reply({{"id", 2}, {"body", {{"ok", true}}}});
    EXPECT_EQ(unanswered.resources().size(), 1u);
    // Request 1 keeps the deadline of its first emission: 15 s after it, not after the re-send.
    scheduler->advanceBy(1s);
    EXPECT_FALSE(answered.ended());
    scheduler->advanceBy(1s);
    ASSERT_TRUE(answered.apiError());
    EXPECT_EQ(answered.apiError()->kind(), ApiClientError::Case::timeout);
    EXPECT_EQ(answered.terminals(), 1);
}

// Every control answer repeats the registration, and a connection may be answered several
// times (a repeated "connect", a suspend and a resume): a request the server already has must
// not reach it twice on one connection, as the server runs a post as often as it receives it.
// Each new connection carries an unanswered request once more.
TEST_F(KorSocketTest, AnUnansweredRequestGoesOutOncePerConnection) {
    // newConnection closes the current connection, records how many requests went out on it, then
    // opens the next. Each recorded entry must be 1.
    std::vector<std::size_t> sentPerConnection;
    std::size_t counted = 0;
    auto newConnection = [&] {
        channel->serverDisconnects();
        sentPerConnection.push_back(requestsSent() - counted);
        counted = requestsSent();
        channel->serverConnects();
    };
    auto answerAgain = [&](const char* action) {
        socket->send({{"action", action}}, "control", {});
        answerControl(Json{{"action", action}}.dump());
    };

    connectAndRegister();
    Recorder recorder;
    recorder.subscribe(socket->send(request(21)));
    // The repeated answers re-register a connection that already carried the request, so nothing
    // more is sent on it.
    answerAgain("connect");
    answerAgain("connect");
    newConnection();
    answerAgain("connect");
    answerAgain("suspend");
    answerAgain("resume");
    for (int i = 0; i < 4; ++i) {
        newConnection();
        answerAgain("resume");
        answerAgain("resume");
    }
    // Unregistered when the connection comes: it waits for the registration, then goes out once.
    answerAgain("suspend");
    // After the suspend answer, the seventh connection opens unregistered: nothing goes out until
    // the resume answer, and the connect answer after it sends nothing more.
    newConnection();
    EXPECT_EQ(requestsSent(), counted) << "not registered on this connection yet";
    answerAgain("resume");
    answerAgain("connect");
    newConnection();

    EXPECT_EQ(sentPerConnection, std::vector<std::size_t>(sentPerConnection.size(), 1u));
    EXPECT_EQ(sentPerConnection.size(), 7u);
    for (const auto& sent : channel->emitted("msgrest")) EXPECT_EQ(sent.items[0]["id"], 21);
    // The reply comes on the eighth connection, which had already re-sent the request at connect.
    // That re-send is the last 1 recorded; the ninth connection sends nothing.
    reply({{"id", 21}, {"body", Json::object()}});
    EXPECT_EQ(recorder.resources().size(), 1u);
    newConnection();
    answerAgain("connect");
    EXPECT_EQ(sentPerConnection.back(), 1u);
    EXPECT_EQ(requestsSent(), counted) << "answered: not sent again";
}

// Both requests use id 77: the earlier one at 0 s, the later one at 5 s.
TEST_F(KorSocketTest, AnotherRequestUnderTheSameIdTakesOverTheEntry) {
    connectAndRegister();
    Recorder earlier, later;
    earlier.subscribe(socket->send(request(77)));
    scheduler->advanceBy(5s);
    later.subscribe(socket->send(request(77)));
    // The earlier request ends by its time-out; that must not take the later one's entry along.
    scheduler->advanceBy(10s);
    ASSERT_TRUE(earlier.apiError());
    EXPECT_EQ(earlier.apiError()->kind(), ApiClientError::Case::timeout);
    EXPECT_EQ(socket->pendingRequestCount(), 1u);
    reply({{"id", 77}, {"body", {{"who", "later"}}}});
    ASSERT_EQ(later.resources().size(), 1u);
    EXPECT_EQ(text(later.resources()[0].data), (Json{{"who", "later"}}.dump(2)));
}

TEST_F(KorSocketTest, ControlAnswersDecideRegistration) {
    struct Case {
        const char* name;
        Items answer;
        bool registered;
        bool callback;
    };
    // Only a text item that parses to an object with text members gets to the callback. Among
    // those, the action "connect" or "resume" registers; anything else, including no action,
    // leaves the socket unregistered. For the other items the callback is not called and the
    // socket ends up unregistered.
    const Case cases[] = {
        {"connect", {R"({"action":"connect","kapiId":"a"})"}, true, true},
        {"resume", {R"({"action":"resume"})"}, true, true},
        {"suspend", {R"({"action":"suspend"})"}, false, true},
        {"no action", {R"({"kapiId":"a"})"}, false, true},
        {"numeric member", {R"({"action":"connect","n":1})"}, false, false},
        {"array text", {R"(["connect"])"}, false, false},
        {"plain text", {"connect"}, false, false},
        {"object item", {Json{{"action", "connect"}}}, false, false},
        {"binary item", {Json::binary({1})}, false, false},
        {"no item", {}, false, false},
    };
    channel->serverConnects();
    for (const auto& c : cases) {
        std::vector<std::string> received;
        // Start from the opposite state, so that each answer visibly sets the flag.
        socket->send({{"action", "x"}}, "control", {});
        answerControl(c.registered ? R"({"action":"suspend"})" : R"({"action":"connect"})");
        socket->send({{"action", "x"}}, "control", [&](const std::string& answer) { received.push_back(answer); });
        channel->fire("control", c.answer);
        EXPECT_EQ(socket->isRegistered(), c.registered) << c.name;
        EXPECT_EQ(received.size(), c.callback ? 1u : 0u) << c.name;
    }
}

// After a suspend answer, a new request waits. The resume answer sends it with no reconnection.
TEST_F(KorSocketTest, SuspendAnswerHoldsLaterRequestsUntilRegisteredAgain) {
    connectAndRegister();
    socket->send({{"action", "suspend"}}, "control", {});
    answerControl(R"({"action":"suspend"})");
    Recorder recorder;
    recorder.subscribe(socket->send(request(11)));
    EXPECT_EQ(requestsSent(), 0u);
    socket->send({{"action", "resume"}, {"kapiId", "k-1"}}, "control", {});
    answerControl(R"({"action":"resume"})");
    EXPECT_EQ(requestsSent(), 1u);
}

// The control emit waits for the connection and goes out on "connect". Its exchange takes only the
// first answer.
TEST_F(KorSocketTest, ControlMessageWaitsForTheConnection) {
    socket->send({{"action", "connect"}}, "control", [&](const std::string& answer) { answers.push_back(answer); });
    EXPECT_TRUE(channel->emitted("control").empty());
    channel->serverConnects();
    ASSERT_EQ(channel->emitted("control").size(), 1u);
    // The answer is the next message on the event, whichever it is; later ones go nowhere.
    answerControl(R"({"action":"connect"})");
    answerControl(R"({"action":"connect","second":"yes"})");
    EXPECT_EQ(answers, (std::vector<std::string>{R"({"action":"connect"})"}));
}

// A message over the server's frame limit is refused by the client: that request fails, and the
// connection, with everything else on it, stays as it was.
TEST_F(KorSocketTest, RefusedEmitFailsThatRequestAndLeavesTheConnectionAlone) {
    connectAndRegister();
    channel->refuseEmits(platform::socketio::EmitError::Kind::tooLarge);
    Recorder refused;
    refused.subscribe(socket->send(request(1)));
    scheduler->advanceBy(0s);
    ASSERT_TRUE(refused.apiError());
    EXPECT_EQ(refused.apiError()->kind(), ApiClientError::Case::other);
    const auto* cause = platform::errorAs<platform::socketio::EmitError>(refused.apiError()->error());
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->kind(), platform::socketio::EmitError::Kind::tooLarge);
    EXPECT_TRUE(socket->isConnected());
    EXPECT_EQ(socket->pendingRequestCount(), 0u);

    channel->refuseEmits(std::nullopt);
    const int connects = channel->connects();
    Recorder next;
    next.subscribe(socket->send(request(2)));
    EXPECT_EQ(channel->connects(), connects) << "still connected: no new connection asked for";
    ASSERT_EQ(requestsSent(), 1u);
    reply({{"id", 2}, {"body", Json::object()}});
    EXPECT_EQ(next.resources().size(), 1u);
}

// An emit dropped because the connection went just then waits for the next connection instead.
TEST_F(KorSocketTest, EmitRefusedForALostConnectionGoesOutAgainOnTheNextOne) {
    connectAndRegister();
    channel->refuseEmits(platform::socketio::EmitError::Kind::notConnected);
    Recorder recorder;
    recorder.subscribe(socket->send(request(3)));
    scheduler->advanceBy(0s);
    EXPECT_FALSE(recorder.ended());
    channel->refuseEmits(std::nullopt);
    channel->serverDisconnects();
    channel->serverConnects();
    ASSERT_EQ(requestsSent(), 1u);
    reply({{"id", 3}, {"body", Json::object()}});
    EXPECT_EQ(recorder.resources().size(), 1u);
}

// The channel reports a lost connection after it has changed: in between, the socket's own record
// still says connected. What is sent then must ask for a connection, or it would wait for one
// that nobody asks for. The fake never reports the loss by itself: the moment stays open.
TEST_F(KorSocketTest, WhatIsSentBeforeALostConnectionIsReportedConnectsAgain) {
    connectAndRegister();
    channel->loseConnectionUnreported();
    ASSERT_TRUE(socket->isConnected()) << "the loss is not reported yet";
    // As the Socket.IO client does while not connected.
    channel->refuseEmits(platform::socketio::EmitError::Kind::notConnected);

    const int connects = channel->connects();
    Recorder recorder;
    recorder.subscribe(socket->send(request(4)));
    EXPECT_EQ(channel->connects(), connects + 1);
    socket->send({{"action", "resume"}}, "control", {});
    EXPECT_EQ(channel->connects(), connects + 2);

    channel->refuseEmits(std::nullopt);
    channel->serverDisconnects();
    channel->serverConnects();
    socket->send({{"action", "resume"}}, "control", {});
    answerControl(R"({"action":"resume"})");
    ASSERT_EQ(requestsSent(), 1u) << "sent on the new connection";
    reply({{"id", 4}, {"body", Json::object()}});
    EXPECT_EQ(recorder.resources().size(), 1u);
}

// The reply was fired before stop(), so its queued delivery still runs when the scheduler
// advances: one resource, then completion.
TEST_F(KorSocketTest, ReplyThatArrivedBeforeStopIsDelivered) {
    connectAndRegister();
    Recorder recorder;
    recorder.subscribe(socket->send(request(8)));
    // The reply is in, its delivery still queued on the socket's scheduler.
    channel->fire("msgrest", {Json{{"id", 8}, {"body", {{"kept", true}}}}});
    socket->stop();
    scheduler->advanceBy(0s);
    ASSERT_EQ(recorder.resources().size(), 1u);
    EXPECT_EQ(text(recorder.resources()[0].data), (Json{{"kept", true}}.dump(2)));
    EXPECT_TRUE(recorder.completed());
}

// Two exchanges are open at once. Each answer goes to the oldest open exchange only, and
// registration follows the last answer.
TEST_F(KorSocketTest, EachControlAnswerReachesItsOwnExchange) {
    channel->serverConnects();
    std::vector<std::string> first, second;
    socket->send({{"action", "suspend"}}, "control", [&](const std::string& answer) { first.push_back(answer); });
    socket->send({{"action", "resume"}}, "control", [&](const std::string& answer) { second.push_back(answer); });
    ASSERT_EQ(channel->emitted("control").size(), 2u);
    answerControl(R"({"action":"suspend"})");
    EXPECT_EQ(first, std::vector<std::string>{R"({"action":"suspend"})"});
    EXPECT_TRUE(second.empty()) << "the first answer belongs to the first exchange only";
    EXPECT_FALSE(socket->isRegistered());
    answerControl(R"({"action":"resume"})");
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second, std::vector<std::string>{R"({"action":"resume"})"});
    EXPECT_TRUE(socket->isRegistered());

    // An exchange cut off by a dropped connection is never answered: the next one is not confused with it.
    std::vector<std::string> lost, later;
    socket->send({{"action", "suspend"}}, "control", [&](const std::string& answer) { lost.push_back(answer); });
    channel->serverDisconnects();
    channel->serverConnects();
    socket->send({{"action", "resume"}}, "control", [&](const std::string& answer) { later.push_back(answer); });
    answerControl(R"({"action":"resume"})");
    EXPECT_TRUE(lost.empty());
    EXPECT_EQ(later, std::vector<std::string>{R"({"action":"resume"})"});
}

// The open exchange's handler keeps the socket alive after both test references are dropped; the
// answer releases it.
TEST_F(KorSocketTest, UnansweredControlExchangeKeepsTheSocketUntilItsAnswer) {
    channel->serverConnects();
    std::vector<std::string> received;
    socket->send({{"action", "suspend"}}, "control", [&](const std::string& answer) { received.push_back(answer); });
    std::weak_ptr<KorSocket> weak = socket;
    socket.reset();
    callbackSocket.reset();
    ASSERT_FALSE(weak.expired());
    answerControl(R"({"action":"suspend"})");
    EXPECT_EQ(received.size(), 1u);
    EXPECT_TRUE(weak.expired()) << "released with its answer";
}

// At stop, request 1 has been sent and is waiting for its reply; request 2 waits behind the
// suspend answer; one control exchange is still open.
TEST_F(KorSocketTest, StopEndsEveryRequestAndIsFinal) {
    CapturedLog log;
    channel->serverConnects();
    Recorder awaitingReply, awaitingRegistration;
    socket->send({{"action", "connect"}}, "control", {});
    answerControl(R"({"action":"connect"})");
    awaitingReply.subscribe(socket->send(request(1)));
    socket->send({{"action", "suspend"}}, "control", {});
    answerControl(R"({"action":"suspend"})");
    awaitingRegistration.subscribe(socket->send(request(2)));
    std::vector<std::string> lateAnswers;
    socket->send({{"action", "x"}}, "control", [&](const std::string& a) { lateAnswers.push_back(a); });

    socket->stop();
    scheduler->advanceBy(0s);
    // Sent, the outcome unknown: ends without an element.
    EXPECT_TRUE(awaitingReply.completed());
    EXPECT_FALSE(awaitingReply.failed());
    EXPECT_TRUE(awaitingReply.resources().empty());
    // Never sent: the caller learns that the client was not ready.
    ASSERT_TRUE(awaitingRegistration.apiError());
    EXPECT_EQ(awaitingRegistration.apiError()->kind(), ApiClientError::Case::clientNotReady);
    EXPECT_EQ(socket->pendingRequestCount(), 0u);
    EXPECT_EQ(channel->disconnects(), 1);
    EXPECT_TRUE(log.has(Level::debug, "Closing socket: " + kUrl)) << log.all();
    // Stop removes the "control" handler, so the open exchange no longer keeps the socket alive.
    EXPECT_EQ(channel->handlerCount("control"), 0u) << "the pending control answer no longer holds the socket";

    // After stop, sends neither connect nor emit, even when a connection comes and a minute
    // passes. Requests fail with clientNotReady, and control callbacks are never called.
    const int connects = channel->connects();
    const auto sent = channel->emitted().size();
    Recorder afterStop;
    afterStop.subscribe(socket->send(request(3)));
    socket->send({{"action", "connect"}}, "control", [&](const std::string& a) { lateAnswers.push_back(a); });
    scheduler->advanceBy(0s);
    ASSERT_TRUE(afterStop.apiError()) << "a request on a stopped (suspended) socket reports";
    EXPECT_EQ(afterStop.apiError()->kind(), ApiClientError::Case::clientNotReady);
    channel->serverConnects();
    answerControl(R"({"action":"connect"})");
    // A server event the channel was still handing over when the socket stopped belongs to the
    // ended session: a new sign-in on another socket must not receive it.
    channel->fire("msgrest", {Json{{"id", -1}, {"pathname", "/chat/c-old"}, {"method", "post"}}});
    EXPECT_TRUE(handler->events().empty());
    scheduler->advanceBy(1min);
    EXPECT_EQ(channel->connects(), connects);
    EXPECT_EQ(channel->emitted().size(), sent);
    EXPECT_TRUE(lateAnswers.empty());
}

// A text identifier, or a request with no event, cannot go out. Each fails with couldNotEncodeJSON
// without any emit and leaves no entry.
TEST_F(KorSocketTest, RequestsThatCannotBeEmittedFailWithCouldNotEncodeJSON) {
    connectAndRegister();
    const std::shared_ptr<TestRequest> requests[] = {
        std::make_shared<TestRequest>(PipeKit::RequestIdentifier(std::string("abc")), std::string("msgrest"), envelope(1)),
        std::make_shared<TestRequest>(PipeKit::RequestIdentifier(std::int64_t(4)), std::nullopt, envelope(4)),
    };
    for (const auto& r : requests) {
        Recorder recorder;
        recorder.subscribe(socket->send(r));
        scheduler->advanceBy(0s);
        ASSERT_TRUE(recorder.apiError());
        EXPECT_EQ(recorder.apiError()->kind(), ApiClientError::Case::couldNotEncodeJSON);
    }
    EXPECT_EQ(requestsSent(), 0u);
    EXPECT_EQ(socket->pendingRequestCount(), 0u);
}

// The trace writer is swapped in for the test and restored before the assertions. Debug lines are
// on, so the log shows the request, the reply, the pushed header and the error text, but none of
// the secrets.
TEST_F(KorSocketTest, LogsAndTracesCarryNoSecrets) {
    testsupport::LowerLayerDebugOn debugLines;
    std::vector<std::string> traces;
    auto previous = platform::rx::setTraceWriter([&](const std::string& line) { traces.push_back(line); });
    CapturedLog log;
    connectAndRegister();
    Recorder recorder;
    recorder.subscribe(socket->send(request(42)));
    reply({{"id", 42}, {"body", {{"access_token", "reply-token-value"}, {"session", {{"token", "session-token-value"}}}}}});
    channel->fire("msgrest", {Json{{"id", -1}, {"headers", {{"Authorization", "Bearer pushed-secret"}}}}});
    channel->fire("error", {R"({"password":"error-password"})"});
    platform::rx::setTraceWriter(previous);

    const auto lines = log.all();
    EXPECT_NE(lines.find("Sending request "), std::string::npos);
    EXPECT_NE(lines.find("/login"), std::string::npos) << "everything but the secrets is written";
    for (const char* secret : {"secret-access-token", "hunter2", "reply-token-value", "session-token-value", "pushed-secret",
                               "error-password"})
        EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
    bool traced = false;
    for (const auto& line : traces) traced = traced || line.find("Socket request: 42") != std::string::npos;
    EXPECT_TRUE(traced);
}

// The capture destination accepts verbose records, yet a request at verbose level is sent with no
// record starting "Sending request ". A debug request does get that line (see the test above).
TEST_F(KorSocketTest, OutgoingRequestIsLoggedOnlyWhenTheLoggerTakesItsLevel) {
    CapturedLog log;
    connectAndRegister();
    Recorder verbose;
    verbose.subscribe(socket->send(request(1, Level::verbose)));
    EXPECT_EQ(requestsSent(), 1u);
    for (const auto& record : log.records()) EXPECT_NE(record.message.rfind("Sending request ", 0), 0u);
}

// A request waiting for its connection does not keep the socket alive. The later connection does
// not fail the request; only that is checked.
TEST_F(KorSocketTest, ReleasedSocketEndsWaitingRequestsAtTheNextReadinessValue) {
    Recorder recorder;
    recorder.subscribe(socket->send(request(1)));
    std::weak_ptr<KorSocket> weak = socket;
    socket.reset();
    EXPECT_TRUE(weak.expired()) << "a waiting request does not keep the socket alive";
    channel->serverConnects();
    EXPECT_FALSE(recorder.failed());
}

}  // namespace
