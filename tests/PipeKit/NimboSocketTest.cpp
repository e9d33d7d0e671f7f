// The media-server socket against a fake Socket.IO channel, on virtual time.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PipeKit/Clients/NimboSocket.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"
#include "tests/PipeKit/KorNimboFakes.hpp"

namespace {

using namespace pipekit_test;
using namespace std::chrono_literals;
using PipeKit::ApiClientError;
using PipeKit::NimboSocket;
using PipeKit::SocketConnectionEvent;
using platform::log::Level;

// Used both to create the socket and to check the text of the closing log line.
const std::string kMediaUrl = "https://media.example.test/janus";

// Login credentials sit in the payload on purpose: LogsCarryNoSecrets checks that none of them
// ever appears in the log.
Json envelope(const std::string& id) {
    return Json{{"request", "login"}, {"id", id}, {"payload", {{"username", "ann"}, {"token", "media-secret-token"}}}};
}

std::shared_ptr<TestRequest> request(const std::string& id) {
    return std::make_shared<TestRequest>(PipeKit::RequestIdentifier(id), std::string("message"), envelope(id));
}

class NimboSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Injects the fake channel and the virtual scheduler, so connection state and time-outs
        // move only when the test moves them.
        socket = NimboSocket::create(kMediaUrl, channel, handler, scheduler);
        ASSERT_TRUE(socket);
    }
    void TearDown() override {
        // Stopping ends whatever the test left pending before the fixture goes away.
        if (socket) socket->stop();
    }

    // advanceBy(0s) runs the work the event queued at the current virtual time, so replies reach
    // recorders and the handler before the next check.
    void deliver(const std::string& event, Items items) {
        channel->fire(event, items);
        scheduler->advanceBy(0s);
    }

    // Each written request is one emit on "message", so this counts requests sent.
    std::size_t requestsSent() const { return channel->emitted("message").size(); }

    std::shared_ptr<platform::rx::VirtualTimeScheduler> scheduler = platform::rx::VirtualTimeScheduler::create();
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
    std::shared_ptr<RecordingEventHandler> handler = std::make_shared<RecordingEventHandler>();
    std::shared_ptr<NimboSocket> socket;
};

// Empty text, text that is no URL, and a bare host without a scheme all make create return null.
TEST(NimboSocketCreate, RefusesUnusableUrls) {
    for (const std::string url : {"", "not a url", "media.example.test"}) {
        EXPECT_FALSE(NimboSocket::create(url, std::make_shared<FakeChannel>(), std::make_shared<RecordingEventHandler>())) << url;
    }
}

TEST_F(NimboSocketTest, ConnectsWithTheFirstRequestCallAndAgainWhileNotConnected) {
    EXPECT_EQ(channel->connects(), 0) << "creating opens no connection";
    // The stream is never subscribed: the connect happens in send() itself.
    auto first = socket->send(request("a"));
    EXPECT_EQ(channel->connects(), 1) << "at the call, before any subscription";
    EXPECT_EQ(requestsSent(), 0u);
    socket->send(request("b"));
    EXPECT_EQ(channel->connects(), 2) << "again while the connection is being made";
    channel->serverConnects();
    // Once connected, a new request asks for no further connection.
    socket->send(request("c"));
    EXPECT_EQ(channel->connects(), 2);
}

TEST_F(NimboSocketTest, RequestIsEmittedOnConnectionAndTimesOutFromTheSubscription) {
    Recorder recorder;
    recorder.subscribe(socket->send(request("r1")));
    // 10 s pass with no connection, and nothing has been written yet.
    scheduler->advanceBy(10s);
    EXPECT_EQ(requestsSent(), 0u);
    EXPECT_FALSE(recorder.ended());
    channel->serverConnects();
    ASSERT_EQ(requestsSent(), 1u);
    const Items expected{envelope("r1")};
    EXPECT_EQ(channel->emitted("message")[0].items, expected);
    // The wait for the connection counts: the server being down must not hold a request for ever.
    scheduler->advanceBy(5s - 1ms);
    EXPECT_FALSE(recorder.ended());
    scheduler->advanceBy(1ms);
    ASSERT_TRUE(recorder.apiError());
    EXPECT_EQ(recorder.apiError()->kind(), ApiClientError::Case::timeout);
    EXPECT_EQ(socket->pendingRequestCount(), 0u);
    // Timing out removes the request and its id-named event handler together.
    EXPECT_EQ(channel->handlerCount("r1"), 0u);

    // A reply after the time-out is an event now.
    deliver("message", {Json{{"id", "r1"}, {"payload", Json::object()}}});
    ASSERT_EQ(handler->events().size(), 1u);
    EXPECT_EQ(handler->events()[0]["incomingEvent"], "message");
    // Only the time-out ended the stream; the late reply added no second terminal event.
    EXPECT_EQ(recorder.terminals(), 1);
}

