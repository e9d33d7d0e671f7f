// The signalling socket over a scripted connection, on virtual time.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Clients/ZimSocket.hpp"
#include "PipeKit/SocketLog.hpp"
#include "platform/json/Json.hpp"
#include "platform/log/Log.hpp"
#include "platform/rx/Trace.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"
#include "platform/websocket/WebSocketError.hpp"
#include "tests/support/LowerLayerDebug.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using PipeKit::ApiClientError;
using PipeKit::Resource;
using PipeKit::SocketConnectionEvent;
using PipeKit::ZimSocket;
using platform::rx::VirtualTimeScheduler;

class FakeConnection final : public ZimSocket::Connection {
public:
    // The listener is held weakly; open, close and text lock it and call it directly, so the tests
    // use them only while the socket they created is still alive.
    void setListener(std::weak_ptr<ZimSocket::ConnectionListener> l) override { listener = std::move(l); }
    void connect() override { ++connects; }
    // Records the close code and marks the connection down without telling the listener; only
    // close() reports a close to the socket, which is why a stop shows up here and not as a
    // connection event.
    void disconnect(std::uint16_t code) override {
        disconnects.push_back(code);
        connected = false;
    }
    void write(std::string text) override { writes.push_back(std::move(text)); }
    bool isConnected() const override { return connected; }
    // The URL carries user credentials, so the logging test can check that the password part never
    // reaches a log line.
    std::string currentURL() const override { return "wss://user:pw@signalling.test/zim"; }
    // Only records the limit and the callback; nothing answers a probe until a test calls
    // answerProbes, which lets tests check what the socket does while a check is outstanding.
    void probe(std::chrono::milliseconds limit, std::function<void(bool)> answered) override {
        probes.push_back(Probe{limit, std::move(answered)});
    }

    // The flag is set before the listener hears of it, so the socket already sees isConnected() as
    // true inside connectionOpened, for example when it writes waiting requests.
    void open() {
        connected = true;
        listener.lock()->connectionOpened();
    }
    // A null error stands for a plain close; CloseCodesMapToConnectionEvents shows it is reported
    // as disconnected rather than as an error.
    void close(std::exception_ptr error = nullptr) {
        connected = false;
        listener.lock()->connectionClosed(std::move(error));
    }
    void text(const std::string& frame) { listener.lock()->textReceived(frame); }
    // JSON frames are dumped to text and go through the same path as raw strings, so the socket
    // always parses what it receives.
    void text(const json& frame) { text(frame.dump()); }

    // Parses the frame written at that position; at() throws when fewer frames were written, which
    // fails the calling test.
    json written(std::size_t index) const { return json::parse(writes.at(index)); }

    // Answers every probe still waiting. A dead path is cut: with `closeFirst` its close is
    // reported before the probes hear of it, else after, as the WebSocket client does.
    void answerProbes(bool alive, bool closeFirst = true) {
        if (!alive && connected && closeFirst) close();
        // The waiting probes are taken out before any is answered, so a callback that starts a new
        // probe adds it to a fresh list and does not get answered in this round.
        auto waiting = std::move(probes);
        // A moved-from vector is valid but its contents are unspecified, so it is cleared to leave
        // the list surely empty.
        probes.clear();
        for (auto& probe : waiting)
            if (probe.answered) probe.answered(alive);
        // When the close was already reported first, connected is false here, so a dead path is
        // closed at most once per call.
        if (!alive && connected) close();
    }

    // One probe request as the socket made it: the time it allowed and the callback still waiting
    // for an answer.
    struct Probe {
        std::chrono::milliseconds limit;
        std::function<void(bool)> answered;
    };
    std::weak_ptr<ZimSocket::ConnectionListener> listener;
    std::vector<Probe> probes;
    int connects = 0;
    bool connected = false;
    std::vector<std::string> writes;
    std::vector<std::uint16_t> disconnects;
};

// Records every message the socket passes on instead of matching it to a pending request, so tests
// can check which frames were unsolicited.
class FakeHandler final : public PipeKit::SocketEventHandler {
public:
    // The key the tests' requests and replies use for their id.
    std::string messageIdentifier() const override { return "requestID"; }
    void handle(const json& event) override { events.push_back(event); }
    bool isResponseToRequest(const json&) const override { return false; }
    void stopListeningForEvents() override {}
    // Only an integer "error" field counts as an error code; a missing field or any other type
    // gives no code, so the reply is read for its payload instead.
    std::optional<int> error(const json& reply) const override {
        const auto it = reply.find("error");
        if (it != reply.end() && it->is_number_integer()) return it->get<int>();
        return std::nullopt;
    }

    std::vector<json> events;
};

// The body is the extra fields plus "request" and "requestID"; those two keys are set last, so
// they overwrite any extra fields of the same name.
class TestRequest final : public PipeKit::Requestable {
public:
    // The id may be text or a number; NumericRequestIdIsRefusedWithoutWriting builds one from a
    // 64-bit integer.
    TestRequest(PipeKit::RequestIdentifier id, json extra = json::object()) : id_(std::move(id)), extra_(std::move(extra)) {}

