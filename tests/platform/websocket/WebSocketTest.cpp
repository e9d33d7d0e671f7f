#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "platform/log/Log.hpp"
#include "platform/websocket/WebSocket.hpp"
#include "tests/platform/websocket/RawServer.hpp"
#include "tests/support/LowerLayerDebug.hpp"
#include "tests/support/NodeServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/Wait.hpp"

namespace {

using platform::Data;
using platform::websocket::ConnectionError;
using platform::websocket::WebSocket;
using platform::websocket::WebSocketDelegate;
using platform::websocket::WebSocketError;
using testsupport::Inbox;
using testsupport::Json;
using testsupport::NodeServer;
using testsupport::RawServer;
using namespace std::chrono_literals;

struct Event {
    enum class Type { open, close, text, binary, answer } type;
    std::string text;
    Data data;
    std::exception_ptr error;
    bool onCallbackQueue = false;
    bool alive = false;  // a probe's answer
};

class RecordingDelegate : public WebSocketDelegate {
public:
    explicit RecordingDelegate(platform::dispatch::QueuePtr queue) : queue_(std::move(queue)) {}

    void webSocketDidOpen(WebSocket&) override { record({Event::Type::open, {}, {}, nullptr}); }
    void webSocketDidClose(WebSocket&, std::exception_ptr error) override {
        record({Event::Type::close, {}, {}, error});
    }
    void webSocketDidReceiveText(WebSocket&, const std::string& text) override {
        record({Event::Type::text, text, {}, nullptr});
    }
    void webSocketDidReceiveBinary(WebSocket&, Data data) override {
        record({Event::Type::binary, {}, std::move(data), nullptr});
    }

    // Probe answers join the events, so that their order against the close shows.
    void recordAnswer(bool alive) {
        Event event{Event::Type::answer, {}, {}, nullptr};
        event.alive = alive;
        record(std::move(event));
    }

    std::optional<Event> next(Event::Type type) {
        return events.waitFor([type](const Event& e) { return e.type == type; });
    }
    std::size_t count(Event::Type type) const {
        return events.count([type](const Event& e) { return e.type == type; });
    }

    Inbox<Event> events;

private:
    void record(Event event) {
        event.onCallbackQueue = queue_->isCurrent();
        events.push(std::move(event));
    }
    platform::dispatch::QueuePtr queue_;
};

const WebSocketError* closeError(const Event& event) {
    return platform::errorAs<WebSocketError>(event.error);
}
const ConnectionError* connectionError(const Event& event) {
    return platform::errorAs<ConnectionError>(event.error);
}

class WebSocketTest : public ::testing::Test {
protected:
    void startServer(std::vector<std::string> args) { server = NodeServer::start("ws-echo.js", std::move(args)); }

    void startTlsServer(const std::string& cert, const std::string& key, std::vector<std::string> args = {}) {
        args.push_back(testsupport::tlsCertArgument(cert));
        args.push_back(testsupport::tlsKeyArgument(key));
        startServer(std::move(args));
    }

    std::shared_ptr<WebSocket> makeClient(const std::string& url, std::vector<std::string> protocols = {},
                                          bool allowSelfSigned = false) {
        WebSocket::Options options;
        options.protocols = std::move(protocols);
        options.allowSelfSignedCertificates = allowSelfSigned;
        options.connectTimeout = connectTimeout;
        options.idleTimeout = idleTimeout;
        options.callbackQueue = queue;
        auto socket = WebSocket::create(url, std::move(options));
        if (socket) socket->setDelegate(delegate);
        return socket;
    }

    // Connects and waits for the open callback.
    std::shared_ptr<WebSocket> openClient(const std::string& url, std::vector<std::string> protocols = {}) {
        auto socket = makeClient(url, std::move(protocols));
        socket->connect();
        auto opened = delegate->events.waitForNext();
        EXPECT_TRUE(opened && opened->type == Event::Type::open) << (opened ? platform::describe(opened->error) : "");
        return socket;
    }

    // For the tests that keep the close limit short: it is also the connect limit, which a busy
    // machine can run out of before the connection opens. Such an attempt gives way to a new
    // client, with a delegate of its own so that the test sees only the connection it got, until
    // one opens or the deadline passes; any other failure ends the attempts.
    std::shared_ptr<WebSocket> openClientTryingAgain(const std::string& url) {
        const auto end = std::chrono::steady_clock::now() + testsupport::kDeadline;
        for (;;) {
            auto socket = makeClient(url);
            socket->connect();
            const auto event = delegate->events.waitForNext();
            const auto* error = event ? connectionError(*event) : nullptr;
            if (error && error->kind() == ConnectionError::Kind::timedOut && std::chrono::steady_clock::now() < end) {
                delegate = std::make_shared<RecordingDelegate>(queue);
                continue;
            }
            EXPECT_TRUE(event && event->type == Event::Type::open) << (event ? platform::describe(event->error) : "");
            return socket;
        }
    }

    // The next close the delegate reports: a close handshake that ended with `code` (and
    // `reason`, when given).
    void expectClose(int code, const std::optional<std::string>& reason = std::nullopt) {
        const auto closed = delegate->next(Event::Type::close);
        ASSERT_TRUE(closed);
        const auto* error = closeError(*closed);
        ASSERT_NE(error, nullptr) << platform::describe(closed->error);
        EXPECT_EQ(error->kind(), WebSocketError::Kind::closed);
        EXPECT_EQ(error->closeCode(), code);
        if (reason) {
            EXPECT_EQ(error->message(), *reason);
        }
    }

    // A probe's `answered`, recorded among the delegate's events.
    std::function<void(bool)> answerRecorder() {
        return [recorder = delegate](bool alive) { recorder->recordAnswer(alive); };
    }

    // The probe answers alive only once the server has read the `messages` written before it, and
    // the connection stays open.
    void expectProvenAliveAfterTheServerRead(const WebSocket& socket, std::size_t messages) {
        const auto answer = delegate->next(Event::Type::answer);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->alive);
        EXPECT_EQ(server->count("message"), messages) << "the probe said alive before the server had read what came before it";
        EXPECT_EQ(delegate->count(Event::Type::close), 0u);
        EXPECT_TRUE(socket.isConnected());
    }

    // For the clients made from now on.
    std::chrono::milliseconds idleTimeout = WebSocket::Options{}.idleTimeout;
    std::chrono::milliseconds connectTimeout = 10s;
    platform::dispatch::QueuePtr queue = platform::dispatch::serialQueue("test.websocket.callbacks");
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>(queue);
    std::unique_ptr<NodeServer> server;
};