TEST_F(NimboSocketTest, RepliesOnEveryMediaEventAndOnTheIdEventAreCorrelated) {
    channel->serverConnects();
    // For "<id>", the reply is fired on the event named by the request id itself; every other
    // entry uses the named media event.
    for (const std::string event : {"message", "feed", "webrtc", "destroyed", "<id>"}) {
        const std::string id = "req-" + event;
        Recorder recorder;
        recorder.subscribe(socket->send(request(id)));
        deliver(event == "<id>" ? id : event, {Json{{"id", id}, {"payload", {{"on", event}}}}});
        ASSERT_EQ(recorder.resources().size(), 1u) << event;
        EXPECT_EQ(recorder.resources()[0].requestID, id);
        // The resource data is the payload serialised with two-space indentation, the same text
        // Json::dump(2) gives.
        EXPECT_EQ(text(recorder.resources()[0].data), (Json{{"on", event}}.dump(2)));
        EXPECT_TRUE(recorder.completed());
        EXPECT_EQ(channel->handlerCount(id), 0u) << "the id event's handler goes with the request";
    }
    // Every reply was taken by its request, so none reached the event handler.
    EXPECT_TRUE(handler->events().empty());
    EXPECT_EQ(socket->pendingRequestCount(), 0u);
}

TEST_F(NimboSocketTest, PayloadsBecomeResourceData) {
    struct Case {
        const char* name;
        Json reply;
        std::string data;
    };
    // Object and array payloads are serialised; a missing payload gives the serialised empty
    // object; a text or number payload still yields a resource, but with empty data.
    const Case cases[] = {
        {"object", {{"payload", {{"a", 1}}}}, Json{{"a", 1}}.dump(2)},
        {"array", {{"payload", Json::array({1, 2})}}, Json::array({1, 2}).dump(2)},
        {"no payload", Json::object(), Json::object().dump(2)},
        {"text payload", {{"payload", "text"}}, ""},
        {"number payload", {{"payload", 3}}, ""},
    };
    channel->serverConnects();
    int n = 0;
    for (const auto& c : cases) {
        // A distinct id for each case, so no reply can match an earlier case's request.
        const auto id = "p" + std::to_string(n++);
        Recorder recorder;
        recorder.subscribe(socket->send(request(id)));
        auto message = c.reply;
        message["id"] = id;
        deliver("message", {message});
        ASSERT_EQ(recorder.resources().size(), 1u) << c.name;
        EXPECT_EQ(text(recorder.resources()[0].data), c.data) << c.name;
    }
}

TEST_F(NimboSocketTest, ErrorCodeFailsWithBadStatus) {
    channel->serverConnects();
    Recorder recorder;
    recorder.subscribe(socket->send(request("e1")));
    // A code inside the payload turns the reply into a failure instead of a resource.
    deliver("message", {Json{{"id", "e1"}, {"payload", {{"code", 404}}}}});
    ASSERT_TRUE(recorder.apiError());
    EXPECT_EQ(recorder.apiError()->kind(), ApiClientError::Case::badStatus);
    EXPECT_EQ(recorder.apiError()->status(), 404);
    EXPECT_TRUE(recorder.resources().empty());
}