    PipeKit::RequestIdentifier requestID() const override { return id_; }
    std::optional<std::string> event() const override { return std::nullopt; }
    platform::log::Level logLevel() const override { return platform::log::Level::debug; }
    json toDictionary() const override {
        json body = extra_;
        body["request"] = "echo";
        body["requestID"] = PipeKit::requestIDText(id_);
        return body;
    }

private:
    PipeKit::RequestIdentifier id_;
    json extra_;
};

// What one subscription to a request stream received.
struct Outcome {
    std::vector<Resource> elements;
    std::exception_ptr error;
    bool completed = false;

    // A stream ends once, by completing or by failing; elements alone do not end it.
    bool ended() const { return completed || error; }
    // Gives null both when there is no error and when the error is of another type, such as the
    // serialiser's EncodingError.
    const ApiClientError* apiError() const { return platform::errorAs<ApiClientError>(error); }
};

class ZimSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Creating the socket asks the connection to connect once
        // (ConnectsWhenCreatedAndRefusesUnusableUrls checks the count of one); the connection
        // stays closed until a test calls open().
        socket = ZimSocket::create(connection, handler, scheduler);
        ASSERT_TRUE(socket);
    }

    void TearDown() override {
        // Disposing every subscription before the fixture goes away keeps callbacks that capture
        // test locals from running later.
        for (auto& d : subscriptions) d.dispose();
    }

    std::shared_ptr<Outcome> request(const std::string& id, json extra = json::object()) {
        return subscribe(socket->send(std::make_shared<TestRequest>(id, std::move(extra))));
    }

    std::shared_ptr<Outcome> subscribe(platform::rx::Observable<Resource> stream) {
        auto outcome = std::make_shared<Outcome>();
        subscriptions.push_back(stream.subscribe([outcome](const Resource& r) { outcome->elements.push_back(r); },
                                                 [outcome](std::exception_ptr e) { outcome->error = e; },
                                                 [outcome] { outcome->completed = true; }));
        return outcome;
    }

    // Advancing by zero runs only work that is already due, which is how tests flush deliveries
    // the socket puts on its scheduler.
    void run(platform::rx::Scheduler::Duration delta = 0s) { scheduler->advanceBy(delta); }

    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
    std::shared_ptr<VirtualTimeScheduler> scheduler = VirtualTimeScheduler::create();
    std::shared_ptr<ZimSocket> socket;
    std::vector<platform::rx::Disposable> subscriptions;
};

// Each of these fails to create: a string that does not parse as a URL, a scheme other than a
// WebSocket one, and an empty string.
TEST_F(ZimSocketTest, ConnectsWhenCreatedAndRefusesUnusableUrls) {
    EXPECT_EQ(connection->connects, 1);
    EXPECT_EQ(ZimSocket::create("not a url", handler), nullptr);
    EXPECT_EQ(ZimSocket::create("ftp://signalling.test/", handler), nullptr);
    EXPECT_EQ(ZimSocket::create("", handler), nullptr);
}

// Trace: no write and no timer for an hour while closed; open() writes the request at once; 5999
// ms later it is still pending, and the next millisecond fails it with timeout.
TEST_F(ZimSocketTest, RequestWaitsForTheConnectionWithoutTimeLimitThenTimesOutSixSecondsAfterWriting) {
    auto outcome = request("r1");
    run(1h);
    EXPECT_TRUE(connection->writes.empty());
    EXPECT_FALSE(outcome->ended());

    connection->open();
    ASSERT_EQ(connection->writes.size(), 1u);
    EXPECT_EQ(connection->written(0)["requestID"], "r1");
    EXPECT_EQ(connection->written(0)["request"], "echo");

    run(5999ms);
    EXPECT_FALSE(outcome->ended());
    run(1ms);
    ASSERT_TRUE(outcome->apiError());
    EXPECT_EQ(outcome->apiError()->kind(), ApiClientError::Case::timeout);
    EXPECT_TRUE(outcome->elements.empty());
}