TEST_F(WebSocketTest, NegotiatesTheSubprotocolAndEchoesTextAndBinaryFrames) {
    startServer({"--protocols=zx"});
    const auto url = server->url("ws", "/signalling?room=1");
    auto socket = openClient(url, {"v2.other", "zx"});

    EXPECT_TRUE(socket->isConnected());
    EXPECT_EQ(socket->acceptedProtocol(), "zx");
    EXPECT_EQ(socket->currentURL(), url);
    const auto connection = server->waitForEvent("connection");
    ASSERT_TRUE(connection);
    EXPECT_EQ((*connection)["protocol"], "zx");
    EXPECT_EQ((*connection)["path"], "/signalling?room=1");

    socket->write(std::string("{\"request\":\"ping\",\"text\":\"h\xC3\xA9llo\"}"));
    const auto text = delegate->next(Event::Type::text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "{\"request\":\"ping\",\"text\":\"h\xC3\xA9llo\"}");
    EXPECT_TRUE(text->onCallbackQueue);

    Data bytes(200 * 1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 7) & 0xFF);
    socket->write(bytes);
    const auto binary = delegate->next(Event::Type::binary);
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->data, bytes);
}

// With its callbacks on a queue of the network thread, the client hands each message over where it
// read it (a multi-megabyte one straight from the socket) and sends frames written from that queue
// at once: nothing may be lost, cut or reordered on the way.
TEST_F(WebSocketTest, CallbacksOnTheNetworkThreadKeepFramesIntactAndInOrder) {
    queue = platform::dispatch::ioQueue("test.websocket.network");
    delegate = std::make_shared<RecordingDelegate>(queue);
    startServer({});
    auto socket = openClient(server->url("ws", "/"));

    Data big(3 * 1024 * 1024 + 17);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 13 + i / 4096) & 0xFF);
    queue->async([socket, big] {
        socket->write(std::string("first"));
        socket->write(big);
        socket->write(std::string("last"));
    });
    for (const auto& expected : {Event{Event::Type::text, "first", {}, nullptr}, Event{Event::Type::binary, {}, big, nullptr},
                                 Event{Event::Type::text, "last", {}, nullptr}}) {
        const auto event = delegate->events.waitForNext();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->type, expected.type);
        EXPECT_EQ(event->text, expected.text);
        EXPECT_TRUE(event->data == expected.data) << "binary of " << event->data.size() << " bytes differs";
        EXPECT_TRUE(event->onCallbackQueue);
    }
}

TEST_F(WebSocketTest, RefusesASubprotocolThatWasNotOffered) {
    startServer({"--select=intruder"});
    auto socket = makeClient(server->url("ws"), {"zx"});
    socket->connect();

    const auto closed = delegate->next(Event::Type::close);
    ASSERT_TRUE(closed);
    const auto* error = closeError(*closed);
    ASSERT_NE(error, nullptr) << platform::describe(closed->error);
    EXPECT_EQ(error->kind(), WebSocketError::Kind::protocolError);
    EXPECT_EQ(delegate->count(Event::Type::open), 0u);
    EXPECT_FALSE(socket->isConnected());
}

struct ServerCloseCase {
    int code;
    std::string reason;
};

class WebSocketServerCloseTest : public WebSocketTest, public ::testing::WithParamInterface<ServerCloseCase> {};

TEST_P(WebSocketServerCloseTest, ReportsTheServersCloseCode) {
    startServer({"--protocols=zx"});
    auto socket = openClient(server->url("ws"), {"zx"});

    server->command({{"cmd", "close"}, {"code", GetParam().code}, {"reason", GetParam().reason}});

    ASSERT_NO_FATAL_FAILURE(expectClose(GetParam().code, GetParam().reason));
    EXPECT_FALSE(socket->isConnected());
}

INSTANTIATE_TEST_SUITE_P(Codes, WebSocketServerCloseTest,
                         ::testing::Values(ServerCloseCase{1000, ""}, ServerCloseCase{1001, "going away"},
                                           ServerCloseCase{4001, "kicked"}),
                         [](const auto& info) { return "Code" + std::to_string(info.param.code); });

TEST_F(WebSocketTest, DisconnectSendsTheCloseCodeAfterTheFramesWrittenBeforeIt) {
    startServer({});
    auto socket = openClient(server->url("ws"));

    socket->write(std::string("one"));
    socket->write(std::string("two"));
    socket->write(std::string("three"));
    socket->disconnect(std::nullopt, 4000);

    ASSERT_NO_FATAL_FAILURE(expectClose(4000));

    const auto serverClose = server->waitForEvent("close");
    ASSERT_TRUE(serverClose);
    EXPECT_EQ((*serverClose)["code"], 4000);
    std::vector<std::string> received;
    for (const auto& line : server->lines())
        if (line.value("event", "") == "message") received.push_back(line.value("text", ""));
    EXPECT_THAT(received, ::testing::ElementsAre("one", "two", "three"));
}

TEST_F(WebSocketTest, ForcedTimeoutEndsACloseTheServerLeavesUnanswered) {
    startServer({});
    auto socket = openClient(server->url("ws"));
    server->command({{"cmd", "stall"}});

    socket->disconnect(200ms, 1000);

    ASSERT_NO_FATAL_FAILURE(expectClose(1000));
    EXPECT_FALSE(socket->isConnected());
}

TEST_F(WebSocketTest, ConnectsAgainAfterAClose) {
    startServer({});
    auto socket = openClient(server->url("ws"));
    socket->connect();  // already open: ignored
    socket->disconnect();
    ASSERT_TRUE(delegate->next(Event::Type::close));
    EXPECT_FALSE(socket->isConnected());

    socket->connect();
    ASSERT_TRUE(delegate->next(Event::Type::open));
    socket->write(std::string("again"));
    const auto text = delegate->next(Event::Type::text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "again");
    EXPECT_EQ(server->count("connection"), 2u);
}

// The reason of the server's close frame is the server's text: it reaches lines through the
// error that reports the close, so it is masked as any server text is, and kept where it holds
// no secret.
TEST_F(WebSocketTest, AServersCloseReasonIsMaskedAsServerText) {
    const std::pair<const char*, const char*> cases[] = {{"session moved", "session moved"},
                                                         {"Authorization: Bearer S-1", "<redacted>"}};
    startServer({});
    for (const auto& [reason, shown] : cases) {
        SCOPED_TRACE(reason);
        auto socket = openClient(server->url("ws"));
        server->command({{"cmd", "close"}, {"code", 4003}, {"reason", reason}});
        ASSERT_NO_FATAL_FAILURE(expectClose(4003, shown));
    }
}

TEST_F(WebSocketTest, ConnectDuringACloseOpensAgainAfterTheCloseIsReported) {
    startServer({});
    auto socket = openClient(server->url("ws"));
    socket->disconnect();
    socket->connect();

    const auto closed = delegate->next(Event::Type::close);
    const auto opened = delegate->next(Event::Type::open);
    ASSERT_TRUE(closed && opened);
    const auto all = delegate->events.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].type, Event::Type::close);
    EXPECT_EQ(all[2].type, Event::Type::open);
}