TEST_F(NimboSocketTest, MessagesThatAnswerNoRequestReachTheHandlerTagged) {
    struct Case {
        const char* name;
        std::string event;
        Items items;
        Json expected;
    };
    // An object gets an incomingEvent tag naming its event unless it has one already; no items, or
    // a first item that is not an object, leaves only the tag.
    const Case cases[] = {
        {"feed without id", "feed", {Json{{"publishers", Json::array()}}}, {{"publishers", Json::array()}, {"incomingEvent", "feed"}}},
        {"own incomingEvent wins", "webrtc", {Json{{"incomingEvent", "mine"}}}, {{"incomingEvent", "mine"}}},
        {"numeric id", "message", {Json{{"id", 5}}}, {{"id", 5}, {"incomingEvent", "message"}}},
        {"unknown id", "destroyed", {Json{{"id", "nobody"}}}, {{"id", "nobody"}, {"incomingEvent", "destroyed"}}},
        {"no items", "feed", {}, {{"incomingEvent", "feed"}}},
        {"list item", "message", {Json::array({1})}, {{"incomingEvent", "message"}}},
        {"text item", "message", {"text"}, {{"incomingEvent", "message"}}},
        {"binary item", "webrtc", {Json::binary({9})}, {{"incomingEvent", "webrtc"}}},
    };
    channel->serverConnects();
    Recorder pending;
    // The pending request's id is the text "5", so the numeric id 5 in one case must not be taken
    // as its reply.
    pending.subscribe(socket->send(request("5")));
    for (const auto& c : cases) {
        deliver(c.event, c.items);
        ASSERT_FALSE(handler->events().empty()) << c.name;
        EXPECT_EQ(handler->events().back(), c.expected) << c.name;
    }
    // Each case produced exactly one handler event.
    EXPECT_EQ(handler->events().size(), std::size(cases));
    EXPECT_FALSE(pending.ended()) << "a numeric id never answers the text id";
}

TEST_F(NimboSocketTest, ReconnectionSendsTheRequestAgainUnderItsFirstDeadline) {
    channel->serverConnects();
    Recorder recorder;
    recorder.subscribe(socket->send(request("again")));
    scheduler->advanceBy(10s);
    // A disconnect followed by a new connection writes the still-pending request once more.
    channel->serverDisconnects();
    channel->serverConnects();
    const auto sent = channel->emitted("message");
    ASSERT_EQ(sent.size(), 2u);
    // The second write carries the same items as the first.
    EXPECT_EQ(sent[1].items, sent[0].items);
    EXPECT_EQ(socket->pendingRequestCount(), 1u);
    EXPECT_EQ(channel->handlerCount("again"), 1u);
    // The deadline is still the first one: 10 s before the reconnect plus 5 s reaches 15 s from
    // the subscription.
    scheduler->advanceBy(5s);
    ASSERT_TRUE(recorder.apiError());
    EXPECT_EQ(recorder.apiError()->kind(), ApiClientError::Case::timeout);
    EXPECT_EQ(socket->pendingRequestCount(), 0u);
    EXPECT_EQ(channel->handlerCount("again"), 0u);
}

TEST_F(NimboSocketTest, ALaterRequestUnderTheSameIdReplacesTheEarlierOne) {
    channel->serverConnects();
    Recorder earlier, later;
    earlier.subscribe(socket->send(request("same")));
    // The later request starts 5 s after the earlier one, so at 15 s only the earlier one has
    // timed out; the later has 5 s left.
    scheduler->advanceBy(5s);
    later.subscribe(socket->send(request("same")));
    scheduler->advanceBy(10s);
    ASSERT_TRUE(earlier.apiError()) << "the earlier request ends by its time-out";
    // Removing the earlier request on its time-out left the id handler that the later request now
    // holds.
    EXPECT_EQ(channel->handlerCount("same"), 1u) << "the later request keeps its id handler";
    deliver("same", {Json{{"id", "same"}, {"payload", {{"who", "later"}}}}});
    ASSERT_EQ(later.resources().size(), 1u);
}