// A request that goes unanswered may be the first sign of a path that died without a close: the
// connection is checked at once, and cut when the check goes unanswered too, so that the socket
// reconnects without waiting out the idle time.
TEST_F(ZimSocketTest, ATimedOutRequestChecksTheConnectionAndADeadOneIsCutAndReconnected) {
    std::vector<SocketConnectionEvent> events;
    subscriptions.push_back(socket->socketConnectionEventChannel().subscribe(
        [&](const SocketConnectionEvent& event) { events.push_back(event); }));
    // The open gives the connected event this test checks below; the cut later gives the
    // disconnected one.
    connection->open();
    auto answered = request("r1");
    run(5999ms);
    EXPECT_TRUE(connection->probes.empty()) << "no check before the time-out";
    run(1ms);
    ASSERT_TRUE(answered->apiError());
    ASSERT_EQ(connection->probes.size(), 1u);
    // The check allows the server 5000 ms to answer, against 6000 ms for a request.
    EXPECT_EQ(connection->probes[0].limit, 5000ms);

    // The server answers the check: the connection stays.
    connection->answerProbes(true);
    EXPECT_TRUE(connection->connected);
    auto unanswered = request("r2");
    run(6s);
    // The first probe was answered and removed, so the single probe here is the one started by
    // r2's time-out.
    ASSERT_EQ(connection->probes.size(), 1u);
    connection->answerProbes(false);
    EXPECT_EQ(events, (std::vector<SocketConnectionEvent>{SocketConnectionEvent::connected(),
                                                          SocketConnectionEvent::disconnected()}));
    const int connectsBefore = connection->connects;
    // Six seconds after the cut the reconnect loop makes its first attempt, as it does after any
    // other close.
    run(6s);
    EXPECT_EQ(connection->connects, connectsBefore + 1) << "a cut connection is reconnected as after any close";
}

TEST_F(ZimSocketTest, ProbeAnswersWhatTheConnectionShowsAndFalseOnceStopped) {
    std::vector<bool> answers;
    const auto record = [&](bool alive) { answers.push_back(alive); };
    connection->open();
    // Each probe() subscription starts its own check on the open connection, so two subscriptions
    // give two outstanding probes.
    subscriptions.push_back(socket->probe().subscribe(record));
    subscriptions.push_back(socket->probe().subscribe(record));
    ASSERT_EQ(connection->probes.size(), 2u);
    EXPECT_TRUE(answers.empty()) << "nothing is known before the server answers";
    connection->answerProbes(true);
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));

    // The connection answers "dead" before it reports the close it makes: the socket's answer
    // waits for the close, so that whoever hears it finds the socket disconnected.
    std::vector<SocketConnectionEvent> events;
    subscriptions.push_back(socket->socketConnectionEventChannel().subscribe(
        [&](const SocketConnectionEvent& event) { events.push_back(event); }));
    subscriptions.push_back(socket->probe().subscribe([&](bool alive) {
        EXPECT_EQ(events, std::vector<SocketConnectionEvent>{SocketConnectionEvent::disconnected()});
        answers.push_back(alive);
    }));
    // With closeFirst false the probe callback hears "dead" before close() runs, the order the
    // nearby comment describes.
    connection->answerProbes(false, false);
    EXPECT_EQ(answers, (std::vector<bool>{true, true, false}));

    // After stop, probe() answers false at once and sends nothing to the connection.
    socket->stop();
    subscriptions.push_back(socket->probe().subscribe(record));
    EXPECT_EQ(answers, (std::vector<bool>{true, true, false, false}));
    EXPECT_TRUE(connection->probes.empty()) << "a stopped socket's connection is not checked";
    // Nor does a request that a stop ended start a check.
    auto ended = request("r3");
    // A request made after stop completes at once, so there is no time-out that could start a
    // check even a minute later.
    run(1min);
    EXPECT_TRUE(connection->probes.empty());
}

// A probe time-out of zero (or less) turns the checks off, as an idle time of zero turns off the
// idle check: a limit of zero would leave the server no time to answer, and every request time-out
// would cut a live connection.
class ZimSocketWithoutProbesTest : public ZimSocketTest, public ::testing::WithParamInterface<std::chrono::milliseconds> {
protected:
    // Replaces the fixture's SetUp rather than calling it, so the socket is created once, with
    // probeTimeout taken from the test parameter.
    void SetUp() override {
        ZimSocket::Timing timing;
        timing.probeTimeout = GetParam();
        socket = ZimSocket::create(connection, handler, scheduler, timing);
        ASSERT_TRUE(socket);
    }
};

TEST_P(ZimSocketWithoutProbesTest, NeitherATimeOutNorProbeChecksTheConnection) {
    std::vector<SocketConnectionEvent> events;
    subscriptions.push_back(socket->socketConnectionEventChannel().subscribe(
        [&](const SocketConnectionEvent& event) { events.push_back(event); }));
    connection->open();
    auto unanswered = request("r1");
    // The request still fails at six seconds; only the connection check after the time-out is
    // turned off.
    run(6s);
    ASSERT_TRUE(unanswered->apiError());
    EXPECT_EQ(unanswered->apiError()->kind(), ApiClientError::Case::timeout);
    EXPECT_TRUE(connection->probes.empty());
    EXPECT_TRUE(connection->connected);
    EXPECT_EQ(events, std::vector<SocketConnectionEvent>{SocketConnectionEvent::connected()});

    // With no way to check, the open connection is all there is to go by.
    std::vector<bool> answers;
    subscriptions.push_back(socket->probe().subscribe([&](bool alive) { answers.push_back(alive); }));
    connection->close();
    subscriptions.push_back(socket->probe().subscribe([&](bool alive) { answers.push_back(alive); }));
    // The first answer comes while the connection is open and the second after it closed: true,
    // then false, with no probe sent either time.
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
    EXPECT_TRUE(connection->probes.empty());
}