// The same when the server started the close: the client has answered its close frame and waits
// for the server to end the connection.
TEST_F(WebSocketTest, ConnectDuringTheServersCloseOpensAgainAfterTheCloseIsReported) {
    Inbox<int> answered;
    std::atomic<bool> release{false};
    RawServer server([&](RawServer::Connection& s, int index) {
        if (index > 0) return s.hold();
        s.send(RawServer::close, std::string("\x0f\xa2", 2) + "moving");  // 4002
        if (!s.readUntil(RawServer::close)) return;
        answered.push(index);
        // The connection ends (and with it the close) once the test has called connect().
        while (!release && !s.stopped()) std::this_thread::sleep_for(5ms);
    });
    auto socket = openClient(server.url());
    ASSERT_TRUE(answered.waitForNext());
    socket->connect();
    release = true;

    ASSERT_NO_FATAL_FAILURE(expectClose(4002));
    EXPECT_TRUE(delegate->next(Event::Type::open)) << "the connect() made during the server's close was dropped";
}

TEST_F(WebSocketTest, ConnectionFailuresReportTheirCause) {
    startServer({"--reject-path=/forbidden"});
    auto refused = makeClient(server->url("ws", "/forbidden"));
    refused->connect();
    auto closed = delegate->next(Event::Type::close);
    ASSERT_TRUE(closed);
    const auto* upgrade = closeError(*closed);
    ASSERT_NE(upgrade, nullptr) << platform::describe(closed->error);
    EXPECT_EQ(upgrade->kind(), WebSocketError::Kind::upgradeFailed);
    EXPECT_EQ(upgrade->closeCode(), 403);

    const auto url = server->url("ws");
    server->stop();  // nothing listens on its port any more
    auto unreachable = makeClient(url);
    unreachable->connect();
    closed = delegate->next(Event::Type::close);
    ASSERT_TRUE(closed);
    const auto* connection = connectionError(*closed);
    ASSERT_NE(connection, nullptr) << platform::describe(closed->error);
    EXPECT_EQ(connection->kind(), ConnectionError::Kind::unreachable);
    EXPECT_EQ(delegate->count(Event::Type::open), 0u);
}

TEST_F(WebSocketTest, AConnectionCutByTheServerIsReportedAsLost) {
    startServer({});
    auto socket = openClient(server->url("ws"));
    server->command({{"cmd", "terminate"}});

    const auto closed = delegate->next(Event::Type::close);
    ASSERT_TRUE(closed);
    ASSERT_EQ(closeError(*closed), nullptr);
    const auto* connection = connectionError(*closed);
    ASSERT_NE(connection, nullptr) << platform::describe(closed->error);
    EXPECT_EQ(connection->kind(), ConnectionError::Kind::lost);
}

// Writing a line changes nothing the kit does: with the lower layers' debug lines on and an
// application's destination that fails on the line telling of the end, the server's cut is still
// reported, the client is no longer connected, and it connects again.
TEST_F(WebSocketTest, ALogDestinationThatFailsChangesNothingAtTheEnd) {
    class FailingOnTheEnd : public platform::log::Destination {
    public:
        using Destination::Destination;
        std::atomic<int> failures{0};

    protected:
        void write(const platform::log::Record& record, const std::string&) override {
            if (record.message.find(" ended: ") != std::string::npos && failures.fetch_add(1) == 0)
                throw std::runtime_error("application destination failed");
        }
    };
    testsupport::LowerLayerDebugOn debugLines;
    auto& logger = platform::log::platformLogger();
    const auto failing = std::make_shared<FailingOnTheEnd>("test.failing");
    const auto after = std::make_shared<platform::log::CapturingDestination>("test.after");
    logger.add(failing);
    logger.add(after);
    struct Removed {
        ~Removed() {
            platform::log::platformLogger().remove("test.failing");
            platform::log::platformLogger().remove("test.after");
        }
    } removed;

    startServer({});
    auto socket = openClient(server->url("ws"));
    testing::internal::CaptureStderr();
    server->command({{"cmd", "terminate"}});
    const auto closed = delegate->next(Event::Type::close);
    const auto reported = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(closed);
    EXPECT_NE(connectionError(*closed), nullptr) << platform::describe(closed->error);
    EXPECT_FALSE(socket->isConnected());
    EXPECT_EQ(failing->failures.load(), 1);
    EXPECT_NE(reported.find(R"(destination "test.failing" of logger "platform" failed)"), std::string::npos) << reported;
    bool endLogged = false;
    for (const auto& record : after->records()) endLogged = endLogged || record.message.find(" ended: ") != std::string::npos;
    EXPECT_TRUE(endLogged) << "the destination after the failing one got the line";

    socket->connect();
    ASSERT_TRUE(delegate->next(Event::Type::open));
    EXPECT_TRUE(socket->isConnected());
    socket->write(std::string("again"));
    const auto text = delegate->next(Event::Type::text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "again");
}

struct SilentServerCase {
    std::string name;
    std::chrono::milliseconds idleTimeout;
    enum class Writes { none, smallOnesSteadily, oneTooLargeToGoOut } writes;
    bool closes;
    std::vector<std::string> textSays;  // what the error says it saw
    // What it says of the ping, when that depends on timing: one of these. The kernel may still
    // take a ping frame written between two fragments of the stuck message (it has room for a few
    // bytes more than the peer acknowledged, more of it under TLS), or may not.
    std::vector<std::string> pingSaysOneOf = {};
    bool tls = false;  // the kernel's counters are read under TLS as well
};

class WebSocketSilentServerTest : public WebSocketTest, public ::testing::WithParamInterface<SilentServerCase> {};