TEST_F(NimboSocketTest, StopCompletesPendingRequestsAndTheEventStreamButLeavesTheSocketUsable) {
    CapturedLog log;
    std::vector<SocketConnectionEvent> events;
    bool completed = false;
    ScopedSubscription subscription(socket->socketConnectionEventChannel().subscribe(
        [&](const SocketConnectionEvent& e) { events.push_back(e); }, {}, [&] { completed = true; }));
    channel->serverConnects();
    Recorder pending;
    pending.subscribe(socket->send(request("s1")));

    socket->stop();
    scheduler->advanceBy(0s);
    EXPECT_TRUE(pending.completed());
    EXPECT_TRUE(pending.resources().empty());
    // Stop ends a pending request with completion, neither a value nor an error.
    EXPECT_FALSE(pending.failed());
    EXPECT_TRUE(completed);
    EXPECT_EQ(channel->disconnects(), 1);
    // The closing line names the socket's URL followed by a space.
    EXPECT_TRUE(log.has(Level::debug, "Closing socket: " + kMediaUrl + " ")) << log.all();

    // Not sent again on the next connection; no more connection events.
    channel->serverDisconnects();
    channel->serverConnects();
    EXPECT_EQ(requestsSent(), 1u);
    // The only event is the connected event from before stop().
    EXPECT_EQ(events.size(), 1u);
    bool lateCompleted = false;
    // Subscribing after stop gets completion at once.
    socket->socketConnectionEventChannel().subscribe({}, {}, [&] { lateCompleted = true; });
    EXPECT_TRUE(lateCompleted);

    Recorder afterStop;
    afterStop.subscribe(socket->send(request("s2")));
    deliver("message", {Json{{"id", "s2"}}});
    EXPECT_EQ(afterStop.resources().size(), 1u) << "a stopped socket still serves new requests";
}