// Runs the suite with a zero limit and a negative one, named Zero and Negative so each case reads
// plainly in the test output.
INSTANTIATE_TEST_SUITE_P(Limits, ZimSocketWithoutProbesTest, ::testing::Values(0ms, -1s),
                         [](const auto& info) { return info.param == 0ms ? std::string("Zero") : std::string("Negative"); });

TEST_F(ZimSocketTest, RequestIsColdAndWrittenOncePerSubscription) {
    connection->open();
    // Nothing is written when send() returns; every subscription writes the request again, so two
    // subscriptions give two writes.
    auto stream = socket->send(std::make_shared<TestRequest>(std::string("r1")));
    EXPECT_TRUE(connection->writes.empty());
    subscribe(stream);
    subscribe(stream);
    EXPECT_EQ(connection->writes.size(), 2u);
}

TEST_F(ZimSocketTest, ReplyIsDeliveredOnTheSocketSchedulerAsOneResource) {
    connection->open();
    auto outcome = request("r1");
    // The reply matches r1, so it completes that request's stream and nothing goes to the event
    // handler.
    connection->text(json{{"answer", "echo"}, {"requestID", "r1"}, {"payload", {{"room", "42"}}}});
    EXPECT_FALSE(outcome->ended()) << "nothing may arrive before the socket's scheduler runs";
    run();
    ASSERT_EQ(outcome->elements.size(), 1u);
    EXPECT_TRUE(outcome->completed);
    EXPECT_EQ(outcome->elements[0].requestID, "r1");
    // The resource's data holds the payload serialised on its own, not the whole reply.
    EXPECT_EQ(platform::json::parse(outcome->elements[0].data), (json{{"room", "42"}}));
    EXPECT_TRUE(handler->events.empty());
}

TEST_F(ZimSocketTest, ReplyPayloadShapes) {
    struct Case {
        const char* name;
        json reply;  // without "requestID"
        std::optional<json> data;  // expected data, or nothing when the serialiser's error is expected
    };
    // A missing payload gives an empty object, and object and array payloads pass through
    // unchanged; a text, number, boolean or null payload fails with the serialiser's EncodingError
    // and no element.
    const Case cases[] = {
        {"no payload", {{"answer", "echo"}}, json::object()},
        {"object", {{"payload", {{"a", 1}}}}, json{{"a", 1}}},
        {"array", {{"payload", json::array({1, 2})}}, json::array({1, 2})},
        {"text", {{"payload", "x"}}, std::nullopt},
        {"number", {{"payload", 3}}, std::nullopt},
        {"boolean", {{"payload", true}}, std::nullopt},
        {"null", {{"payload", nullptr}}, std::nullopt},
    };
    connection->open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = request(c.name);
        // Each case uses its name as the request id, so every reply answers only its own request.
        auto reply = c.reply;
        reply["requestID"] = c.name;
        connection->text(reply);
        run();
        ASSERT_TRUE(outcome->ended());
        if (c.data) {
            ASSERT_EQ(outcome->elements.size(), 1u);
            EXPECT_EQ(platform::json::parse(outcome->elements[0].data), *c.data);
        } else {
            EXPECT_TRUE(outcome->elements.empty());
            EXPECT_TRUE(platform::errorAs<platform::json::EncodingError>(outcome->error));
        }
    }
    EXPECT_TRUE(handler->events.empty());
}

TEST_F(ZimSocketTest, ReplyWithErrorCodeFailsWithBadStatusWithoutReadingThePayload) {
    connection->open();
    auto outcome = request("r1");
    // The error code is checked first: the text payload, which on its own would fail with
    // EncodingError, is never read, and the stream fails with badStatus carrying 403.
    connection->text(json{{"answer", "echo"}, {"requestID", "r1"}, {"error", 403}, {"payload", "not an object"}});
    run();
    ASSERT_TRUE(outcome->apiError());
    EXPECT_EQ(outcome->apiError()->kind(), ApiClientError::Case::badStatus);
    EXPECT_EQ(outcome->apiError()->status(), 403);
}