// A server that stops reading stands for a path the network dropped without a close: nothing comes
// back, not even the answer to a ping. Small writes still go out at once (the server's kernel even
// acknowledges them), and a large one sticks once the buffers on the way are full: neither is
// taken for life.
TEST_P(WebSocketSilentServerTest, ASilentServerIsTakenForDeadUnlessTheCheckIsOff) {
    const auto& c = GetParam();
    idleTimeout = c.idleTimeout;
    if (c.tls) {
        const auto& certs = testsupport::trustTestCertificateAuthority();
        startTlsServer(certs.serverCertificate, certs.serverKey);
    } else {
        startServer({});
    }
    auto socket = openClient(server->url(c.tls ? "wss" : "ws"));
    if (c.writes == SilentServerCase::Writes::oneTooLargeToGoOut) {
        // Written while the server still reads a little (and answers pings), so that the write is
        // under way before the path goes silent, however late this thread gets to it.
        server->command({{"cmd", "throttle"}, {"bytesPerSecond", 8 * 1024}});
        socket->write(Data(16 * 1024 * 1024, 0x42));
    }
    server->command({{"cmd", "stall"}});
    const auto stalledAt = std::chrono::steady_clock::now();
    const auto isClose = [](const Event& e) { return e.type == Event::Type::close; };

    std::optional<Event> closed;
    if (c.writes == SilentServerCase::Writes::smallOnesSteadily) {
        // A request every 20 ms, as long as the connection lasts.
        for (int i = 0; i < 400 && !closed; ++i) {
            socket->write(std::string(R"({"request":"keepalive"})"));
            closed = delegate->events.waitFor(isClose, 20ms);
        }
    }
    if (!c.closes) {
        EXPECT_FALSE(delegate->events.waitFor(isClose, 800ms));
        EXPECT_TRUE(socket->isConnected());
        return;
    }
    if (!closed) closed = delegate->next(Event::Type::close);
    ASSERT_TRUE(closed);
    const auto* error = connectionError(*closed);
    ASSERT_NE(error, nullptr) << platform::describe(closed->error);
    EXPECT_EQ(error->kind(), ConnectionError::Kind::timedOut);
    for (const auto& words : c.textSays) EXPECT_THAT(error->message(), ::testing::HasSubstr(words));
    if (!c.pingSaysOneOf.empty()) {
        std::vector<::testing::Matcher<std::string>> alternatives;
        for (const auto& words : c.pingSaysOneOf) alternatives.push_back(::testing::HasSubstr(words));
        EXPECT_THAT(error->message(), ::testing::AnyOfArray(alternatives));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stalledAt, 3s);
    EXPECT_FALSE(socket->isConnected());
}

INSTANTIATE_TEST_SUITE_P(
    IdleTimeouts, WebSocketSilentServerTest,
    ::testing::Values(
        SilentServerCase{"ClosedAfterTheIdleTime", 200ms, SilentServerCase::Writes::none, true,
                         {"nothing received from ws://127.0.0.1:", "a ping sent", "went unanswered"}},
        SilentServerCase{"ClosedThoughSmallWritesGoOut", 300ms, SilentServerCase::Writes::smallOnesSteadily, true,
                         {"nothing received", "a ping sent", "went unanswered"}},
        SilentServerCase{"ClosedWhenALargeWriteSticks", 300ms, SilentServerCase::Writes::oneTooLargeToGoOut, true,
                         {"nothing received", "the peer took none of our"},
                         {"no ping could be sent: a 16777216-byte message was still being written", "earlier went unanswered"}},
        SilentServerCase{"ClosedWhenALargeWriteSticksOverTls", 300ms, SilentServerCase::Writes::oneTooLargeToGoOut,
                         true, {"nothing received from wss://", "the peer took none of our"},
                         {"no ping could be sent: a 16777216-byte message was still being written", "earlier went unanswered"},
                         true},
        SilentServerCase{"LeftOpenWhenTheCheckIsOff", 0ms, SilentServerCase::Writes::none, false, {}}),
    [](const auto& info) { return info.param.name; });

// A peer that reads slowly but steadily and says nothing meanwhile: a message far larger than the
// buffers on the way, and a queue of them behind it, take many idle times to go out, and the
// connection stays open all along.
// The idle time is short for the upload, yet longer than the pauses of TCP's own loss recovery
// (a retransmission after 200 ms, then 400, 800 and 1600): a peer reading slowly from a loopback
// connection's small receive buffer drops segments now and then, and on a busy machine (a
// sanitizer build beside a compiler) the acknowledgements have been seen to stop for two seconds
// while it recovers.
TEST_F(WebSocketTest, APeerReadingSlowlyButSteadilyKeepsALongUploadOpen) {
    idleTimeout = 4s;
    startServer({});
    auto socket = openClient(server->url("ws"));
    server->command({{"cmd", "throttle"}, {"bytesPerSecond", 4 * 1024 * 1024}});
    const auto started = std::chrono::steady_clock::now();

    const std::size_t large = 32 * 1024 * 1024;
    socket->write(Data(large, 0x5A));
    constexpr std::size_t queued = 32;
    const auto queuedSize = [](std::size_t i) { return 256 * 1024 + i; };
    for (std::size_t i = 0; i < queued; ++i) socket->write(Data(queuedSize(i), static_cast<std::uint8_t>(i)));

    // Every message arrives whole and in order.
    const auto isMessage = [](const Json& line) { return line.value("event", "") == "message"; };
    const auto closes = [&] {
        std::string text;
        for (const auto& event : delegate->events.all())
            if (event.type == Event::Type::close) text += platform::describe(event.error) + "\n";
        return text;
    };
    // Eight seconds at that pace, more on a busy machine.
    const auto first = server->waitFor(isMessage, 60s);
    ASSERT_TRUE(first) << closes();
    EXPECT_EQ((*first)["binary"]["length"], large);
    for (std::size_t i = 0; i < queued; ++i) {
        const auto message = server->waitFor(isMessage);
        ASSERT_TRUE(message) << "queued message " << i << " did not arrive " << closes();
        EXPECT_EQ((*message)["binary"]["length"], queuedSize(i));
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // Without an upload far longer than the idle time this would prove nothing.
    EXPECT_GT(took, 2 * idleTimeout);
    EXPECT_EQ(closes(), "");
    EXPECT_TRUE(socket->isConnected());

    server->command({{"cmd", "resume"}});
    socket->write(std::string("after the upload"));
    const auto text = delegate->next(Event::Type::text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "after the upload");
}

class WebSocketHugeTimeTest : public WebSocketTest, public ::testing::WithParamInterface<std::chrono::milliseconds> {};

// Times longer than the clock can count mean never, and those it can count but that reach past its
// end hold there: no conversion or deadline overflows (the sanitizer builds check), and nothing is
// cut for them.
TEST_P(WebSocketHugeTimeTest, HugeTimesNeverCutAConnection) {
    idleTimeout = GetParam();
    connectTimeout = GetParam();
    startServer({});
    auto socket = openClient(server->url("ws"));

    socket->probe(GetParam(), answerRecorder());
    const auto answer = delegate->next(Event::Type::answer);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->alive);

    server->command({{"cmd", "stall"}});
    const auto isClose = [](const Event& e) { return e.type == Event::Type::close; };
    EXPECT_FALSE(delegate->events.waitFor(isClose, 500ms));
    EXPECT_TRUE(socket->isConnected());

    server->command({{"cmd", "resume"}});
    socket->write(std::string("still open"));
    const auto text = delegate->next(Event::Type::text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "still open");
    socket->disconnect(GetParam(), 1000);
    ASSERT_NO_FATAL_FAILURE(expectClose(1000));
}

INSTANTIATE_TEST_SUITE_P(
    IdleTimeouts, WebSocketHugeTimeTest,
    ::testing::Values(std::chrono::milliseconds::max(),
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::years(1000)),
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::years(200))),
    [](const auto& info) {
        return info.param == std::chrono::milliseconds::max() ? std::string("MillisecondsMax")
               : info.param > std::chrono::years(500)         ? std::string("AThousandYears")
                                                              : std::string("TwoHundredYears");
    });

