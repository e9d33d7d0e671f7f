/*
 * Runs the socket.io client's Manager and Socket against a Node echo server that each test starts
 * for itself, steering the server with JSON commands and reading the events it logs. Every fixture
 * socket registers handlers that push a named Received record into one shared inbox. Tests then
 * wait on that inbox by event name with next, count what has already arrived, or call settle to be
 * sure earlier deliveries are done. Managers and sockets stay in the fixture until TearDown drops
 * them. Tests of the reconnect wait plug in a virtual-time scheduler, so the wait only passes when
 * the test advances the clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "platform/core/Base64.hpp"
#include "platform/log/Log.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"
#include "platform/socketio/Manager.hpp"
#include "tests/support/NodeServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/Wait.hpp"
#include "tests/support/LowerLayerDebug.hpp"

namespace {

using platform::Data;
using platform::socketio::Json;
using platform::socketio::Manager;
using platform::socketio::Options;
using platform::socketio::Socket;
using platform::socketio::Status;
using testsupport::Inbox;
using testsupport::NodeServer;
using namespace std::chrono_literals;

// One delivered event: the name its handler was registered under, and the arguments that handler
// received.
struct Received {
    std::string event;
    std::vector<Json> items;
};

using Events = Inbox<Received>;

// The client-side events that every fixture socket listens for, on top of the server events passed
// to makeSocket.
const std::vector<std::string> kClientEvents{"connect", "disconnect", "error", "reconnect", "reconnectAttempt"};

Data randomBytes(std::size_t size) {
    // A fixed seed of 12345 gives the same bytes on every run, so a failure can be reproduced.
    // Each byte keeps the low 8 bits of one 32-bit draw.
    std::mt19937 generator(12345);
    Data data(size);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(generator());
    return data;
}

class SocketIOTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The handlers hold the inbox, not the fixture; dropping the clients here still keeps
        // their work from outliving the test.
        sockets.clear();
        managers.clear();
    }

    // Replaces any server already held. The flags, such as --namespaces, --auth-token or
    // --ping-interval, configure the echo script for one test.
    void startServer(std::vector<std::string> args = {}) {
        server = NodeServer::start("socketio-echo.js", std::move(args));
    }

    // A 100 ms reconnect wait lets tests that run on the real clock see a reconnection follow a
    // drop quickly.
    static Options quickOptions() {
        Options options;
        options.reconnectWait = 100ms;
        return options;
    }

    // An empty url stands for the running server's http url. The manager is also kept in managers,
    // so it lives until TearDown.
    std::shared_ptr<Manager> makeManager(Options options = quickOptions(), std::string url = "") {
        if (url.empty()) url = server->url("http");
        auto manager = Manager::create(url, std::move(options));
        EXPECT_NE(manager, nullptr) << url;
        managers.push_back(manager);
        return manager;
    }

    // A socket whose client events and the given server events land in `events`.
    std::shared_ptr<Socket> makeSocket(const std::shared_ptr<Manager>& manager, const std::string& nsp = "/",
                                       std::vector<std::string> serverEvents = {"echo", "news"}) {
        // Asking the manager again for the same namespace returns this same socket, as the first
        // test checks with "kapi".
        auto socket = manager->socket(nsp);
        auto names = kClientEvents;
        names.insert(names.end(), serverEvents.begin(), serverEvents.end());
        for (const auto& name : names) {
            // The handler copies the inbox pointer and the name rather than capturing the fixture.
            // Each record is therefore tagged with the name it was registered for, and the inbox
            // outlives the fixture if needed.
            socket->on(name, [inbox = events, name](const std::vector<Json>& items) { inbox->push({name, items}); });
        }
        sockets.push_back(socket);
        return socket;
    }

    // An empty optional means no matching record arrived before the deadline. The per-thread
    // ordering test relies on successive calls returning successive matches.
    std::optional<Received> next(const std::string& event, std::chrono::milliseconds deadline = testsupport::kDeadline) {
        return events->waitFor([&](const Received& r) { return r.event == event; }, deadline);
    }
    // Counts the matching records present right now, without waiting. A zero is only meaningful
    // once something such as settle or a later next has shown that delivery caught up.
    std::size_t count(const std::string& event) const {
        return events->count([&](const Received& r) { return r.event == event; });
    }

    // Connects and waits for "connect".
    std::shared_ptr<Socket> connected(const std::shared_ptr<Manager>& manager, const std::string& nsp = "/",
                                      std::optional<Json> auth = std::nullopt) {
        auto socket = makeSocket(manager, nsp);
        socket->connect(std::move(auth));
        // The failure is recorded, but the socket is still returned, so the test goes on and
        // reports its own expectations.
        const auto connect = next("connect");
        EXPECT_TRUE(connect) << "no connect event";
        return socket;
    }

    // Emits on a socket that is not connected and waits for the "error" that reports it: every
    // event the manager had to deliver before has been delivered by then.
    void settle(const std::shared_ptr<Socket>& socket) {
        socket->emit("marker");
        // The match needs a string first item containing the quoted name "marker". An earlier,
        // unrelated error can then not be taken for this one.
        ASSERT_TRUE(events->waitFor([](const Received& r) {
            return r.event == "error" && !r.items.empty() && r.items[0].is_string() &&
                   r.items[0].get<std::string>().find("\"marker\"") != std::string::npos;
        }));
    }

    // Held by shared_ptr so that handlers can keep the inbox alive on their own.
    std::shared_ptr<Events> events = std::make_shared<Events>();
    // Declared before managers and sockets, so it is destroyed after them, since members are
    // destroyed in reverse order.
    std::unique_ptr<NodeServer> server;
    std::vector<std::shared_ptr<Manager>> managers;
    std::vector<std::shared_ptr<Socket>> sockets;
};

TEST_F(SocketIOTest, JoinsANamespaceWithItsAuthPayload) {
    // Two namespaces, and joins are only accepted with an auth payload whose token is "abc".
    startServer({"--namespaces=/,/kapi", "--auth-token=abc"});
    auto manager = makeManager();
    auto socket = makeSocket(manager, "/kapi");
    EXPECT_EQ(socket->status(), Status::notConnected);
    // The name without its leading slash finds the same socket, so namespace names are normalised
    // before lookup.
    EXPECT_EQ(manager->socket("kapi"), socket);

    socket->connect(Json{{"token", "abc"}});
    const auto connect = next("connect");
    ASSERT_TRUE(connect);
    // The connect event carries the namespace that was joined.
    EXPECT_EQ(connect->items, std::vector<Json>{"/kapi"});
    EXPECT_EQ(socket->status(), Status::connected);
    EXPECT_EQ(manager->status(), Status::connected);

    const auto engine = server->waitForEvent("engineConnection");
    ASSERT_TRUE(engine);
    // The engine handshake query shows protocol version 4 and a websocket transport.
    EXPECT_EQ((*engine)["query"]["EIO"], "4");
    EXPECT_EQ((*engine)["query"]["transport"], "websocket");
    const auto connection = server->waitForEvent("connection");
    ASSERT_TRUE(connection);
    EXPECT_EQ((*connection)["nsp"], "/kapi");
    // The server logs only the auth keys, never their values, so the test can check the payload
    // without the token showing up in the log.
    EXPECT_EQ((*connection)["authKeys"], Json::array({"token"}));
}

TEST_F(SocketIOTest, ARefusedJoinReportsTheServersError) {
    startServer({"--namespaces=/,/kapi", "--auth-token=abc"});
    auto manager = makeManager();
    auto socket = makeSocket(manager, "/kapi");
    socket->connect(Json{{"token", "wrong"}});

    const auto error = next("error");
    ASSERT_TRUE(error);
    ASSERT_EQ(error->items.size(), 1u);
    // The server's refusal, message and data, reaches the error handler as one object.
    EXPECT_EQ(error->items[0]["message"], "not authorized");
    EXPECT_EQ(error->items[0]["data"]["hint"], "send auth.token");
    EXPECT_EQ(socket->status(), Status::disconnected);
    EXPECT_EQ(count("connect"), 0u);
    // Nothing else uses the connection: it closes.
    EXPECT_TRUE(server->waitForEvent("engineClose"));
}

TEST_F(SocketIOTest, JsonEventsTravelBothWays) {
    startServer();
    auto manager = makeManager();
    auto socket = connected(manager);

    // Mixes every JSON kind in one emit: a nested object with a non-ASCII string, integer, double,
    // string, array, null and bool. The echo must return them unchanged and in order.
    const std::vector<Json> items{Json{{"text", "h\xC3\xA9"}, {"n", 1}}, 42, 2.5, "x", Json::array({1, 2}), nullptr,
                                  true};
    socket->emit("echo", items);
    const auto echo = next("echo");
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->items, items);
    const auto received = server->waitForEvent("received");
    ASSERT_TRUE(received);
    EXPECT_EQ((*received)["name"], "echo");
    // The server's "received" log shows the arguments as the server decoded them, independent of
    // the echo path.
    EXPECT_EQ(Json((*received)["args"]), Json(items));

    // A server command pushes an unsolicited "news" event to the client.
    server->command({{"cmd", "emit"}, {"event", "news"}, {"args", Json::array({Json{{"a", 1}}, "b"})}});
    const auto news = next("news");
    ASSERT_TRUE(news);
    EXPECT_EQ(news->items, (std::vector<Json>{Json{{"a", 1}}, "b"}));
}

TEST_F(SocketIOTest, BinaryAttachmentsTravelBothWaysIntact) {
    startServer();
    auto manager = makeManager();
    auto socket = connected(manager);

    // As large as socket.io's default frame limit of 1 MB lets through.
    const Data megabyte = randomBytes(1000 * 1000 - 16);
    const Data small{0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0xFF};
    // One attachment at top level and one nested inside an object, so both placeholder positions
    // are covered in each direction.
    socket->emit("echo", {Json::binary(megabyte), Json{{"meta", Json::binary(small)}, {"n", 7}}, "tail"});

    const auto echo = next("echo");
    ASSERT_TRUE(echo);
    ASSERT_EQ(echo->items.size(), 3u);
    ASSERT_TRUE(echo->items[0].is_binary());
    EXPECT_TRUE(static_cast<const Data&>(echo->items[0].get_binary()) == megabyte);
    EXPECT_EQ(echo->items[1], (Json{{"meta", Json::binary(small)}, {"n", 7}}));
    EXPECT_EQ(echo->items[2], "tail");

    const auto received = server->waitForEvent("received");
    ASSERT_TRUE(received);
    const auto& args = (*received)["args"];
    // The server logs the large buffer as its length and the small one as base64 under "$binary",
    // so each can be compared with what was sent.
    EXPECT_EQ(args[0]["length"], megabyte.size());
    EXPECT_EQ(args[1]["meta"]["$binary"], platform::base64::encode(small));

    const Data pushed{1, 2, 3, 250};
    // In a server command, an object holding "$binary" stands for a binary argument. The client
    // has to deliver it as Json::binary.
    server->command({{"cmd", "emit"},
                     {"event", "news"},
                     {"args", Json::array({Json{{"$binary", platform::base64::encode(pushed)}}, "after"})}});
    const auto news = next("news");
    ASSERT_TRUE(news);
    EXPECT_EQ(news->items, (std::vector<Json>{Json::binary(pushed), "after"}));
}

TEST_F(SocketIOTest, OnceAndOffRemoveHandlers) {
    startServer();
    auto manager = makeManager();
    auto socket = connected(manager);
    // Atomic because the handlers may run on a thread other than the test's.
    std::atomic<int> every{0}, single{0}, removed{0};
    socket->on("tick", [&every](const auto&) { ++every; });
    socket->once("tick", [&single](const auto&) { ++single; });
    const auto removable = socket->on("tick", [&removed](const auto&) { ++removed; });

    const auto push = [&](const std::string& event) {
        server->command({{"cmd", "emit"}, {"event", event}, {"args", Json::array()}});
    };
    // Each "tick" is followed by "news". Once "news" arrives, the earlier "tick" has already been
    // handled, which relies on in-order delivery.
    push("tick");
    push("news");
    ASSERT_TRUE(next("news"));
    // off with the handle returned by on removes only that handler.
    socket->off(removable);
    push("tick");
    push("news");
    ASSERT_TRUE(next("news"));
    // off by name removes every remaining handler for "tick".
    socket->off("tick");
    push("tick");
    push("news");
    ASSERT_TRUE(next("news"));

    // Round one raises all three counters to 1. Round two, after removable is gone, raises only
    // every, to 2. Round three reaches no handler. That leaves 2, 1 and 1.
    EXPECT_EQ(every.load(), 2);
    EXPECT_EQ(single.load(), 1);
    EXPECT_EQ(removed.load(), 1);
}

TEST_F(SocketIOTest, AnsweredPingsKeepAQuietConnectionAlive) {
    // A time-out that a loaded machine still answers in: the server closes on a late pong too.
    startServer({"--ping-interval=100", "--ping-timeout=1000"});
    auto manager = makeManager();
    auto socket = connected(manager);

    // Twenty answered pings: well past the server's interval plus time-out.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(server->waitForEvent("heartbeat")) << i;

    // No engine close on the server and no disconnect on the client: every ping was answered in
    // time.
    EXPECT_EQ(server->count("engineClose"), 0u);
    EXPECT_EQ(count("disconnect"), 0u);
    EXPECT_EQ(socket->status(), Status::connected);
    socket->emit("echo", {"still here"});
    ASSERT_TRUE(next("echo"));
}

TEST_F(SocketIOTest, AServerThatStopsPingingIsTakenForDead) {
    // A short interval for a quick verdict; a time-out that a loaded machine still answers in, for
    // the connection that follows, which the server keeps pinging.
    startServer({"--ping-interval=100", "--ping-timeout=2000"});
    auto manager = makeManager();
    auto socket = connected(manager);
    // The frozen server stops pinging. The client has to notice on its own and close with "ping
    // timeout".
    server->command({{"cmd", "freeze"}});

    const auto disconnect = next("disconnect");
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(disconnect->items, std::vector<Json>{"ping timeout"});
    // After the ping timeout the client reconnects by itself, and the join sends a fresh connect
    // event.
    ASSERT_TRUE(next("connect"));
    // One new engine connection for the reconnection: counted up to the namespace's join on it,
    // whatever its heartbeat does after that.
    std::size_t engines = 0;
    std::size_t joins = 0;
    // Walks the server's log lines in order and stops at the second "connection". Engine
    // connections logged after the rejoin are therefore not counted. Expected order:
    // engineConnection, connection, engineConnection, connection, which gives 2 and 2.
    for (const auto& line : server->lines()) {
        const auto event = line.value("event", "");
        if (event == "connection" && ++joins == 2) break;
        if (event == "engineConnection") ++engines;
    }
    EXPECT_EQ(joins, 2u);
    EXPECT_EQ(engines, 2u);
}

// The parameter is the server's drop mode, passed unchanged to its "drop" command.
class SocketIOReconnectTest : public SocketIOTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SocketIOReconnectTest, ConnectsAgainAfterTheWait) {
    startServer({"--namespaces=/,/kapi", "--auth-token=abc"});
    auto clock = platform::rx::VirtualTimeScheduler::create();
    Options options;
    // With the virtual scheduler, the 5 s wait only passes through advanceBy, so the test controls
    // exactly when the attempt fires.
    options.reconnectWait = 5s;
    options.scheduler = clock;
    auto manager = makeManager(options);
    auto socket = connected(manager, "/kapi", Json{{"token", "abc"}});

    server->command({{"cmd", "drop"}, {"mode", GetParam()}});
    ASSERT_TRUE(next("disconnect"));
    const auto reconnect = next("reconnect");
    ASSERT_TRUE(reconnect);
    // After "reconnect" the socket waits in connecting until the attempt.
    EXPECT_EQ(socket->status(), Status::connecting);

    // Stops 1 ms short of the wait. settle ensures an attempt that had fired would already be
    // counted.
    clock->advanceBy(5s - 1ms);
    settle(socket);
    EXPECT_EQ(count("reconnectAttempt"), 0u);

    // The last millisecond reaches exactly 5 s, which fires the first attempt, numbered 1.
    clock->advanceBy(1ms);
    const auto attempt = next("reconnectAttempt");
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->items, std::vector<Json>{1});
    ASSERT_TRUE(next("connect"));
    EXPECT_EQ(socket->status(), Status::connected);

    // The join carried the auth payload again.
    ASSERT_TRUE(server->waitForEvent("connection"));
    const auto second = server->waitForEvent("connection");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["authKeys"], Json::array({"token"}));
    socket->emit("echo", {"back"});
    ASSERT_TRUE(next("echo"));
}

INSTANTIATE_TEST_SUITE_P(Drops, SocketIOReconnectTest, ::testing::Values("terminate", "close"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(SocketIOTest, DisconnectDuringTheReconnectWaitStopsIt) {
    startServer();
    auto clock = platform::rx::VirtualTimeScheduler::create();
    Options options;
    options.reconnectWait = 5s;
    options.scheduler = clock;
    auto manager = makeManager(options);
    auto socket = connected(manager);

    server->command({{"cmd", "drop"}, {"mode", "terminate"}});
    ASSERT_TRUE(next("reconnect"));
    // Disconnecting inside the reconnect wait leaves the socket disconnected at once.
    socket->disconnect();
    EXPECT_EQ(socket->status(), Status::disconnected);

    // 60 s is far past the 5 s wait, so a surviving timer would have fired.
    clock->advanceBy(60s);
    settle(socket);
    EXPECT_EQ(count("reconnectAttempt"), 0u);
    EXPECT_EQ(count("connect"), 1u);
    EXPECT_EQ(socket->status(), Status::disconnected);
    EXPECT_EQ(manager->status(), Status::disconnected);
    // Nothing is left queued on the scheduler: the pending attempt was cancelled, not just
    // skipped.
    EXPECT_EQ(clock->pendingCount(), 0u);
    EXPECT_EQ(server->count("engineConnection"), 1u);
}

TEST_F(SocketIOTest, AServerSideDisconnectIsFinalUntilConnectedAgain) {
    startServer();
    auto manager = makeManager();
    auto socket = connected(manager);

    server->command({{"cmd", "disconnect"}, {"nsp", "/"}});
    const auto disconnect = next("disconnect");
    ASSERT_TRUE(disconnect);
    // A server-side disconnect gives the reason "io server disconnect" and no "reconnect" follows.
    // The engine connection closes because no namespace is using it any more.
    EXPECT_EQ(disconnect->items, std::vector<Json>{"io server disconnect"});
    EXPECT_EQ(socket->status(), Status::disconnected);
    EXPECT_TRUE(server->waitForEvent("engineClose"));
    EXPECT_EQ(count("reconnect"), 0u);

    // A later explicit connect opens a new connection and works as before.
    socket->connect();
    ASSERT_TRUE(next("connect"));
    socket->emit("echo", {1});
    ASSERT_TRUE(next("echo"));
}

TEST_F(SocketIOTest, UserDisconnectLeavesTheNamespaceAndClosesTheUnusedConnection) {
    startServer({"--namespaces=/,/kapi"});
    auto manager = makeManager();
    auto main = connected(manager, "/");
    auto kapi = connected(manager, "/kapi");
    // Both namespaces share one engine connection.
    EXPECT_EQ(server->count("engineConnection"), 1u);  // both namespaces share one connection

    kapi->disconnect();
    const auto left = next("disconnect");
    ASSERT_TRUE(left);
    // A user disconnect reports "io client disconnect" and leaves only that namespace. The server
    // logs its departure.
    EXPECT_EQ(left->items, std::vector<Json>{"io client disconnect"});
    const auto serverSide = server->waitForEvent("disconnect");
    ASSERT_TRUE(serverSide);
    EXPECT_EQ((*serverSide)["nsp"], "/kapi");
    main->emit("echo", {"main still works"});
    ASSERT_TRUE(next("echo"));

    main->disconnect();
    ASSERT_TRUE(next("disconnect"));
    // Leaving the last namespace closes the engine connection, and the manager reports
    // disconnected.
    ASSERT_TRUE(server->waitForEvent("engineClose"));
    EXPECT_EQ(manager->status(), Status::disconnected);
}

TEST_F(SocketIOTest, ConnectIsIdempotentWhileConnecting) {
    startServer();
    auto manager = makeManager();
    auto socket = makeSocket(manager);
    // Two threads each call connect five times while the first connect is still in progress.
    std::thread other([socket] {
        for (int i = 0; i < 5; ++i) socket->connect();
    });
    for (int i = 0; i < 5; ++i) socket->connect();
    other.join();

    ASSERT_TRUE(next("connect"));
    socket->emit("echo", {1});
    ASSERT_TRUE(next("echo"));
    // Ten calls result in exactly one connect event, one engine connection and one namespace join.
    EXPECT_EQ(count("connect"), 1u);
    EXPECT_EQ(server->count("engineConnection"), 1u);
    EXPECT_EQ(server->count("connection"), 1u);
}

TEST_F(SocketIOTest, EmitsFromManyThreadsAllArriveInPerThreadOrder) {
    startServer();
    auto manager = makeManager();
    auto socket = connected(manager);
    // 4 threads of 50 emits each makes 200 echoes to collect.
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([socket, t] {
            for (int i = 0; i < kEach; ++i) socket->emit("echo", {t, i});
        });
    }
    for (auto& thread : threads) thread.join();

    // last starts at -1 for every thread, so the first echo from a thread must carry i == 0.
    // Echoes from different threads may interleave freely.
    std::vector<int> last(kThreads, -1);
    for (int n = 0; n < kThreads * kEach; ++n) {
        const auto echo = next("echo");
        ASSERT_TRUE(echo) << n;
        const int t = echo->items[0].get<int>();
        const int i = echo->items[1].get<int>();
        EXPECT_EQ(i, last[static_cast<std::size_t>(t)] + 1);
        last[static_cast<std::size_t>(t)] = i;
    }
}

// At socket.io's default limit of 1 MB, as users meet it: the server would close the connection
// on a larger frame, so the client refuses it and keeps the connection for everything else.
TEST_F(SocketIOTest, AnEmitOverTheServersLimitIsRefusedAndTheConnectionKept) {
    startServer();
    auto manager = makeManager();
    auto socket = connected(manager);

    // Without a failure handler the refusal is an "error" event.
    socket->emit("echo", {Json::binary(Data(1024 * 1024, 7))});
    const auto error = next("error");
    ASSERT_TRUE(error);
    EXPECT_THAT(error->items[0].get<std::string>(), ::testing::HasSubstr("limit of 1000000"));

    // With one, it goes there only; a text frame counts as well as a binary one.
    auto refusals = std::make_shared<Inbox<platform::socketio::EmitError>>();
    // The string alone is 1,000,000 characters. Encoded with the event name and brackets, the
    // frame goes over the limit, so the handler gets a tooLarge refusal naming "echo".
    socket->emit("echo", {std::string(1000 * 1000, 'x')},
                 [refusals](const platform::socketio::EmitError& e) { refusals->push(e); });
    const auto refusal = refusals->waitForNext();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind(), platform::socketio::EmitError::Kind::tooLarge);
    EXPECT_EQ(refusal->event(), "echo");

    // A 500-byte attachment is within the limit: it is echoed, and the failure handler is never
    // called.
    socket->emit("echo", {Json::binary(Data(500, 7))}, [refusals](const platform::socketio::EmitError& e) { refusals->push(e); });
    ASSERT_TRUE(next("echo"));
    // Still one error, no disconnect and one refusal: each oversized emit was rejected alone, and
    // the connection stayed up.
    EXPECT_EQ(count("error"), 1u);
    EXPECT_EQ(count("disconnect"), 0u);
    EXPECT_EQ(refusals->all().size(), 1u);
    EXPECT_EQ(socket->status(), Status::connected);
}

// Copying, writing and masking JSON recurse once per level: a message nested 100,000 deep would
// overflow the stack. It is dropped at parse time and the connection carries on.
TEST_F(SocketIOTest, AMessageNestedTooDeeplyIsDroppedAndLaterEventsStillArrive) {
    startServer();
    auto manager = makeManager();
    auto socket = connected(manager);

    const std::size_t depth = 100000;
    // 100,000 nested empty arrays as one argument of a "news" event.
    const auto deep = R"(42["news",)" + std::string(depth, '[') + std::string(depth, ']') + "]";
    // 50,000 nested objects of the form {"a": ... } around a 1, closed by 50,000 braces.
    const auto deepObject = R"(42["news",)" + [&] {
        std::string text;
        for (int i = 0; i < 50000; ++i) text += R"({"a":)";
        text += "1";
        text += std::string(50000, '}');
        return text;
    }() + "]";
    // A "raw" command sends each frame exactly as written, bypassing the server's encoder.
    server->command({{"cmd", "raw"}, {"frames", Json::array({deep, deepObject})}});
    server->command({{"cmd", "emit"}, {"event", "news"}, {"args", Json::array({"after"})}});

    const auto after = next("news");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->items, std::vector<Json>{"after"});
    // Only the follow-up event arrived: neither deep frame produced a "news" delivery.
    EXPECT_EQ(count("news"), 1u);
    EXPECT_EQ(socket->status(), Status::connected);
}

TEST_F(SocketIOTest, MalformedFramesAreDroppedAndLaterEventsStillArrive) {
    startServer();
    auto manager = makeManager();
    auto socket = connected(manager);

    // Empty, truncated, unknown-type and ill-formed frames, packets for a namespace that was never
    // joined, stray attachments, and a binary packet cut short by an ordinary event.
    const Json frames = Json::array({
        "", "9", "4", "42", "42{", "42[1]", "42[]", "4/kapi", "0{\"sid\"", "3", "45-[\"news\"]", "4999999-[]",
        R"(451-["news",{"_placeholder":true,"num":3}])", Json{{"$binary", "AAEC"}},  // names a missing attachment
        Json{{"$binary", "AAEC"}},                                                   // awaited by nothing
        R"(451-["news","cut short"])", R"(42["news","interrupts the binary packet"])",
        "2probe",
    });
    // Sent before the normal emit, so that event can only arrive after the client has dealt with
    // every bad frame.
    server->command({{"cmd", "raw"}, {"frames", frames}});
    server->command({{"cmd", "emit"}, {"event", "news"}, {"args", Json::array({"after"})}});

    const auto first = next("news");
    ASSERT_TRUE(first);
    // Of all the raw frames, only the event that interrupted the pending binary packet is
    // delivered, ahead of the later "after".
    EXPECT_EQ(first->items, std::vector<Json>{"interrupts the binary packet"});
    const auto second = next("news");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->items, std::vector<Json>{"after"});
    EXPECT_EQ(count("news"), 2u);
    EXPECT_EQ(socket->status(), Status::connected);
    EXPECT_EQ(count("disconnect"), 0u);
}

// A server naming one attachment again and again would make the client copy it each time: past
// the bound the packet is dropped as malformed, and the connection carries on.
TEST_F(SocketIOTest, APacketNamingOneAttachmentTooOftenIsDroppedAndLaterEventsStillArrive) {
    startServer();
    auto manager = makeManager();
    auto socket = connected(manager);

    // About 60 kB of placeholders naming one 100 kB attachment 2,000 times: 200 MB once resolved.
    std::string text = R"(451-["news")";
    // 2,000 placeholders, all with num 0, in one packet announcing a single attachment.
    for (int i = 0; i < 2000; ++i) text += R"(,{"_placeholder":true,"num":0})";
    text += "]";
    // The 100,000-byte attachment follows the packet as its own frame.
    server->command({{"cmd", "raw"}, {"frames", Json::array({text, Json{{"$zeros", 100000}}})}});
    server->command({{"cmd", "emit"}, {"event", "news"}, {"args", Json::array({"after"})}});

    const auto after = next("news");
    ASSERT_TRUE(after);
    // More than one item would mean the flood packet was delivered in place of "after".
    ASSERT_EQ(after->items.size(), 1u) << "the packet went through";
    EXPECT_EQ(after->items[0], "after");
    EXPECT_EQ(count("news"), 1u);
    EXPECT_EQ(count("disconnect"), 0u);
    EXPECT_EQ(socket->status(), Status::connected);
}

TEST_F(SocketIOTest, EmitWhileNotConnectedIsReportedAsAnError) {
    startServer();
    auto manager = makeManager();
    auto socket = makeSocket(manager);
    // Emitting before any connect reports "not connected" through "error", and opens no engine
    // connection to the server.
    socket->emit("early", {1});
    const auto error = next("error");
    ASSERT_TRUE(error);
    EXPECT_THAT(error->items[0].get<std::string>(), ::testing::HasSubstr("not connected"));
    EXPECT_EQ(server->count("engineConnection"), 0u);
}

TEST_F(SocketIOTest, SecureConnectionsCheckTheCertificate) {
    // The server presents a self-signed certificate that the trusted test authority did not issue.
    const auto& certs = testsupport::trustTestCertificateAuthority();
    server = NodeServer::start("socketio-echo.js", {testsupport::tlsCertArgument(certs.selfSignedCertificate),
                                                    testsupport::tlsKeyArgument(certs.selfSignedKey)});
    const auto url = "https://localhost:" + std::to_string(server->port());

    Options refusing = quickOptions();
    // With reconnects off, the failed attempt is final, so the status can be checked as
    // disconnected.
    refusing.reconnects = false;
    auto refused = makeSocket(makeManager(refusing, url));
    refused->connect();
    const auto error = next("error");
    ASSERT_TRUE(error);
    EXPECT_THAT(error->items[0].get<std::string>(), ::testing::HasSubstr("certificate"));
    EXPECT_EQ(refused->status(), Status::disconnected);
    // The TLS handshake failed before any engine connection reached the server.
    EXPECT_EQ(server->count("engineConnection"), 0u);

    Options allowing = quickOptions();
    // selfSigned lets the same certificate through.
    allowing.selfSigned = true;
    auto allowed = makeSocket(makeManager(allowing, url));
    allowed->connect();
    ASSERT_TRUE(next("connect"));
}

TEST_F(SocketIOTest, SecureOptionUsesTlsWhateverTheScheme) {
    const auto& certs = testsupport::trustTestCertificateAuthority();
    server = NodeServer::start("socketio-echo.js", {testsupport::tlsCertArgument(certs.serverCertificate),
                                                    testsupport::tlsKeyArgument(certs.serverKey),
                                                    "--path=/app/socket.io"});
    Options options = quickOptions();
    // secure forces TLS even though the url says http. The custom path has to match the server's
    // --path.
    options.secure = true;
    options.path = "/app/socket.io";
    auto socket = connected(makeManager(options, "http://localhost:" + std::to_string(server->port())));
    socket->emit("echo", {"tls"});
    ASSERT_TRUE(next("echo"));
}

TEST_F(SocketIOTest, DestructionNeverBlocksAndCallsNothingBack) {
    startServer();

    {  // connected
        // Destroying a connected manager and socket closes the connection without calling the
        // disconnect handler.
        auto manager = Manager::create(server->url("http"), quickOptions());
        auto socket = manager->socket("/");
        socket->on("connect", [inbox = events](const auto&) { inbox->push({"connect", {}}); });
        socket->on("disconnect", [inbox = events](const auto&) { inbox->push({"disconnect", {}}); });
        socket->connect();
        ASSERT_TRUE(next("connect"));
    }
    ASSERT_TRUE(server->waitForEvent("engineClose"));

    {  // waiting to reconnect
        // Destroyed while waiting to reconnect after the server terminated the connection.
        auto manager = Manager::create(server->url("http"), quickOptions());
        auto socket = manager->socket("/");
        socket->on("reconnect", [inbox = events](const auto&) { inbox->push({"reconnect", {}}); });
        socket->on("connect", [inbox = events](const auto&) { inbox->push({"connect", {}}); });
        socket->connect();
        ASSERT_TRUE(next("connect"));
        server->command({{"cmd", "drop"}, {"mode", "terminate"}});
        ASSERT_TRUE(next("reconnect"));
    }

    {  // released from inside its own handler
        // The holder lets the connect handler drop the last test-held reference to its own socket
        // from inside the callback.
        auto holder = std::make_shared<std::shared_ptr<Socket>>();
        auto manager = Manager::create(server->url("http"), quickOptions());
        *holder = manager->socket("/");
        (*holder)->on("connect", [holder, inbox = events](const auto&) {
            holder->reset();
            inbox->push({"released", {}});
        });
        (*holder)->connect();
        // The test releases the manager before the connect completes; the connect event is still
        // delivered.
        manager.reset();
        ASSERT_TRUE(next("released"));
    }

    {  // still connecting to nothing
        // Destroyed while a connect attempt is still in flight.
        auto manager = Manager::create("http://127.0.0.1:9", quickOptions());
        manager->socket("/")->connect();
    }

    // Every connection made here has been closed; nothing reported a disconnect afterwards.
    EXPECT_TRUE(testsupport::waitUntil([&] { return server->count("engineClose") == 3; }));
    // Not one of the scopes above reported a disconnect while being destroyed.
    EXPECT_EQ(count("disconnect"), 0u);
}

TEST_F(SocketIOTest, TrafficIsLoggedAtDebugWithSecretsMasked) {
    startServer({"--auth-token=s3cret-token"});
    testsupport::LowerLayerDebugOn debugLines;
    auto& logger = platform::log::platformLogger();
    auto capture = std::make_shared<platform::log::CapturingDestination>("test.socketio.capture");
    capture->outputLevel = platform::log::Level::verbose;
    logger.add(capture);
    // Removes the capture destination and restores the logger's level on every exit, including an
    // early return from a failed ASSERT.
    struct Restore {
        platform::log::Logger& logger;
        platform::log::Level level;
        ~Restore() {
            logger.remove("test.socketio.capture");
            logger.setLevel(level);
        }
    } restore{logger, logger.level()};
    logger.setLevel(platform::log::Level::verbose);

    auto manager = makeManager();
    auto socket = connected(manager, "/", Json{{"token", "s3cret-token"}});
    socket->emit("echo", {Json{{"password", "hunter2"}, {"text", "visible"}}});
    ASSERT_TRUE(next("echo"));

    bool trafficLogged = false;
    for (const auto& record : capture->records()) {
        // No record may contain the auth token or the password value, whatever its level.
        EXPECT_EQ(record.message.find("s3cret-token"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("hunter2"), std::string::npos) << record.message;
        if (record.message.find("visible") != std::string::npos) {
            trafficLogged = true;
            // The record showing the non-secret text has to sit at or below debug in Level's
            // ordering.
            EXPECT_LE(record.level, platform::log::Level::debug) << record.message;
        }
    }
    EXPECT_TRUE(trafficLogged);
}

TEST(SocketIOCreateTest, RefusesUnusableUrlsAndPaths) {
    // Refused: an unsupported scheme, a missing host, text that is not a url, and a host
    // containing a space.
    for (const std::string url : {"ftp://host", "http://", "not a url", "http://ho st/"})
        EXPECT_EQ(Manager::create(url), nullptr) << url;
    Options badPath;
    // A path carrying a query string is refused as well.
    badPath.path = "/socket.io?x=1";
    EXPECT_EQ(Manager::create("http://host", badPath), nullptr);
    // An https url with port and path is accepted.
    EXPECT_NE(Manager::create("https://host:8443/ignored/path"), nullptr);
}

}  // namespace