TEST_F(ZimSocketTest, MessagesThatAnswerNoPendingRequestGoToTheEventHandler) {
    connection->open();
    // Frames that answer no pending request are passed on: the unknown id and the numeric id
    // unchanged, and frames that are not a JSON object as empty objects.
    connection->text(json{{"request", "invite"}, {"requestID", "server-1"}});  // unknown id
    connection->text(json{{"answer", "echo"}, {"requestID", 7}});              // id not text
    connection->text(std::string("this is not JSON"));
    connection->text(std::string("[1,2,3]"));
    connection->text(std::string("\"text\""));
    connection->text(std::string("{\"broken\":"));
    connection->text(std::string("{\"bad\":\"\xff\xfe\"}"));  // not UTF-8: dropped
    connection->listener.lock()->binaryReceived(platform::Data{0xde, 0xad});

    // Eight inputs give six events: the first two unchanged, then four empty objects; the frame
    // that is not UTF-8 is dropped.
    ASSERT_EQ(handler->events.size(), 6u);
    EXPECT_EQ(handler->events[0]["requestID"], "server-1");
    EXPECT_EQ(handler->events[1]["requestID"], 7);
    for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(handler->events[i], json::object()) << i;
}

// Copying, writing and masking a message recurse once per level: one nested 100,000 deep would
// overflow the stack. It is dropped (and logged) before it is parsed; the connection carries on.
TEST_F(ZimSocketTest, MessageNestedTooDeeplyIsDroppedAndTheNextOneArrives) {
    connection->open();
    auto pending = request("deep-1");
    // Builds a payload 100,000 objects deep: 100,000 openings, the value 1, 100,000 closings and
    // one more brace for the outer object.
    std::string deep = R"({"requestID":"deep-1","payload":)";
    for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
    deep += "1" + std::string(100000, '}') + "}";
    connection->text(deep);
    // A normal reply with the same id right after, which must still complete the request.
    connection->text(std::string(R"({"requestID":"deep-1","answer":"ok","payload":{"depth":1}})"));
    run();
    EXPECT_TRUE(handler->events.empty()) << "neither an event nor an empty message";
    ASSERT_EQ(pending->elements.size(), 1u) << "the deep message answered nothing";
}

TEST_F(ZimSocketTest, LateReplyAfterTheTimeOutReachesTheEventHandlerOnly) {
    connection->open();
    auto outcome = request("r1");
    // The time-out removes the pending request, so the reply that follows it counts as
    // unsolicited.
    run(6s);
    ASSERT_TRUE(outcome->apiError());
    connection->text(json{{"answer", "echo"}, {"requestID", "r1"}, {"payload", json::object()}});
    run();
    EXPECT_TRUE(outcome->elements.empty());
    ASSERT_EQ(handler->events.size(), 1u);
    EXPECT_EQ(handler->events[0]["requestID"], "r1");
}

TEST_F(ZimSocketTest, SecondReplyBeforeDisposalChangesNothing) {
    connection->open();
    auto outcome = request("r1");
    connection->text(json{{"requestID", "r1"}, {"payload", {{"n", 1}}}});
    // The first reply completes the stream; the second cannot add an element to it.
    connection->text(json{{"requestID", "r1"}, {"payload", {{"n", 2}}}});
    run();
    ASSERT_EQ(outcome->elements.size(), 1u);
    EXPECT_EQ(platform::json::parse(outcome->elements[0].data)["n"], 1);
    EXPECT_TRUE(outcome->completed);
}