TEST_F(WebSocketTest, ProbesOfALiveConnectionAreEachAnsweredOnceAndLeaveItOpen) {
    idleTimeout = 0ms;  // the probes alone ping
    startServer({});
    auto socket = openClient(server->url("ws"));

    socket->probe(5s, answerRecorder());
    socket->probe(2s, answerRecorder());
    socket->probe(std::chrono::milliseconds::max(), answerRecorder());
    socket->probe(1s);  // nobody to answer
    for (int i = 0; i < 3; ++i) {
        const auto answer = delegate->next(Event::Type::answer);
        ASSERT_TRUE(answer) << "answer " << i;
        EXPECT_TRUE(answer->alive);
        EXPECT_TRUE(answer->onCallbackQueue);
    }
    EXPECT_TRUE(server->waitForEvent("ping"));

    socket->write(std::string("after the probes"));
    const auto text = delegate->next(Event::Type::text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "after the probes");
    EXPECT_TRUE(socket->isConnected());
    EXPECT_EQ(delegate->count(Event::Type::answer), 3u);
    EXPECT_EQ(delegate->count(Event::Type::close), 0u);
}

// A probe during a long upload to a peer that reads slowly and echoes nothing meanwhile: its ping
// waits behind the message, and the peer taking more of it keeps the probe's limit from cutting,
// window after window, though the upload outlasts the limit. It answers nothing: the probe says
// alive only once the pong shows that the server read the upload.
TEST_F(WebSocketTest, AProbeDuringALongUploadToASlowPeerWaitsForItsPongWithoutCutting) {
    idleTimeout = 0ms;  // the probe alone judges
    startServer({});
    auto socket = openClient(server->url("ws"));
    server->command({{"cmd", "throttle"}, {"bytesPerSecond", 4 * 1024 * 1024}});
    const Data large(20 * 1024 * 1024, 0x33);  // five seconds and more at that pace
    socket->write(large);

    // Its second half (2 s) is longer than the pauses of TCP's loss recovery on a busy machine.
    socket->probe(4s, answerRecorder());
    expectProvenAliveAfterTheServerRead(*socket, 1);
}

// What was written before a probe must have reached the server when the probe says alive: its
// ping goes out behind every message written before it, not just behind the one being written,
// so its pong comes only once the server has read them all.
TEST_F(WebSocketTest, AProbeIsAnsweredOnlyOnceTheServerHasReadEverythingWrittenBeforeIt) {
    idleTimeout = 0ms;  // the probe alone pings
    startServer({});
    auto socket = openClient(server->url("ws"));
    // Pings are answered once read; a message takes about one and a half seconds to read.
    server->command({{"cmd", "throttle"}, {"bytesPerSecond", 4 * 1024 * 1024}});
    socket->write(Data(6 * 1024 * 1024, 0x01));
    socket->write(Data(6 * 1024 * 1024, 0x02));
    // A limit far beyond the upload: only the pong answers within it.
    socket->probe(60s, answerRecorder());

    expectProvenAliveAfterTheServerRead(*socket, 2);
}

// The server pings us while a message of ours is being written: the stream's pong to it waits
// behind that message, and whatever the stream parks meanwhile goes out in an order of its own
// (a parked ping before a parked message). The probe's ping must still follow the message written
// before it, so that its pong comes only once the server has read that message.
TEST_F(WebSocketTest, AProbeIsAnsweredOnlyOnceTheServerHasReadEverythingWrittenBeforeItThoughTheServerPings) {
    idleTimeout = 0ms;  // the probe alone pings
    startServer({});
    auto socket = openClient(server->url("ws"));
    server->command({{"cmd", "stall"}});
    // Far more than the buffers on the way hold: the first message is still being written when
    // the server's ping arrives, and the second waits in our queue.
    socket->write(Data(16 * 1024 * 1024, 0x01));
    socket->write(Data(8 * 1024 * 1024, 0x02));
    // A limit far beyond the upload: only the pong answers within it.
    socket->probe(60s, answerRecorder());
    server->command({{"cmd", "ping"}});
    // The server reads again, slowly enough that the second message takes half a second to read.
    server->command({{"cmd", "throttle"}, {"bytesPerSecond", 16 * 1024 * 1024}});

    expectProvenAliveAfterTheServerRead(*socket, 2);
}

// Pongs the server sends of its own accord (a heartbeat) carry nothing of ours: they neither
// answer a probe nor keep the pong to its ping from answering it.
TEST_F(WebSocketTest, AnUnsolicitedPongLeavesTheProbeToThePongToItsPing) {
    idleTimeout = 0ms;  // the probe alone pings
    startServer({});
    auto socket = openClient(server->url("ws"));
    server->command({{"cmd", "stall"}});
    // Its ping waits unread at the server until the server reads again.
    socket->probe(5s, answerRecorder());
    server->command({{"cmd", "pong"}, {"data", "424242"}});
    server->command({{"cmd", "pong"}, {"data", ""}});
    server->command({{"cmd", "resume"}});

    const auto answer = delegate->next(Event::Type::answer);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->alive);
    socket->write(std::string("after the probe"));
    const auto text = delegate->next(Event::Type::text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "after the probe");
    EXPECT_TRUE(socket->isConnected());
    EXPECT_EQ(delegate->count(Event::Type::close), 0u);
}

struct StalledProbeCase {
    std::string name;
    bool largeWriteUnderWay;
    std::string textSays;
};

class WebSocketStalledProbeTest : public WebSocketTest, public ::testing::WithParamInterface<StalledProbeCase> {};