// The channel reports the end of a connection after it has changed: in between, the socket's own
// record still says connected. A request made then must ask for a connection, or it would wait
// for one that nobody asks for. The fake never reports the end by itself: the moment stays open.
TEST_F(NimboSocketTest, ARequestBeforeTheEndOfTheConnectionIsReportedConnectsAgain) {
    // Each case ends the connection without the channel reporting it: by stop(), or by the fake
    // losing it silently.
    const struct {
        const char* name;
        std::function<void(NimboSocket&, FakeChannel&)> end;
    } cases[] = {
        {"stop", [](NimboSocket& s, FakeChannel&) { s.stop(); }},
        {"lost", [](NimboSocket&, FakeChannel& c) { c.loseConnectionUnreported(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh channel and socket for each case, so connect and emit counts start from zero;
        // the fixture's TearDown stops only the last one.
        channel = std::make_shared<FakeChannel>();
        socket = NimboSocket::create(kMediaUrl, channel, handler, scheduler);
        ASSERT_TRUE(socket);
        channel->serverConnects();
        c.end(*socket, *channel);
        ASSERT_TRUE(socket->isConnected()) << "the end is not reported yet";
        // As the Socket.IO client does while not connected.
        channel->refuseEmits(platform::socketio::EmitError::Kind::notConnected);

        const int connects = channel->connects();
        Recorder later;
        later.subscribe(socket->send(request("later")));
        // The request asks for a connection although the socket's record still says connected.
        EXPECT_EQ(channel->connects(), connects + 1);

        channel->refuseEmits(std::nullopt);
        channel->serverDisconnects();
        channel->serverConnects();
        // The refused emit is not counted; the one write comes on the reconnection.
        ASSERT_EQ(requestsSent(), 1u) << "sent on the new connection";
        deliver("message", {Json{{"id", "later"}}});
        EXPECT_EQ(later.resources().size(), 1u);
        socket->stop();
    }
}

TEST_F(NimboSocketTest, ErrorNotificationIsLoggedAndLeavesTheConnectionAlone) {
    CapturedLog log;
    std::vector<SocketConnectionEvent> events;
    ScopedSubscription subscription(socket->socketConnectionEventChannel().subscribe([&](const SocketConnectionEvent& e) { events.push_back(e); }));
    channel->serverConnects();
    // An "error" event carries its items, which the log line shows as JSON.
    channel->fire("error", {"refused"});
    EXPECT_TRUE(socket->isConnected());
    // The single event is the earlier connected event; the error adds none.
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(log.has(Level::error, R"(Socket error: ["refused"])")) << log.all();
}

TEST_F(NimboSocketTest, RefusedEmitFailsThatRequestAndTheNextGoesOutOnTheSameConnection) {
    channel->serverConnects();
    // Every emit is now refused as too large.
    channel->refuseEmits(platform::socketio::EmitError::Kind::tooLarge);
    Recorder refused;
    refused.subscribe(socket->send(request("big")));
    scheduler->advanceBy(0s);
    ASSERT_TRUE(refused.apiError());
    // A refused emit fails only that request, as the "other" case.
    EXPECT_EQ(refused.apiError()->kind(), ApiClientError::Case::other);
    EXPECT_EQ(channel->handlerCount("big"), 0u) << "its reply handler went with it";
    channel->refuseEmits(std::nullopt);
    const int connects = channel->connects();
    Recorder next;
    next.subscribe(socket->send(request("small")));
    // No new connection was asked for: the connection is still taken to be live.
    EXPECT_EQ(channel->connects(), connects);
    deliver("message", {Json{{"id", "small"}}});
    EXPECT_EQ(next.resources().size(), 1u);
}

TEST_F(NimboSocketTest, SendsNoAnswersAndNoControlMessages) {
    channel->serverConnects();
    struct Answer : PipeKit::Response {
        Json toJSON() const override { return {{"answer", "x"}}; }
    };
    // Neither an answer nor a control message is written on this socket.
    socket->send(Answer{});
    bool called = false;
    // The callback must never run, even when the matching control event fires.
    socket->send({{"action", "connect"}}, "control", [&](const std::string&) { called = true; });
    channel->fire("control", {R"({"action":"connect"})"});
    EXPECT_TRUE(channel->emitted().empty());
    EXPECT_FALSE(called);
}

TEST_F(NimboSocketTest, RequestWithoutEventFailsWithoutSending) {
    channel->serverConnects();
    Recorder recorder;
    // With no event name the request cannot be emitted, so it fails at once as couldNotEncodeJSON.
    recorder.subscribe(socket->send(std::make_shared<TestRequest>(PipeKit::RequestIdentifier(std::string("x")), std::nullopt, Json::object())));
    scheduler->advanceBy(0s);
    ASSERT_TRUE(recorder.apiError());
    EXPECT_EQ(recorder.apiError()->kind(), ApiClientError::Case::couldNotEncodeJSON);
    EXPECT_TRUE(channel->emitted().empty());
}

TEST_F(NimboSocketTest, AnIdNamedLikeAMediaEventKeepsThatEventsHandler) {
    channel->serverConnects();
    Recorder recorder;
    // This request's id is also the name of a media event.
    recorder.subscribe(socket->send(request("feed")));
    scheduler->advanceBy(15s);
    ASSERT_TRUE(recorder.apiError());
    // The request's time-out removed only its own handler; the "feed" event still reaches the
    // event handler.
    deliver("feed", {Json{{"publishers", 1}}});
    EXPECT_EQ(handler->events().size(), 1u);
}

TEST_F(NimboSocketTest, LogsCarryNoSecrets) {
    CapturedLog log;
    channel->serverConnects();
    Recorder recorder;
    recorder.subscribe(socket->send(request("l1")));
    deliver("message", {Json{{"id", "l1"}, {"payload", {{"token", "reply-token"}}}}});
    deliver("feed", {Json{{"password", "feed-password"}}});
    const auto lines = log.all();
    // The request is logged, but none of the credential values from payloads or pushed events
    // appear in it.
    EXPECT_NE(lines.find("Sending request "), std::string::npos);
    for (const char* secret : {"media-secret-token", "reply-token", "feed-password"})
        EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
}

TEST_F(NimboSocketTest, ReleasedSocketEndsWaitingRequestsQuietly) {
    Recorder recorder;
    recorder.subscribe(socket->send(request("w")));
    std::weak_ptr<NimboSocket> weak = socket;
    socket.reset();
    // Nothing else keeps the socket alive: neither the fake channel nor the subscribed stream
    // holds it.
    EXPECT_TRUE(weak.expired());
    channel->serverConnects();
    // A connection after release does not fail the request still waiting.
    EXPECT_FALSE(recorder.failed());
}

}  // namespace