TEST_F(ZimSocketTest, DisposingTheSubscriptionLeavesNothingBehind) {
    connection->open();
    auto outcome = request("r1");
    // Disposing cancels the time-out timer and removes the pending entry, so a later reply with
    // that id goes to the event handler.
    subscriptions.back().dispose();
    run(1min);
    EXPECT_FALSE(outcome->ended());
    EXPECT_EQ(scheduler->pendingCount(), 0u);
    connection->text(json{{"requestID", "r1"}, {"payload", json::object()}});
    EXPECT_EQ(handler->events.size(), 1u);

    // Never connected: disposing the wait leaves nothing either.
    auto waiting = ZimSocket::create(std::make_shared<FakeConnection>(), handler, scheduler);
    auto stream = waiting->send(std::make_shared<TestRequest>(std::string("w")));
    stream.subscribe().dispose();
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

TEST_F(ZimSocketTest, NumericRequestIdIsRefusedWithoutWriting) {
    connection->open();
    // The id is an integer, which the socket refuses as a request id: the stream fails with
    // couldNotEncodeJSON before anything is written.
    auto outcome = subscribe(socket->send(std::make_shared<TestRequest>(std::int64_t{12})));
    run();
    ASSERT_TRUE(outcome->apiError());
    EXPECT_EQ(outcome->apiError()->kind(), ApiClientError::Case::couldNotEncodeJSON);
    EXPECT_TRUE(connection->writes.empty());
}

TEST_F(ZimSocketTest, UnrenderableRequestFailsWithCouldNotEncodeJSON) {
    connection->open();
    // The extra field holds a byte string that cannot be rendered as JSON text, so rendering the
    // request fails and nothing is written.
    auto outcome = request("r1", json{{"bad", std::string("\xff")}});
    run();
    ASSERT_TRUE(outcome->apiError());
    EXPECT_EQ(outcome->apiError()->kind(), ApiClientError::Case::couldNotEncodeJSON);
    EXPECT_TRUE(connection->writes.empty());
}

TEST_F(ZimSocketTest, RequestIsWrittenAgainWhenTheConnectionReopensAndTheFirstResultWins) {
    connection->open();
    auto outcome = request("r1");
    run(2s);
    // Closing and reopening the connection writes the pending request again with the same id; one
    // reply then completes it with a single element.
    connection->close();
    connection->open();
    ASSERT_EQ(connection->writes.size(), 2u);
    EXPECT_EQ(connection->written(1)["requestID"], "r1");
    connection->text(json{{"requestID", "r1"}, {"payload", json::object()}});
    run();
    EXPECT_EQ(outcome->elements.size(), 1u);
    EXPECT_TRUE(outcome->completed);
}

TEST_F(ZimSocketTest, EarlierAttemptsTimeOutStillCountsFromItsOwnWriting) {
    connection->open();
    auto outcome = request("r1");
    // Trace: written at 0 s, written again at 4 s after the reopen, and failed at 6 s, six seconds
    // after the first write and two after the second.
    run(4s);
    connection->close();
    connection->open();
    run(2s);
    ASSERT_TRUE(outcome->apiError());
    EXPECT_EQ(outcome->apiError()->kind(), ApiClientError::Case::timeout);
}

TEST_F(ZimSocketTest, TwoPendingRequestsWithOneIdTheLaterKeepsItsReplyAndTimeOut) {
    connection->open();
    auto first = request("same");
    run(3s);
    // The second request with the same id replaces the first one's entry; at 6 s the first times
    // out and its clean-up must leave the second one's entry in place.
    auto second = request("same");
    run(3s);  // the first times out; its clean-up must not take the second one's entry
    ASSERT_TRUE(first->apiError());
    EXPECT_FALSE(second->ended());
    // At 6 s this reply belongs to the second request, which waits until 9 s before timing out.
    connection->text(json{{"requestID", "same"}, {"payload", {{"for", "second"}}}});
    run();
    ASSERT_EQ(second->elements.size(), 1u);
    EXPECT_TRUE(handler->events.empty());

    auto third = request("other");
    auto fourth = request("other");
    // Both requests with the id "other" were written at once, and both fail after six seconds.
    run(6s);
    EXPECT_TRUE(third->apiError());
    EXPECT_TRUE(fourth->apiError()) << "a replaced request still ends by its time-out";
}

TEST_F(ZimSocketTest, CloseCodesMapToConnectionEvents) {
    using platform::websocket::ConnectionError;
    using platform::websocket::WebSocketError;
    std::vector<SocketConnectionEvent> events;
    subscriptions.push_back(
        socket->socketConnectionEventChannel().subscribe([&](const SocketConnectionEvent& e) { events.push_back(e); }));

    struct Case {
        const char* name;
        std::exception_ptr error;
        SocketConnectionEvent::Case expected;
    };
    // A plain close, close code 1000 and an unreachable server are reported as disconnected. Code
    // 1001, the application code 4000 and a refused upgrade are reported as an error carrying the
    // same exception.
    const Case cases[] = {
        {"no error", nullptr, SocketConnectionEvent::Case::disconnected},
        {"normal close", std::make_exception_ptr(WebSocketError(WebSocketError::Kind::closed, "bye", 1000)),
         SocketConnectionEvent::Case::disconnected},
        {"going away", std::make_exception_ptr(WebSocketError(WebSocketError::Kind::closed, "away", 1001)),
         SocketConnectionEvent::Case::error},
        {"application code", std::make_exception_ptr(WebSocketError(WebSocketError::Kind::closed, "", 4000)),
         SocketConnectionEvent::Case::error},
        {"refused upgrade", std::make_exception_ptr(WebSocketError(WebSocketError::Kind::upgradeFailed, "", 403)),
         SocketConnectionEvent::Case::error},
        {"unreachable", std::make_exception_ptr(ConnectionError(ConnectionError::Kind::unreachable, "refused", 111)),
         SocketConnectionEvent::Case::disconnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        // Each case opens the connection again first, so it gives exactly two events: connected,
        // then the event this case expects.
        connection->open();
        connection->close(c.error);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind(), SocketConnectionEvent::Case::connected);
        EXPECT_EQ(events[1].kind(), c.expected);
        if (c.expected == SocketConnectionEvent::Case::error) {
            EXPECT_EQ(events[1].errorValue(), c.error);
        }
    }
}

TEST_F(ZimSocketTest, ConnectionEventsAreHotAndCompleteAtStop) {
    connection->open();
    std::vector<SocketConnectionEvent> events;
    bool completed = false;
    subscriptions.push_back(socket->socketConnectionEventChannel().subscribe(
        [&](const SocketConnectionEvent& e) { events.push_back(e); }, {}, [&] { completed = true; }));
    // The channel is hot: a subscriber does not receive the connected event that happened before
    // it subscribed.
    EXPECT_TRUE(events.empty());
    socket->stop();
    EXPECT_TRUE(completed);
}

TEST_F(ZimSocketTest, ConnectionStatesBeginWithTheLatestChange) {
    std::vector<SocketConnectionEvent> before;
    subscriptions.push_back(
        socket->connectionStates().subscribe([&](const SocketConnectionEvent& e) { before.push_back(e); }));
    ASSERT_EQ(before.size(), 1u);
    // A subscriber first gets the latest state, which before any open is disconnected, and then
    // every later change.
    EXPECT_TRUE(before[0] == SocketConnectionEvent::disconnected());

    connection->open();
    std::vector<SocketConnectionEvent> after;
    bool completed = false;
    subscriptions.push_back(socket->connectionStates().subscribe(
        [&](const SocketConnectionEvent& e) { after.push_back(e); }, {}, [&] { completed = true; }));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after[0] == SocketConnectionEvent::connected());
    connection->close();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(after[1] == SocketConnectionEvent::disconnected());
    socket->stop();
    EXPECT_TRUE(completed);
}