TEST_P(WebSocketStalledProbeTest, AProbeOfASilentServerCutsTheConnectionAtItsLimit) {
    const auto& c = GetParam();
    idleTimeout = 0ms;  // the probe alone judges
    startServer({});
    auto socket = openClient(server->url("ws"));
    server->command({{"cmd", "stall"}});
    auto probedAt = std::chrono::steady_clock::now();
    if (c.largeWriteUnderWay) {
        socket->write(Data(16 * 1024 * 1024, 0x42));
        // After the stall the peer's kernel goes on taking our bytes until its buffers are full,
        // for as long as this machine takes to write that much: a probe meanwhile is rightly
        // answered alive. The first probe that finds the peer taking nothing cuts at its limit.
        std::size_t answeredAlive = 0;
        for (;;) {
            probedAt = std::chrono::steady_clock::now();
            socket->probe(300ms, answerRecorder());
            const auto answer = delegate->next(Event::Type::answer);
            ASSERT_TRUE(answer);
            if (!answer->alive) break;
            ASSERT_LT(++answeredAlive, 40u) << "the peer never stopped taking bytes";
        }
    } else {
        socket->probe(300ms, answerRecorder());
        socket->probe(10s, answerRecorder());  // the shorter limit applies
    }
    const auto closed = delegate->next(Event::Type::close);
    ASSERT_TRUE(closed);
    const auto elapsed = std::chrono::steady_clock::now() - probedAt;
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 5s);
    const auto* error = connectionError(*closed);
    ASSERT_NE(error, nullptr) << platform::describe(closed->error);
    EXPECT_EQ(error->kind(), ConnectionError::Kind::timedOut);
    EXPECT_THAT(error->message(), ::testing::HasSubstr("within 300 ms of a probe"));
    EXPECT_THAT(error->message(), ::testing::HasSubstr(c.textSays));
    EXPECT_FALSE(socket->isConnected());
    if (c.largeWriteUnderWay) {
        socket->probe(1s, answerRecorder());
        const auto late = delegate->next(Event::Type::answer);
        ASSERT_TRUE(late);
        EXPECT_FALSE(late->alive) << "a probe of the closed socket";
        return;
    }

    // A probe of the closed socket: false, through the queue, after everything the cut brought.
    socket->probe(1s, answerRecorder());
    ASSERT_TRUE(testsupport::waitUntil([&] { return delegate->count(Event::Type::answer) == 3; }));
    std::vector<Event::Type> order;
    for (const auto& event : delegate->events.all()) {
        order.push_back(event.type);
        if (event.type == Event::Type::answer) {
            EXPECT_FALSE(event.alive);
        }
    }
    using T = Event::Type;
    EXPECT_THAT(order, ::testing::ElementsAre(T::open, T::answer, T::answer, T::close, T::answer));
}

INSTANTIATE_TEST_SUITE_P(Probes, WebSocketStalledProbeTest,
                         ::testing::Values(StalledProbeCase{"PingUnanswered", false, "went unanswered"},
                                           StalledProbeCase{"PingStuckBehindALargeWrite", true,
                                                            "no ping could be sent: a 16777216-byte message"}),
                         [](const auto& info) { return info.param.name; });

// What reaches the client from a server that has stopped reading (so never answers the probe's
// ping) proves nothing to a probe: it may have been on its way before the server read anything
// of ours. The probe hears false, when its limit cuts the connection or when the server's close
// ends it first.
struct UnprovenProbeCase {
    std::string name;
    Json command;
    std::chrono::milliseconds probeLimit;
    bool messageArrives;
    bool endsWithServerClose;  // else cut at the probe's limit
};
[[maybe_unused]] void PrintTo(const UnprovenProbeCase& c, std::ostream* os) { *os << c.name; }

class WebSocketUnprovenProbeTest : public WebSocketTest, public ::testing::WithParamInterface<UnprovenProbeCase> {};

TEST_P(WebSocketUnprovenProbeTest, OnlyThePongToItsPingAnswersAProbe) {
    const auto& c = GetParam();
    idleTimeout = 0ms;  // the probe alone judges
    connectTimeout = 500ms;
    startServer({});
    auto socket = openClientTryingAgain(server->url("ws"));
    server->command({{"cmd", "stall"}});

    socket->probe(c.probeLimit, answerRecorder());
    server->command(c.command);

    const auto answer = delegate->next(Event::Type::answer);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->alive) << "no pong came";
    const auto closed = delegate->next(Event::Type::close);
    ASSERT_TRUE(closed);
    std::vector<Event::Type> order;
    for (const auto& event : delegate->events.all()) order.push_back(event.type);
    using T = Event::Type;
    if (c.messageArrives)
        EXPECT_THAT(order, ::testing::ElementsAre(T::open, T::text, T::answer, T::close));
    else
        EXPECT_THAT(order, ::testing::ElementsAre(T::open, T::answer, T::close));
    if (c.endsWithServerClose) {
        const auto* error = closeError(*closed);
        ASSERT_NE(error, nullptr) << platform::describe(closed->error);
        EXPECT_EQ(error->kind(), WebSocketError::Kind::closed);
        EXPECT_EQ(error->closeCode(), 4002);
    } else {
        const auto* error = connectionError(*closed);
        ASSERT_NE(error, nullptr) << platform::describe(closed->error);
        EXPECT_EQ(error->kind(), ConnectionError::Kind::timedOut);
        EXPECT_THAT(error->message(), ::testing::HasSubstr("of a probe"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Probes, WebSocketUnprovenProbeTest,
    ::testing::Values(UnprovenProbeCase{"AMessage", {{"cmd", "send"}, {"text", "sent before reading"}}, 3s, true, false},
                      UnprovenProbeCase{"APingFromTheServer", {{"cmd", "ping"}}, 3s, false, false},
                      // What a ping of ours could have carried, had it been a count of pings.
                      UnprovenProbeCase{"AnUnsolicitedPong", {{"cmd", "pong"}, {"data", "1"}}, 3s, false, false},
                      UnprovenProbeCase{"ACloseFromTheServer", {{"cmd", "close"}, {"code", 4002}}, 60s, false, true}),
    [](const auto& info) { return info.param.name; });

// A server that sends its close frame and then never ends the connection (it stopped reading, so
// it never sees our answer): the close ends at the close limit, reported as the server's close,
// with the idle check on or off.
class WebSocketServerStartedCloseTest : public WebSocketTest, public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(WebSocketServerStartedCloseTest, EndsWithinTheCloseLimit) {
    idleTimeout = GetParam();
    connectTimeout = 500ms;
    startServer({});
    auto socket = openClientTryingAgain(server->url("ws"));
    server->command({{"cmd", "stall"}});

    const auto began = std::chrono::steady_clock::now();
    server->command({{"cmd", "close"}, {"code", 4002}, {"reason", "moving"}});
    ASSERT_NO_FATAL_FAILURE(expectClose(4002, "moving"));
    // Far below both the server's own give-up (30 s) and the idle time.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_FALSE(socket->isConnected());
}

INSTANTIATE_TEST_SUITE_P(IdleCheck, WebSocketServerStartedCloseTest, ::testing::Values(0ms, 30s),
                         [](const auto& info) { return info.param == 0ms ? std::string("Off") : std::string("On"); });

// Every close ends within the close limit, ours or the server's, also when a write of ours is stuck
// before our close frame (the server stopped reading in the middle of it), with the idle check on
// or off.
struct CloseLimitCase {
    std::string name;
    bool ours;  // else the server's
    bool stuckWrite;
    std::chrono::milliseconds idleTimeout;
};
[[maybe_unused]] void PrintTo(const CloseLimitCase& c, std::ostream* os) { *os << c.name; }

class WebSocketCloseLimitTest : public WebSocketTest, public ::testing::WithParamInterface<CloseLimitCase> {};

TEST_P(WebSocketCloseLimitTest, EveryCloseEndsWithinTheCloseLimit) {
    const auto& c = GetParam();
    idleTimeout = c.idleTimeout;
    connectTimeout = 500ms;
    startServer({});
    auto socket = openClientTryingAgain(server->url("ws"));
    server->command({{"cmd", "stall"}});
    if (c.stuckWrite) socket->write(Data(16 * 1024 * 1024, 0x42));
    // Its ping waits behind the stuck write, or unanswered at the server: the close ends it.
    socket->probe(60s, answerRecorder());

    const auto began = std::chrono::steady_clock::now();
    if (c.ours)
        socket->disconnect(std::nullopt, 4001);
    else
        server->command({{"cmd", "close"}, {"code", 4002}, {"reason", "moving"}});
    ASSERT_NO_FATAL_FAILURE(expectClose(c.ours ? 4001 : 4002));
    // Far below the server's own give-up (30 s) and the idle time.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_FALSE(socket->isConnected());
    std::vector<Event::Type> order;
    for (const auto& event : delegate->events.all()) {
        order.push_back(event.type);
        if (event.type == Event::Type::answer) {
            EXPECT_FALSE(event.alive);
        }
    }
    using T = Event::Type;
    EXPECT_THAT(order, ::testing::ElementsAre(T::open, T::answer, T::close));
}

INSTANTIATE_TEST_SUITE_P(
    Closes, WebSocketCloseLimitTest,
    ::testing::Values(CloseLimitCase{"OursBehindAStuckWriteIdleCheckOff", true, true, 0ms},
                      CloseLimitCase{"OursBehindAStuckWriteIdleCheckOn", true, true, 30s},
                      CloseLimitCase{"OursUnansweredIdleCheckOff", true, false, 0ms},
                      CloseLimitCase{"OursUnansweredIdleCheckOn", true, false, 30s},
                      CloseLimitCase{"TheServersBehindAStuckWriteIdleCheckOff", false, true, 0ms},
                      CloseLimitCase{"TheServersBehindAStuckWriteIdleCheckOn", false, true, 30s}),
    [](const auto& info) { return info.param.name; });

// A close that ends the connection in the middle of a large message going out to a server that
// reads as fast as it can: the stream is between two parts of the message when the connection
// ends, and goes on to the next part before it sees the end, so the message must outlive the
// close. The close limit (or a forced time-out, down to none at all) passes at a different moment
// of the write each round.
class WebSocketMidWriteCloseTest : public WebSocketTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WebSocketMidWriteCloseTest, EndsTheConnectionWithoutTheMessageBeingWritten) {
    const bool forced = GetParam();
    idleTimeout = 0ms;
    RawServer server([](RawServer::Connection& s, int) { s.drain(); });
    for (int round = 0; round < (forced ? 60 : 10); ++round) {
        SCOPED_TRACE(round);
        // The close limit is also the connect limit, which a busy machine may run out of before
        // the connection opens: openClientTryingAgain() then connects again.
        const auto limit = std::chrono::milliseconds(forced ? round % 12 : 300 + 7 * round);
        connectTimeout = forced ? 10s : limit;
        delegate = std::make_shared<RecordingDelegate>(queue);
        auto socket = openClientTryingAgain(server.url());
        socket->write(Data(48 * 1024 * 1024, 0x05));
        if (forced)
            socket->disconnect(limit, 4001);
        else
            socket->disconnect(std::nullopt, 4001);
        ASSERT_NO_FATAL_FAILURE(expectClose(4001));
    }
}

INSTANTIATE_TEST_SUITE_P(Closes, WebSocketMidWriteCloseTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("ForcedTimeout") : std::string("CloseLimit"); });

// A server that answers our close frame with its own and then leaves the connection open: the
// close limit alone ends it, reported with the code of the server's answer. Nothing else may time
// the close out meanwhile: several rounds, so that the limit passing meets each step of the close.
class WebSocketAnsweredCloseTest : public WebSocketTest, public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(WebSocketAnsweredCloseTest, ACloseAnsweredOnAConnectionLeftOpenEndsAtTheCloseLimit) {
    idleTimeout = GetParam();
    connectTimeout = 300ms;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        RawServer server([](RawServer::Connection& s, int) {
            while (const auto frame = s.read()) {
                if (frame->opcode != RawServer::close) continue;
                s.send(RawServer::close, frame->payload);
                return s.hold();
            }
        });
        delegate = std::make_shared<RecordingDelegate>(queue);
        auto socket = openClientTryingAgain(server.url());
        const auto began = std::chrono::steady_clock::now();
        socket->disconnect(std::nullopt, 4001);
        ASSERT_NO_FATAL_FAILURE(expectClose(4001));
        EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
        EXPECT_FALSE(socket->isConnected());
    }
}

INSTANTIATE_TEST_SUITE_P(IdleCheck, WebSocketAnsweredCloseTest, ::testing::Values(0ms, 30s),
                         [](const auto& info) { return info.param == 0ms ? std::string("Off") : std::string("On"); });

// The stream answers a server's ping before it reads on, and its pong waits behind our write: when
// the server has stopped reading in the middle of that write, its close frame after the ping is
// never read, so no close limit starts. The idle check ends the connection all the same.
TEST_F(WebSocketTest, AServersCloseLeftUnreadBehindItsPingAndOurStuckWriteIsEndedByTheIdleCheck) {
    idleTimeout = 2s;
    connectTimeout = 500ms;
    std::atomic<bool> sentWhileOpen{false};
    RawServer server([&](RawServer::Connection& s, int) {
        // Only once our write is stuck: a ping that came while no write was under way would be
        // answered at once, and the close behind it read.
        if (!s.awaitStuckWrite()) return;
        s.send(RawServer::ping, "heartbeat");
        s.send(RawServer::close, std::string("\x0f\xa2", 2) + "moving");  // 4002
        sentWhileOpen = s.peerOpen();
        s.hold();
    });
    // Filled before connecting: under a sanitizer on a busy machine that takes a good part of the
    // idle time, which would otherwise pass with the connection open and nothing written.
    Data message(32 * 1024 * 1024, 0x07);
    auto socket = openClientTryingAgain(server.url());
    socket->write(std::move(message));

    const auto closed = delegate->next(Event::Type::close);
    ASSERT_TRUE(closed);
    const auto* error = connectionError(*closed);
    ASSERT_NE(error, nullptr) << platform::describe(closed->error);
    EXPECT_EQ(error->kind(), ConnectionError::Kind::timedOut);
    EXPECT_FALSE(socket->isConnected());
    // Else the connection ended before the server's ping and close went out, and proved nothing.
    EXPECT_TRUE(sentWhileOpen);
}

// A close asked for while a probe waits ends the connection as asked, not as a time-out.
TEST_F(WebSocketTest, ACloseAskedForDuringAProbeEndsTheConnectionItself) {
    idleTimeout = 0ms;
    startServer({});
    auto socket = openClient(server->url("ws"));
    server->command({{"cmd", "stall"}});
    socket->probe(200ms, answerRecorder());
    socket->disconnect(600ms, 1000);

    ASSERT_NO_FATAL_FAILURE(expectClose(1000));
    const auto all = delegate->events.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].type, Event::Type::answer);
    EXPECT_FALSE(all[1].alive);
}