TEST_F(ZimSocketTest, ReconnectLoopAsksSixSecondsAfterTheCloseThenEveryThreeUntilOpen) {
    connection->open();
    connection->close();
    const int before = connection->connects;
    // Trace: the close is at 0 s, the first attempt at 6 s and the second at 9 s. The failed
    // attempt's close does not start a second loop, so the third attempt is at 12 s, and after the
    // open there are no more attempts and no timers.
    run(5999ms);
    EXPECT_EQ(connection->connects, before);
    run(1ms);
    EXPECT_EQ(connection->connects, before + 1);
    run(3s);
    EXPECT_EQ(connection->connects, before + 2);
    // The failed attempt reports its close: still one loop, so one connect request per tick.
    connection->close(std::make_exception_ptr(
        platform::websocket::ConnectionError(platform::websocket::ConnectionError::Kind::unreachable, "refused")));
    run(3s);
    EXPECT_EQ(connection->connects, before + 3);
    connection->open();
    run(1min);
    EXPECT_EQ(connection->connects, before + 3);
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

TEST_F(ZimSocketTest, LoopEndsAtATickThatFindsTheConnectionOpen) {
    connection->open();
    connection->close();
    const int before = connection->connects;
    // Sets the flag without telling the listener, so only the loop's own check at its tick can
    // find the connection open.
    connection->connected = true;  // opened without the socket having heard of it yet
    run(6s);
    EXPECT_EQ(connection->connects, before);
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

TEST_F(ZimSocketTest, ANewCloseAfterReopeningStartsAFreshSixSecondWait) {
    connection->open();
    connection->close();
    // The first loop makes one attempt at 6 s and ends at the open; the close 1 s later starts a
    // new six-second wait counted from that close.
    run(6s);
    connection->open();
    run(1s);
    connection->close();
    const int before = connection->connects;
    run(5s);
    EXPECT_EQ(connection->connects, before);
    run(1s);
    EXPECT_EQ(connection->connects, before + 1);
}

TEST_F(ZimSocketTest, StopEndsTheLoopAndACloseAfterStopStartsNone) {
    connection->open();
    connection->close();
    // Stop ends the loop that this close started, and a close after stop starts no loop at all.
    socket->stop();
    const int before = connection->connects;
    run(1min);
    EXPECT_EQ(connection->connects, before);

    connection->close();
    run(1min);
    EXPECT_EQ(connection->connects, before);
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

TEST_F(ZimSocketTest, ReleasingTheSocketEndsItsLoop) {
    connection->open();
    connection->close();
    // Releasing the socket ends the loop, so connects stays at the one made when the socket was
    // created.
    socket.reset();
    run(1min);
    EXPECT_EQ(connection->connects, 1);
}

TEST_F(ZimSocketTest, StopCompletesPendingAndWaitingRequestsWithoutAnElement) {
    connection->open();
    auto pending = request("p");
    // The pending request was written before the close; the waiting one is made while closed, so
    // it was never written.
    connection->close();
    auto waiting = request("w");
    socket->stop();
    // Stop closes the connection with code 1000. The unwritten request completes at once, while
    // the written one completes without an element or error once the scheduler runs.
    EXPECT_EQ(connection->disconnects, (std::vector<std::uint16_t>{1000}));
    EXPECT_TRUE(waiting->completed);
    run();
    EXPECT_TRUE(pending->completed);
    EXPECT_FALSE(pending->error);
    EXPECT_TRUE(pending->elements.empty());

    // A later request completes at once without writing; a second stop changes nothing else.
    const auto writes = connection->writes.size();
    auto later = request("l");
    EXPECT_TRUE(later->completed);
    EXPECT_EQ(connection->writes.size(), writes);
    socket->stop();
    // A second stop calls disconnect again, giving two recorded codes, and still makes no request
    // fail, even after a minute.
    EXPECT_EQ(connection->disconnects.size(), 2u);
    run(1min);
    EXPECT_FALSE(pending->error);
}

TEST_F(ZimSocketTest, AnswersAreWrittenAtOnceAlsoAfterStop) {
    struct Answer final : PipeKit::Response {
        explicit Answer(json v) : value(std::move(v)) {}
        json toJSON() const override { return value; }
        json value;
    };
    // An answer is written as soon as it is sent, with no stream and no time-out, and it is still
    // written after stop.
    socket->send(Answer(json{{"answer", "ping"}, {"requestID", "s1"}}));
    ASSERT_EQ(connection->writes.size(), 1u);
    EXPECT_EQ(connection->written(0)["answer"], "ping");

    socket->stop();
    socket->send(Answer(json{{"cancel", "invite"}}));
    EXPECT_EQ(connection->writes.size(), 2u);

    // The answer holds a byte string that cannot be rendered as JSON text, so it is not written
    // and the count stays at two.
    socket->send(Answer(json{{"bad", std::string("\xff")}}));
    EXPECT_EQ(connection->writes.size(), 2u) << "an answer that cannot be rendered is not sent";
}

TEST_F(ZimSocketTest, ControlActionsAreNotSupported) {
    bool called = false;
    // The control action is never written, and its callback does not run even when a matching
    // message arrives.
    socket->send(ZimSocket::ControlAction{{"action", "connect"}}, "control", [&](const std::string&) { called = true; });
    connection->open();
    connection->text(json{{"action", "connect"}});
    run(1min);
    EXPECT_FALSE(called);
    EXPECT_TRUE(connection->writes.empty());
}

TEST(ZimSocketLogging, SecretsNeverReachLogLinesOrTraces) {
    testsupport::LowerLayerDebugOn debugLines;
    auto capture = std::make_shared<platform::log::CapturingDestination>("zim.capture");
    capture->outputLevel = platform::log::Level::verbose;
    // The shared log's level is saved and set to verbose, so every line the socket writes reaches
    // the capture.
    auto& log = PipeKit::SocketLog::sharedInstance();
    const auto level = log.level();
    log.setLevel(platform::log::Level::verbose);
    log.add(capture);
    std::vector<std::string> traces;
    std::mutex traceMutex;
    // The writer locks before appending, so trace lines written at the same time do not both
    // change the vector at once.
    auto previous = platform::rx::setTraceWriter([&](const std::string& line) {
        std::lock_guard lock(traceMutex);
        traces.push_back(line);
    });

    auto connection = std::make_shared<FakeConnection>();
    auto handler = std::make_shared<FakeHandler>();
    auto scheduler = VirtualTimeScheduler::create();
    auto socket = ZimSocket::create(connection, handler, scheduler);
    connection->open();
    // The request carries a token, and so do the reply, the unsolicited message, the binary frame
    // and the answer; each contains the fragment "S3C" that the checks look for.
    auto sub = socket->send(std::make_shared<TestRequest>(std::string("login-1"), json{{"token", "S3CRET-TOKEN"}}))
                   .subscribe();
    connection->text(json{{"requestID", "login-1"}, {"payload", {{"token", "S3CRET-REPLY"}}}});
    connection->text(json{{"request", "room"}, {"iceServers", {{{"credential", "S3CRET-ICE"}}}}});
    connection->listener.lock()->binaryReceived(platform::Data{'t', 'o', 'k', 'e', 'n', '=', 'S', '3', 'C'});
    struct Answer final : PipeKit::Response {
        json toJSON() const override { return {{"answer", "login"}, {"token", "S3CRET-ANSWER"}}; }
    };
    socket->send(Answer());
    scheduler->advanceBy(0s);
    socket->stop();
    sub.dispose();

    // The trace writer, destination and level are put back before the checks, so the shared log is
    // restored whatever the checks find.
    platform::rx::setTraceWriter(previous);
    log.remove("zim.capture");
    log.setLevel(level);

    const auto lines = capture->lines();
    EXPECT_FALSE(lines.empty());
    bool sawRequest = false;
    for (const auto& line : lines) {
        // No line may hold any part of a token or the URL's password, while a "Sending request "
        // line must show that requests were still logged.
        EXPECT_EQ(line.find("S3C"), std::string::npos) << line;
        EXPECT_EQ(line.find(":pw@"), std::string::npos) << line;
        sawRequest = sawRequest || line.find("Sending request ") != std::string::npos;
    }
    EXPECT_TRUE(sawRequest);
    bool sawTrace = false;
    for (const auto& line : traces) {
        EXPECT_EQ(line.find("S3C"), std::string::npos) << line;
        // The trace must still name the request by its id, login-1, while holding no token.
        sawTrace = sawTrace || line.find("Socket request: login-1") != std::string::npos;
    }
    EXPECT_TRUE(sawTrace);
}

}  // namespace