TEST_F(WebSocketTest, AProbeWithoutAnOpenConnectionAnswersFalseOnTheCallbackQueue) {
    startServer({});
    auto socket = makeClient(server->url("ws"));
    socket->probe(1s, answerRecorder());  // never connected
    auto answer = delegate->next(Event::Type::answer);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->alive);
    EXPECT_TRUE(answer->onCallbackQueue);

    socket->connect();
    ASSERT_TRUE(delegate->next(Event::Type::open));
    socket->disconnect();
    socket->probe(1s, answerRecorder());  // closing
    answer = delegate->next(Event::Type::answer);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->alive);
    ASSERT_TRUE(delegate->next(Event::Type::close));
    socket->probe(1s, answerRecorder());  // closed
    answer = delegate->next(Event::Type::answer);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->alive);
}

TEST_F(WebSocketTest, AQuietConnectionWhoseServerAnswersPingsStaysOpen) {
    idleTimeout = 800ms;
    startServer({});
    auto socket = openClient(server->url("ws"));

    // Three idle times without a message either way: the pings sent half-way keep it open.
    const auto isClose = [](const Event& e) { return e.type == Event::Type::close; };
    EXPECT_FALSE(delegate->events.waitFor(isClose, 3 * idleTimeout));
    EXPECT_TRUE(socket->isConnected());
    socket->write(std::string("still here"));
    const auto text = delegate->next(Event::Type::text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "still here");
    // The server printed the pings it answered before the message that came after them.
    ASSERT_TRUE(server->waitForEvent("message"));
    EXPECT_GE(server->count("ping"), 3u);
}

TEST_F(WebSocketTest, DestroyingTheClientClosesTheConnectionWithoutFurtherCallbacks) {
    startServer({});
    auto socket = openClient(server->url("ws"));
    socket.reset();

    const auto serverClose = server->waitForEvent("close");
    ASSERT_TRUE(serverClose);
    EXPECT_EQ((*serverClose)["code"], 1001);
    // The close the server answered was handled on the I/O thread; the client heard nothing.
    auto other = openClient(server->url("ws"));
    EXPECT_EQ(delegate->count(Event::Type::close), 0u);

    // Destroyed while still connecting: nothing to wait for, nothing reported.
    auto connecting = makeClient(server->url("ws"));
    connecting->connect();
    connecting.reset();
    other->disconnect();
    ASSERT_TRUE(delegate->next(Event::Type::close));
    EXPECT_EQ(delegate->count(Event::Type::close), 1u);
}

TEST_F(WebSocketTest, SecureConnectionWithTheTrustedAuthority) {
    const auto& certs = testsupport::trustTestCertificateAuthority();
    startTlsServer(certs.serverCertificate, certs.serverKey);

    // A host name: sent as server name indication and checked against the certificate.
    auto byName = openClient("wss://localhost:" + std::to_string(server->port()) + "/");
    byName->write(std::string("over tls"));
    const auto text = delegate->next(Event::Type::text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "over tls");
    auto connection = server->waitForEvent("connection");
    ASSERT_TRUE(connection);
    EXPECT_EQ((*connection)["servername"], "localhost");

    // An address: checked against the certificate's IP entry, never sent as a server name.
    auto byAddress = openClient(server->url("wss", "/"));
    connection = server->waitForEvent("connection");
    ASSERT_TRUE(connection);
    EXPECT_EQ((*connection)["servername"], false);
}

struct TlsCase {
    std::string name;
    bool selfSignedServer;  // else the certificate for the wrong host
    bool allowSelfSigned;
    bool opens;
};

class WebSocketTlsTest : public WebSocketTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(WebSocketTlsTest, ChecksTheCertificate) {
    const auto& certs = testsupport::trustTestCertificateAuthority();
    const auto& c = GetParam();
    if (c.selfSignedServer)
        startTlsServer(certs.selfSignedCertificate, certs.selfSignedKey);
    else
        startTlsServer(certs.wrongHostCertificate, certs.wrongHostKey);

    auto socket = makeClient("wss://localhost:" + std::to_string(server->port()) + "/", {}, c.allowSelfSigned);
    socket->connect();
    const auto event = delegate->events.waitForNext();
    ASSERT_TRUE(event);
    if (c.opens) {
        EXPECT_EQ(event->type, Event::Type::open) << platform::describe(event->error);
        return;
    }
    ASSERT_EQ(event->type, Event::Type::close);
    const auto* error = connectionError(*event);
    ASSERT_NE(error, nullptr) << platform::describe(event->error);
    EXPECT_EQ(error->kind(), ConnectionError::Kind::tls);
    EXPECT_EQ(server->count("connection"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Certificates, WebSocketTlsTest,
                         ::testing::Values(TlsCase{"SelfSignedRefusedByDefault", true, false, false},
                                           TlsCase{"SelfSignedAcceptedWhenAllowed", true, true, true},
                                           TlsCase{"WrongHostRefused", false, false, false},
                                           TlsCase{"WrongHostRefusedEvenWhenSelfSignedAllowed", false, true, false}),
                         [](const auto& info) { return info.param.name; });

TEST(WebSocketCreateTest, RefusesUnusableUrlsAndProtocols) {
    for (const std::string url : {"ftp://host/", "ws://", "ws:///path", "ws://host:99999/", "ws://ho st/",
                                  "ws://host/\r\nX-Injected: 1", "ws://user@host/", "not a url"})
        EXPECT_EQ(WebSocket::create(url), nullptr) << url;
    EXPECT_EQ(WebSocket::create("ws://host/", {"z x"}), nullptr);
    EXPECT_EQ(WebSocket::create("ws://host/", {"zx\r\nX-Injected: 1"}), nullptr);
    EXPECT_NE(WebSocket::create("ws://host/", {"zx"}), nullptr);
    EXPECT_NE(WebSocket::create("https://[::1]:8443/path?q=1"), nullptr);
}

TEST(WebSocketCreateTest, WritesBeforeConnectingAreDroppedQuietly) {
    auto socket = WebSocket::create("ws://127.0.0.1:9/");
    ASSERT_NE(socket, nullptr);
    socket->write(std::string("nobody listens"));
    socket->disconnect();
    EXPECT_FALSE(socket->isConnected());
}

// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const ServerCloseCase& c, std::ostream* os) { *os << "code " << c.code; }
[[maybe_unused]] void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }
[[maybe_unused]] void PrintTo(const SilentServerCase& c, std::ostream* os) { *os << c.name; }
[[maybe_unused]] void PrintTo(const StalledProbeCase& c, std::ostream* os) { *os << c.name; }

}  // namespace
