/*
 * Tests how ZimClient logs a user in, keeps the session across sockets and connections, and
 * recovers it after drops, all over fake sockets. The fixture's socket factory keeps every socket
 * and URL the client asks for, so a test can drive each socket directly: emit connection events,
 * push server messages, and answer or fail the requests it recorded. A virtual-time scheduler
 * passed at creation stands in for the clock behind login waits and retry delays, so `advanceBy`
 * decides when a timeout or a retry fires. A trace writer collects trace lines so tests can check
 * what is logged. Parameterised suites then cover each way a session can drop, come back, be
 * refused, be answered late or end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FakeSocketClient.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/SocketLog.hpp"
#include "ZimKit/ZimClient.hpp"
#include "ZimKit/ZimRoomService.hpp"
#include "platform/core/Error.hpp"
#include "platform/rx/Trace.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"
#include "tests/support/LowerLayerDebug.hpp"

using namespace ZimKit;
using PipeKit::SocketConnectionEvent;
using zimtest::FakeSocketClient;
using zimtest::Json;
using zimtest::Recorder;

namespace {

// Server answer to a successful login. Its `id` becomes `Session::peerID` (checked as "peer-1"),
// and its token must never reach the traces.
Json sessionPayload() { return Json{{"token", "session-secret"}, {"username", "alice"}, {"id", "peer-1"}}; }

// A room with no ICE servers and no participants, used as the payload of a pushed invitation so
// the dispatcher has a complete room to parse.
Json emptyRoomPayload(const std::string& id) {
    return Json{{"room", id},
                {"owner", "alice"},
                {"record", false},
                {"server", {{"https", "https://media.example"}}},
                {"ice", Json::array()},
                {"participants", Json::array()}};
}

// A client over fake sockets: every socket the client asks for is kept for the test to drive.
class ZimClientTest : public ::testing::Test {
protected:
    // Held for the whole test: it is constructed with the fixture, before SetUp, and destroyed
    // after TearDown.
    testsupport::LowerLayerDebugOn debugLines_;
    // The trace writer is installed before the client is created, so trace lines written during
    // creation are caught too. The lines are appended under a mutex because the concurrency test
    // resumes from several threads at once.
    void SetUp() override {
        previousWriter = platform::rx::setTraceWriter([this](const std::string& line) {
            std::lock_guard lock(traceMutex);
            traces.push_back(line);
        });
        // `create` asks the factory for its first socket here, so `sockets` holds exactly one
        // entry when each test body starts.
        client = ZimClient::create("wss://signalling.example/zim", factory(), timeouts);
        ASSERT_NE(client, nullptr);
    }
    // The client is released before the previous writer comes back, so any trace written while the
    // client shuts down still lands in this fixture's writer while `this` is alive.
    void TearDown() override {
        client.reset();
        platform::rx::setTraceWriter(previousWriter);
    }

    // Each call records the URL even when sockets are refused, so `urls` counts every request
    // while `sockets` holds only the sockets handed out. The reply scheduler is copied when the
    // socket is made: setting `replyScheduler` later affects only sockets made after that, which
    // is why one test also sets it on the existing socket.
    ZimClient::SocketFactory factory() {
        return [this](const std::string& url, const std::shared_ptr<PipeKit::SocketEventHandler>& handler)
                   -> std::shared_ptr<PipeKit::SocketClient> {
            auto socket = std::make_shared<FakeSocketClient>(handler);
            std::lock_guard lock(socketsMutex);
            urls.push_back(url);
            // Returning null makes the client go without a new socket; the fake built above is
            // simply dropped.
            if (refuseSockets) return nullptr;
            socket->replyScheduler = replyScheduler;
            sockets.push_back(socket);
            return socket;
        };
    }

    // The most recently made socket, which after a resume is the new one. It needs at least one
    // socket, and SetUp always provides one.
    std::shared_ptr<FakeSocketClient> current() const {
        std::lock_guard lock(socketsMutex);
        return sockets.back();
    }

    // The socket the client's services send on now.
    std::shared_ptr<FakeSocketClient> socketInUse() {
        // The probe sends a createRoom request through the room service. The socket whose last
        // request is that createRoom is the one the services write to. The recorder is dropped on
        // return, so the probe is not kept subscribed.
        Recorder<Room> probe;
        probe.subscribe(client->roomService()->create(false));
        std::lock_guard lock(socketsMutex);
        std::shared_ptr<FakeSocketClient> found;
        for (const auto& socket : sockets) {
            const auto last = socket->lastRequest();
            if (last.is_object() && last.value("request", "") == "createRoom") {
                // Exactly one socket must have taken the request; a second match means two sockets
                // still carry the services.
                EXPECT_EQ(found, nullptr) << "more than one socket took the probe";
                found = socket;
            }
        }
        return found;
    }

    // The logins written on the current socket.
    std::size_t logins() const {
        std::size_t n = 0;
        for (const auto& request : current()->requests()) n += request.value("request", "") == "login" ? 1 : 0;
        return n;
    }

    // Counts the answers the client wrote back to ping requests pushed on this socket.
    std::size_t pingAnswers(const FakeSocketClient& socket) const {
        std::size_t n = 0;
        for (const auto& answer : socket.answers()) n += answer.value("answer", "") == "ping" ? 1 : 0;
        return n;
    }

    // Joins the collected lines with newlines so a single `find` can search every trace at once.
    std::string traceText() {
        std::lock_guard lock(traceMutex);
        std::string out;
        for (const auto& line : traces) out += line + "\n";
        return out;
    }

    // Counts a login's wait for the connection.
    std::shared_ptr<platform::rx::VirtualTimeScheduler> timeouts = platform::rx::VirtualTimeScheduler::create();
    // Created in SetUp; a test may reset it to check release, and the reset in TearDown then does
    // nothing.
    std::shared_ptr<ZimClient> client;
    // Mutable so that the const `current()` and `loginsOnAnySocket()` can lock it. It guards
    // `sockets` and `urls`, which the factory fills from whichever thread calls `resume`.
    mutable std::mutex socketsMutex;
    std::vector<std::shared_ptr<FakeSocketClient>> sockets;
    std::vector<std::string> urls;
    // Read by the factory on each call; tests set it between calls from the test thread.
    bool refuseSockets = false;
    // Request results of the sockets made from now on arrive on this scheduler when set.
    platform::rx::SchedulerPtr replyScheduler;
    // The writer in place before this test, put back in TearDown.
    platform::rx::TraceWriter previousWriter;
    // Guards `traces`, which the writer lambda may fill from other threads.
    std::mutex traceMutex;
    std::vector<std::string> traces;
};

}  // namespace

// When the factory returns no socket, `create` returns no client, and it calls the factory exactly
// once rather than asking again.
TEST(ZimClientCreation, NoClientWithoutASocket) {
    int calls = 0;
    auto client = ZimClient::create("not a url", [&](const std::string&, const auto&) {
        ++calls;
        return std::shared_ptr<PipeKit::SocketClient>();
    });
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(calls, 1);
}

// Right after creation: one socket on the server URL, whose event handler is a ZimEventHandler; no
// user yet; and the state is disconnected because the fake socket has emitted nothing.
TEST_F(ZimClientTest, StartsWithOneSocketOnTheServerUrlAndTheDispatcher) {
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(urls, std::vector<std::string>{"wss://signalling.example/zim"});
    EXPECT_EQ(client->serverUrl(), "wss://signalling.example/zim");
    EXPECT_NE(std::dynamic_pointer_cast<ZimEventHandler>(current()->eventHandler()), nullptr);
    EXPECT_FALSE(client->username().has_value());
    EXPECT_EQ(client->state().value(), SocketConnectionEvent::disconnected());
}

// Each service is built on first use and the same instance comes back afterwards. The replacement
// is built over an empty holder and is only compared by identity, so nothing is ever sent through
// it.
TEST_F(ZimClientTest, ServicesAreBuiltOnceAndReplaceable) {
    auto rooms = client->roomService();
    EXPECT_EQ(rooms, client->roomService());
    EXPECT_NE(std::dynamic_pointer_cast<ZimRoomService>(rooms), nullptr);
    EXPECT_EQ(client->invitationService(), client->invitationService());
    EXPECT_EQ(client->invitationRequestService(), client->invitationRequestService());

    auto replacement = std::make_shared<ZimRoomService>(SocketClientHolder(nullptr));
    client->setRoomService(replacement);
    EXPECT_EQ(client->roomService(), replacement);
}

TEST_F(ZimClientTest, LoginStoresTheUserAtTheCallAndYieldsTheSessionWithoutTracingSecrets) {
    // `login` stores the username as soon as it is called but sends nothing until the stream is
    // subscribed.
    auto stream = client->login("alice", "login-secret");
    EXPECT_EQ(client->username(), "alice");
    EXPECT_TRUE(current()->requests().empty());

    Recorder<Session> session;
    session.subscribe(stream);
    // The login request carries the username and the token as given.
    EXPECT_EQ(current()->lastRequest()["payload"], (Json{{"username", "alice"}, {"token", "login-secret"}}));
    current()->replyToLast(sessionPayload());
    ASSERT_EQ(session.values.size(), 1u);
    EXPECT_EQ(session.values[0].peerID, "peer-1");

    // The trace names the call and the resulting peer id, yet contains neither the token sent nor
    // the token the server returned.
    const auto trace = traceText();
    EXPECT_NE(trace.find("Zim Login (login(username:token:))"), std::string::npos) << trace;
    EXPECT_NE(trace.find("peer-1"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("session-secret"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("login-secret"), std::string::npos) << trace;
}

TEST_F(ZimClientTest, ALoginFailsWithTheTimeOutWhenTheConnectionNeverOpens) {
    Recorder<Session> unreachable;
    unreachable.subscribe(client->login("alice", "t"));
    // The wait for the connection lasts 6000 ms: at 5999 ms there is no error yet, and the last
    // millisecond brings the timeout error.
    timeouts->advanceBy(std::chrono::milliseconds(5999));
    EXPECT_FALSE(unreachable.error);
    timeouts->advanceBy(std::chrono::milliseconds(1));
    ASSERT_TRUE(unreachable.error);
    const auto* error = platform::errorAs<PipeKit::ApiClientError>(unreachable.error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), PipeKit::ApiClientError::Case::timeout);

    // Once open, the wait is over: a slow reply still makes the session.
    Recorder<Session> slow;
    // A resume after the failed login still finds stored credentials and makes a new socket, so
    // `current()` below is that socket. It connects after 5 s, inside the 6 s wait.
    slow.subscribe(client->resume());
    timeouts->advanceBy(std::chrono::seconds(5));
    current()->emit(SocketConnectionEvent::connected());
    // A minute passes between connecting and the reply without any error: the timeout covers only
    // the wait for the connection, not the wait for the server's answer.
    timeouts->advanceBy(std::chrono::minutes(1));
    EXPECT_FALSE(slow.error);
    current()->replyToLast(sessionPayload());
    ASSERT_EQ(slow.values.size(), 1u);
    EXPECT_TRUE(slow.completed);
}

TEST_F(ZimClientTest, EachPingIsAnsweredOnceHoweverOftenTheUserLogsIn) {
    // Before any login the client does not answer pings.
    current()->push(Json{{"request", "ping"}, {"requestID", "p0"}});
    EXPECT_EQ(pingAnswers(*current()), 0u) << "no session, no answer";

    // Neither stream is subscribed, yet the ping after them is answered. Answering is set up by
    // the login call itself, and two calls still produce one answer per ping.
    client->login("alice", "t1");
    client->login("alice", "t2");
    current()->push(Json{{"request", "ping"}, {"requestID", "p1"}});
    EXPECT_EQ(pingAnswers(*current()), 1u);
}

TEST_F(ZimClientTest, ResumeWithoutCredentialsOrSocketCompletesEmptyAndKeepsTheSocket) {
    Recorder<Session> beforeLogin;
    // With no stored credentials, resume completes at once with no value and asks for no socket.
    beforeLogin.subscribe(client->resume());
    EXPECT_TRUE(beforeLogin.completed);
    EXPECT_TRUE(beforeLogin.values.empty());
    EXPECT_EQ(sockets.size(), 1u);

    client->login("alice", "t");
    // From here the factory refuses sockets: resume still completes empty, and the socket already
    // held is neither stopped nor replaced.
    refuseSockets = true;
    Recorder<Session> refused;
    refused.subscribe(client->resume());
    EXPECT_TRUE(refused.completed);
    EXPECT_EQ(current()->stopCount(), 0);

    // Still the first socket: a room request goes there.
    Recorder<Room> room;
    // Room requests still go out on the first socket, because a refused resume leaves the holder
    // as it was.
    room.subscribe(client->roomService()->create(false));
    EXPECT_EQ(current()->requests().back()["request"], "createRoom");
}

TEST_F(ZimClientTest, ResumeReplacesAndStopsTheOldSocketAndLogsInAgain) {
    auto rooms = client->roomService();
    Recorder<NewInvitation> invitations;
    // Subscribed before the resume, to show that streams handed out earlier keep working on the
    // new socket.
    invitations.subscribe(client->eventHandlers().invite->newInvitationEvent());
    client->login("alice", "login-secret");
    auto first = current();

    Recorder<Session> resumed;
    // Resume uses the stored credentials on a new socket that shares the same dispatcher. It stops
    // the old socket exactly once and sends the login again on the new one.
    resumed.subscribe(client->resume());
    ASSERT_EQ(sockets.size(), 2u);
    auto second = current();
    EXPECT_EQ(second->eventHandler(), first->eventHandler()) << "one dispatcher for every socket";
    EXPECT_EQ(first->stopCount(), 1) << "the replaced socket must not keep delivering events";
    EXPECT_EQ(second->lastRequest()["payload"], (Json{{"username", "alice"}, {"token", "login-secret"}}));
    second->replyToLast(sessionPayload());
    EXPECT_EQ(resumed.values.size(), 1u);
    EXPECT_NE(traceText().find("Zim Login (resume())"), std::string::npos);

    // Services obtained before, the ping answer and the streams handed out before follow.
    Recorder<Room> room;
    // The room service obtained before the resume now sends on the second socket; pings are
    // answered only there; and an invitation pushed on it reaches the earlier subscriber.
    room.subscribe(rooms->create(false));
    EXPECT_EQ(second->lastRequest()["request"], "createRoom");
    second->push(Json{{"request", "ping"}, {"requestID", "p"}});
    EXPECT_EQ(pingAnswers(*second), 1u);
    EXPECT_EQ(pingAnswers(*first), 0u);
    second->push(Json{{"request", "invitation"},
                      {"requestID", "inv"},
                      {"from", "bob"},
                      {"to", "alice"},
                      {"mediatypes", Json::object()},
                      {"payload", emptyRoomPayload("r")}});
    EXPECT_EQ(invitations.values.size(), 1u);
}

TEST_F(ZimClientTest, LogoutStopsTheSocketOnTheReplyAndResumeWorksAfterIt) {
    Recorder<std::string> cancels;
    // Subscribed before the logout, to check that logout does not complete the dispatcher's
    // streams.
    cancels.subscribe(client->eventHandlers().invite->cancelInvitationEvent());
    client->login("alice", "t");
    current()->emit(SocketConnectionEvent::connected());

    Recorder<platform::Unit> loggedOut;
    loggedOut.subscribe(client->logout());
    // The logout request goes out at once, but the socket is stopped only when its reply arrives.
    // The state then reads disconnected while the username is kept for a later resume.
    EXPECT_EQ(current()->lastRequest()["request"], "logout");
    EXPECT_EQ(current()->stopCount(), 0);
    current()->replyToLast(Json::object());
    EXPECT_EQ(loggedOut.values.size(), 1u);
    EXPECT_TRUE(loggedOut.completed);
    EXPECT_EQ(current()->stopCount(), 1);
    EXPECT_EQ(client->state().value(), SocketConnectionEvent::disconnected());
    EXPECT_EQ(client->username(), "alice");

    // The event streams stay open for the resumed session.
    EXPECT_FALSE(cancels.completed);
    Recorder<Session> resumed;
    // After a logout, resume makes a second socket, and a cancel pushed there still reaches the
    // subscription made before the logout, carrying the cancelled request's id.
    resumed.subscribe(client->resume());
    EXPECT_EQ(sockets.size(), 2u);
    current()->push(Json{{"cancel", "invitation"}, {"requestID", "inv-1"}});
    EXPECT_EQ(cancels.values, std::vector<std::string>{"inv-1"});
}

TEST_F(ZimClientTest, ALogoutReplyDeliveredAfterResumeStopsOnlyTheSocketItWasSentOn) {
    // Replies reach their requests on the socket's scheduler, as on the real socket: the logout
    // reply has arrived, but its request hears of it only after the user resumed.
    auto scheduler = platform::rx::VirtualTimeScheduler::create();
    // Set for sockets made later; the next line covers the existing socket, since the factory
    // copies the scheduler only when it makes a socket.
    replyScheduler = scheduler;
    current()->replyScheduler = scheduler;
    auto first = current();
    client->login("alice", "login-secret");

    Recorder<platform::Unit> loggedOut;
    loggedOut.subscribe(client->logout());
    // The reply is queued on the scheduler, so the logout has not heard of it when the resume
    // below swaps sockets.
    first->replyToLast(Json::object());

    Recorder<Session> resumed;
    resumed.subscribe(client->resume());
    auto second = current();
    ASSERT_NE(second, first);
    // Running the queued reply completes the logout after the swap. It must stop only the first
    // socket, on which the logout was sent, and leave the resumed socket running.
    scheduler->start();
    EXPECT_EQ(loggedOut.values.size(), 1u);
    EXPECT_EQ(second->stopCount(), 0) << "the logout ended the resumed session";
    EXPECT_GE(first->stopCount(), 1);

    // `replyToLast` returns true here because the resume's login is still pending on the second
    // socket. Its answer also needs a scheduler run before the session arrives.
    EXPECT_TRUE(second->replyToLast(sessionPayload()));
    scheduler->start();
    ASSERT_EQ(resumed.values.size(), 1u);
    EXPECT_EQ(resumed.values[0].peerID, "peer-1");
}

TEST_F(ZimClientTest, StateFallsBackToTheNewSocketWhenResumeSwapsSockets) {
    // A socket that reports connected is reflected in the client's state at once.
    current()->emit(SocketConnectionEvent::connected());
    EXPECT_EQ(client->state().value(), SocketConnectionEvent::connected());
    client->login("alice", "t");

    Recorder<SocketConnectionEvent> states;
    // The recorder first receives the current value (connected), then disconnected when resume
    // installs the still-connecting socket, then connected: three values, with disconnected
    // second.
    states.subscribe(client->state().asObservable());
    client->resume();
    EXPECT_EQ(client->state().value(), SocketConnectionEvent::disconnected())
        << "the new socket is still connecting";
    current()->emit(SocketConnectionEvent::connected());
    EXPECT_EQ(client->state().value(), SocketConnectionEvent::connected());
    ASSERT_EQ(states.values.size(), 3u);
    EXPECT_EQ(states.values[1], SocketConnectionEvent::disconnected());
}

TEST_F(ZimClientTest, ConcurrentResumesLeaveOneSocketHeldAndStopEveryOther) {
    client->login("alice", "t");
    // Four threads run 500 resumes each, giving 2000 new sockets plus the first, 2001 in all.
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::atomic<int> ready{0};
    auto resumeMany = [&] {
        // A spin barrier: no thread starts resuming until all four are running, so the resumes
        // overlap as much as possible.
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) client->resume();
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(resumeMany);
    for (auto& thread : threads) thread.join();

    // Whatever order the swaps took, exactly one socket carries the services and it was never
    // stopped. Each of the other 2000 sockets must have been stopped at least once.
    const auto held = socketInUse();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->stopCount(), 0);
    std::lock_guard lock(socketsMutex);
    ASSERT_EQ(sockets.size(), 1u + kThreads * kRounds);
    int leaked = 0;
    for (const auto& socket : sockets)
        if (socket != held && socket->stopCount() == 0) ++leaked;
    EXPECT_EQ(leaked, 0) << "sockets neither held nor stopped";
}

TEST_F(ZimClientTest, StateFollowsTheSocketInTheHolder) {
    // Subscribed while disconnected, so the first recorded value is disconnected.
    Recorder<SocketConnectionEvent> states;
    states.subscribe(client->state().asObservable());
    auto first = current();
    first->emit(SocketConnectionEvent::connected());
    EXPECT_EQ(client->state().value(), SocketConnectionEvent::connected());
    first->emit(SocketConnectionEvent::disconnected());
    EXPECT_EQ(client->state().value(), SocketConnectionEvent::disconnected());

    client->login("alice", "t");
    client->resume();
    auto second = current();
    // Events from the replaced socket no longer change the state.
    first->emit(SocketConnectionEvent::connected());  // the old socket no longer speaks
    EXPECT_EQ(client->state().value(), SocketConnectionEvent::disconnected());
    second->emit(SocketConnectionEvent::connected());
    EXPECT_EQ(client->state().value(), SocketConnectionEvent::connected());
    // Four values: the initial disconnected, connected, disconnected, and the second socket's
    // connected. The resume, made while already disconnected, adds no repeated disconnected value.
    EXPECT_EQ(states.values.size(), 4u);  // current value, then connected, disconnected, connected
}

TEST_F(ZimClientTest, ASocketThatConnectsBeforeTheClientListensStillMakesItConnected) {
    // A socket starts connecting when it is made: it may be open before the client listens.
    auto early = [](const std::string&, const std::shared_ptr<PipeKit::SocketEventHandler>& handler) {
        auto socket = std::make_shared<FakeSocketClient>(handler);
        socket->emit(SocketConnectionEvent::connected());
        return std::shared_ptr<PipeKit::SocketClient>(socket);
    };
    // Built without the fixture's scheduler or factory; the fixture's own client is left
    // untouched.
    auto connectedAtOnce = ZimClient::create("wss://signalling.example/zim", early);
    ASSERT_NE(connectedAtOnce, nullptr);
    EXPECT_EQ(connectedAtOnce->state().value(), SocketConnectionEvent::connected());
    connectedAtOnce->login("alice", "t");
    connectedAtOnce->resume();
    EXPECT_EQ(connectedAtOnce->state().value(), SocketConnectionEvent::connected()) << "the resumed socket too";
}

TEST_F(ZimClientTest, ReleasingTheClientStopsItsSocketAndEndsItsStreams) {
    Recorder<Room> updated;
    updated.subscribe(client->eventHandlers().room->roomUpdatedEvent());
    client->login("alice", "t");
    Recorder<Room> pending;
    pending.subscribe(client->roomService()->create(false));
    auto socket = current();
    // `expired` right after the reset shows that nothing else held the client, not the socket's
    // handler nor the open subscriptions.
    std::weak_ptr<ZimClient> weak = client;
    client.reset();
    EXPECT_TRUE(weak.expired());
    // On release, the event streams complete, the socket is stopped once, the pending room request
    // completes, and pings pushed afterwards go unanswered.
    EXPECT_TRUE(updated.completed);
    EXPECT_EQ(socket->stopCount(), 1);
    EXPECT_TRUE(pending.completed) << "a request waiting on the released client's socket ends";
    socket->push(Json{{"request", "ping"}});
    EXPECT_EQ(pingAnswers(*socket), 0u);
}

// The socket drops and connects again by itself: the server knows the user only on the
// connection the login went out on, so a logged-in session logs in again on the new one.
namespace {

enum class ComeBack {
    loggedIn,                 // the login was answered
    loginNeverAnswered,       // nobody was logged in when the connection dropped
    logoutAsked,              // the logout is under way (its reply not yet in)
    loginAgainRefused,        // the server refuses the credentials of the new login
    logoutWhileLoggingInAgain // the logout comes while the new login waits for its reply
};
// Lets gtest print the parameter as its number in failure messages.
[[maybe_unused]] void PrintTo(ComeBack c, std::ostream* os) { *os << static_cast<int>(c); }

// Uses the base fixture unchanged; each ComeBack value runs as one named instance of the test.
class ZimClientComeBackTest : public ZimClientTest, public testing::WithParamInterface<ComeBack> {};

}  // namespace

TEST_P(ZimClientComeBackTest, ALoggedInSessionLogsInAgainOnTheConnectionThatCameBack) {
    using Event = ZimClient::SessionEvent;
    Recorder<Event> events;
    // Subscribed before anything happens, so every dropped, restored or refused event is recorded.
    events.subscribe(client->sessionEvents());
    auto socket = current();
    socket->emit(SocketConnectionEvent::connected());
    Recorder<Session> login;
    login.subscribe(client->login("alice", "login-secret"));
    // In the loginNeverAnswered case the first login stays pending through the outage.
    if (GetParam() != ComeBack::loginNeverAnswered) socket->replyToLast(sessionPayload());
    Recorder<platform::Unit> loggedOut;
    if (GetParam() == ComeBack::logoutAsked) loggedOut.subscribe(client->logout());

    // The same socket object disconnects and connects again; the client keeps the socket and gets
    // no new one from the factory.
    socket->emit(SocketConnectionEvent::disconnected());
    EXPECT_EQ(client->state().value(), SocketConnectionEvent::disconnected());
    socket->emit(SocketConnectionEvent::connected());

    switch (GetParam()) {
        case ComeBack::loggedIn:
            // After an answered login, coming back sends a second login with the stored
            // credentials. `dropped` is reported at once, and `restored` only when that login is
            // answered.
            ASSERT_EQ(logins(), 2u);
            EXPECT_EQ(socket->lastRequest()["payload"], (Json{{"username", "alice"}, {"token", "login-secret"}}));
            EXPECT_EQ(events.values, std::vector<Event>{Event::dropped});
            socket->replyToLast(sessionPayload());
            EXPECT_EQ(events.values, (std::vector<Event>{Event::dropped, Event::restored}));
            // A second outage is reported and repaired the same way.
            socket->emit(SocketConnectionEvent::disconnected());
            socket->emit(SocketConnectionEvent::connected());
            EXPECT_EQ(logins(), 3u);
            socket->replyToLast(sessionPayload());
            EXPECT_EQ(events.values, (std::vector<Event>{Event::dropped, Event::restored, Event::dropped, Event::restored}));
            break;
        case ComeBack::loginNeverAnswered:
        // With no answered login, or with a logout under way, there is no login again and no
        // session event.
        case ComeBack::logoutAsked:
            EXPECT_EQ(logins(), 1u);
            EXPECT_TRUE(events.values.empty());
            break;
        case ComeBack::loginAgainRefused:
            ASSERT_EQ(logins(), 2u);
            // Answers the pending login again with a 401 error, which reports `refused` after
            // `dropped`.
            socket->reply(socket->lastRequestID(), Json{{"requestID", socket->lastRequestID()}, {"error", 401}});
            EXPECT_EQ(events.values, (std::vector<Event>{Event::dropped, Event::refused}));
            // The same credentials would be refused again: neither a later attempt nor the next
            // connection that comes back sends them, until the user logs in again.
            timeouts->advanceBy(std::chrono::minutes(5));
            socket->emit(SocketConnectionEvent::disconnected());
            socket->emit(SocketConnectionEvent::connected());
            EXPECT_EQ(logins(), 2u);
            {
                // A fresh login with new credentials, once answered, restores the session and ends
                // the refusal. The recorder is scoped to this block.
                Recorder<Session> again;
                again.subscribe(client->login("alice", "new-secret"));
                socket->replyToLast(sessionPayload());
            }
            EXPECT_EQ(events.values, (std::vector<Event>{Event::dropped, Event::refused, Event::restored}));
            break;
        case ComeBack::logoutWhileLoggingInAgain: {
            ASSERT_EQ(logins(), 2u);
            const auto again = socket->lastRequestID();
            // The logout is sent while the login again, remembered by id, is still pending.
            loggedOut.subscribe(client->logout());
            // The new login's late reply logs nobody in behind the logout.
            socket->replyPayload(again, sessionPayload());
            EXPECT_EQ(events.values, std::vector<Event>{Event::dropped});
            socket->emit(SocketConnectionEvent::disconnected());
            socket->emit(SocketConnectionEvent::connected());
            EXPECT_EQ(logins(), 2u);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZimClientComeBackTest,
                         testing::Values(ComeBack::loggedIn, ComeBack::loginNeverAnswered, ComeBack::logoutAsked,
                                         ComeBack::loginAgainRefused, ComeBack::logoutWhileLoggingInAgain),
                         [](const testing::TestParamInfo<ComeBack>& info) {
                             // Gives each instance a readable name. The final return is reached
                             // only for a value outside the enum.
                             switch (info.param) {
                                 case ComeBack::loggedIn: return std::string("LoggedIn");
                                 case ComeBack::loginNeverAnswered: return std::string("LoginNeverAnswered");
                                 case ComeBack::logoutAsked: return std::string("LogoutAsked");
                                 case ComeBack::loginAgainRefused: return std::string("LoginAgainRefused");
                                 case ComeBack::logoutWhileLoggingInAgain: return std::string("LogoutWhileLoggingInAgain");
                             }
                             return std::string("Unknown");
                         });

// A login again that fails while its connection stays up is tried again with a growing delay,
// until it is answered; a refusal of the request or the credentials ends the attempts.
namespace {

struct RetryCase {
    std::string name;
    int status;          // the error the server answers each failing attempt with
    bool triedAgain;     // another attempt may change that answer
};
// Prints the case name in gtest failure messages.
[[maybe_unused]] void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

// A fixture for a logged-in session. Its helpers build up on each other: `logIn` connects and
// answers the first login, and `dropAndComeBack` adds a drop and a reconnection, which leaves the
// first login again pending.
class ZimClientLoginRetryTest : public ZimClientTest {
protected:
    // Session events followed, connected, and logged in as alice.
    void logIn() {
        // The events are followed before the login, and `logIn` itself reports no session event.
        events.subscribe(client->sessionEvents());
        socket = current();
        socket->emit(SocketConnectionEvent::connected());
        login.subscribe(client->login("alice", "login-secret"));
        socket->replyToLast(sessionPayload());
    }
    // Logged in, dropped, and back: the first login again is on its way.
    void dropAndComeBack() {
        logIn();
        socket->emit(SocketConnectionEvent::disconnected());
        socket->emit(SocketConnectionEvent::connected());
        // Two logins on the one socket: the first and the login again.
        ASSERT_EQ(logins(), 2u);
    }
    void failLast(int status) {
        // Answers the current socket's last request with the given error status in place of a
        // payload.
        socket->reply(socket->lastRequestID(), Json{{"requestID", socket->lastRequestID()}, {"error", status}});
    }

    Recorder<ZimClient::SessionEvent> events;
    // Kept as a member so the first login's subscription lives for the whole test.
    Recorder<Session> login;
    // The socket `logIn` used; a test may point it at the socket a resume made.
    std::shared_ptr<FakeSocketClient> socket;
};

class ZimClientLoginRetryCaseTest : public ZimClientLoginRetryTest, public testing::WithParamInterface<RetryCase> {};

}  // namespace

TEST_P(ZimClientLoginRetryCaseTest, AFailedLoginAgainIsTriedAgainWithAGrowingDelayUnlessRefusedForGood) {
    using Event = ZimClient::SessionEvent;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // 500, 503, 429 and 408 are tried again; 401, 403 and 400 end the attempts.
    const auto& c = GetParam();
    dropAndComeBack();
    failLast(c.status);
    // A final refusal reports `refused` at once, and ten minutes bring no further login.
    if (!c.triedAgain) {
        EXPECT_EQ(events.values, (std::vector<Event>{Event::dropped, Event::refused}));
        timeouts->advanceBy(std::chrono::minutes(10));
        EXPECT_EQ(logins(), 2u);
        return;
    }
    // A failure that may pass reports nothing beyond `dropped` while retries go on.
    EXPECT_EQ(events.values, std::vector<Event>{Event::dropped});
    // Each wait doubles the one before, up to the longest; one login per attempt.
    std::size_t expected = 2;
    for (const auto wait : {seconds(6), seconds(12), seconds(24), seconds(30), seconds(30)}) {
        // One millisecond short of each wait, the count is unchanged; the last millisecond sends
        // exactly one login with the same credentials.
        timeouts->advanceBy(wait - milliseconds(1));
        EXPECT_EQ(logins(), expected) << "too early, before a wait of " << wait.count() << " s";
        timeouts->advanceBy(milliseconds(1));
        ASSERT_EQ(logins(), ++expected) << "after a wait of " << wait.count() << " s";
        EXPECT_EQ(socket->lastRequest()["payload"], (Json{{"username", "alice"}, {"token", "login-secret"}}));
        if (expected < 7) failLast(c.status);
    }
    // The 7th login is left unfailed and answered: `restored` follows `dropped`, and no login is
    // sent during the next ten minutes.
    socket->replyToLast(sessionPayload());
    EXPECT_EQ(events.values, (std::vector<Event>{Event::dropped, Event::restored}));
    timeouts->advanceBy(std::chrono::minutes(10));
    EXPECT_EQ(logins(), expected) << "nothing more once answered";
}

INSTANTIATE_TEST_SUITE_P(Statuses, ZimClientLoginRetryCaseTest,
                         testing::Values(RetryCase{"ServerFailure", 500, true}, RetryCase{"Unavailable", 503, true},
                                         RetryCase{"TooManyRequests", 429, true}, RetryCase{"RequestTimeout", 408, true},
                                         RetryCase{"CredentialsRefused", 401, false}, RetryCase{"Forbidden", 403, false},
                                         RetryCase{"BadRequest", 400, false}),
                         [](const testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

// Whatever ends the session's need of the waiting attempt: nothing goes out for it any more.
namespace {

enum class RetryEnder { connectionDrops, logout, resume, release };
[[maybe_unused]] void PrintTo(RetryEnder e, std::ostream* os) { *os << static_cast<int>(e); }

class ZimClientRetryEndTest : public ZimClientLoginRetryTest, public testing::WithParamInterface<RetryEnder> {
protected:
    // Counts logins across every socket, because a resume moves later logins to a new socket.
    std::size_t loginsOnAnySocket() const {
        std::lock_guard lock(socketsMutex);
        std::size_t n = 0;
        for (const auto& s : sockets)
            for (const auto& request : s->requests()) n += request.value("request", "") == "login" ? 1 : 0;
        return n;
    }
};

}  // namespace

TEST_P(ZimClientRetryEndTest, AWaitingAttemptSendsNothingOnceItsSessionNoLongerNeedsIt) {
    dropAndComeBack();
    // The 500 failure leaves a retry waiting for its first delay.
    failLast(500);
    const auto before = loginsOnAnySocket();
    Recorder<platform::Unit> loggedOut;
    Recorder<Session> resumed;
    switch (GetParam()) {
        case RetryEnder::connectionDrops:
            // While the connection is down, a whole minute sends no login.
            socket->emit(SocketConnectionEvent::disconnected());
            timeouts->advanceBy(std::chrono::minutes(1));
            EXPECT_EQ(loginsOnAnySocket(), before) << "no login while the connection is down";
            // The connection that comes back gets one login of its own, and no leftover attempt.
            socket->emit(SocketConnectionEvent::connected());
            EXPECT_EQ(loginsOnAnySocket(), before + 1);
            timeouts->advanceBy(std::chrono::seconds(5));
            EXPECT_EQ(loginsOnAnySocket(), before + 1);
            return;
        case RetryEnder::logout:
            loggedOut.subscribe(client->logout());
            break;
        case RetryEnder::resume:
            // Resume makes a new socket; once it connects, it carries only the resume's own login.
            resumed.subscribe(client->resume());
            current()->emit(SocketConnectionEvent::connected());
            ASSERT_EQ(loginsOnAnySocket(), before + 1) << "the resume's own login";
            break;
        case RetryEnder::release:
            client.reset();
            break;
    }
    // Whatever ended the need, the next ten minutes add no login on any socket.
    const auto after = loginsOnAnySocket();
    timeouts->advanceBy(std::chrono::minutes(10));
    EXPECT_EQ(loginsOnAnySocket(), after);
}

INSTANTIATE_TEST_SUITE_P(Enders, ZimClientRetryEndTest,
                         testing::Values(RetryEnder::connectionDrops, RetryEnder::logout, RetryEnder::resume,
                                         RetryEnder::release),
                         [](const testing::TestParamInfo<RetryEnder>& info) {
                             switch (info.param) {
                                 case RetryEnder::connectionDrops: return std::string("ConnectionDrops");
                                 case RetryEnder::logout: return std::string("Logout");
                                 case RetryEnder::resume: return std::string("Resume");
                                 case RetryEnder::release: return std::string("Release");
                             }
                             return std::string("Unknown");
                         });

// A login's answer counts only for the connection it went out on: one that arrives after that
// connection closed restores nothing, and the connection open by then gets a login of its own.
namespace {

enum class LateAnswer {
    loginAgainAfterTheNextDrop,       // the answer to the login again comes once it dropped again
    loginAgainAfterTheNextComeBack,   // ... once the connection came back again, with its own login
    firstLoginAfterItsDrop,           // the first login's answer comes while the socket is down
    firstLoginAfterTheComeBack,       // ... once the socket connected again
};
[[maybe_unused]] void PrintTo(LateAnswer a, std::ostream* os) { *os << static_cast<int>(a); }

// Uses the base fixture; each LateAnswer value runs as one named instance.
class ZimClientLateAnswerTest : public ZimClientTest, public testing::WithParamInterface<LateAnswer> {};

}  // namespace

TEST_P(ZimClientLateAnswerTest, ALoginAnsweredForAClosedConnectionRestoresNothing) {
    using Event = ZimClient::SessionEvent;
    Recorder<Event> events;
    events.subscribe(client->sessionEvents());
    auto socket = current();
    socket->emit(SocketConnectionEvent::connected());
    Recorder<Session> login;
    login.subscribe(client->login("alice", "login-secret"));
    // The id of the first login, answered right away in the loginAgain cases.
    const auto first = socket->lastRequestID();
    // In the firstLogin cases the late answer belongs to the first login; in the others it belongs
    // to the login again sent on coming back.
    const bool firstLogin = GetParam() == LateAnswer::firstLoginAfterItsDrop || GetParam() == LateAnswer::firstLoginAfterTheComeBack;
    if (!firstLogin) {
        socket->replyPayload(first, sessionPayload());
        socket->emit(SocketConnectionEvent::disconnected());
        socket->emit(SocketConnectionEvent::connected());
        ASSERT_EQ(logins(), 2u);
    }
    // The request whose answer is held back until after the connection it went out on has closed.
    const auto late = socket->lastRequestID();
    socket->emit(SocketConnectionEvent::disconnected());
    const bool comeBackFirst = GetParam() == LateAnswer::loginAgainAfterTheNextComeBack || GetParam() == LateAnswer::firstLoginAfterTheComeBack;
    if (comeBackFirst) socket->emit(SocketConnectionEvent::connected());
    const auto loginsBefore = logins();

    // The late answer arrives: only `dropped` is recorded, because its connection is gone. For a
    // first login the login stream itself still gets its session.
    socket->replyPayload(late, sessionPayload());
    EXPECT_EQ(events.values, std::vector<Event>{Event::dropped}) << "the user is reachable on no open connection";
    if (firstLogin) {
        EXPECT_EQ(login.values.size(), 1u) << "the login itself still succeeded";
    }

    // When the connection is still down, the late answer sends nothing; the login comes when the
    // socket connects.
    if (!comeBackFirst) {
        EXPECT_EQ(logins(), loginsBefore);
        socket->emit(SocketConnectionEvent::connected());
    }
    // One login on the connection open now: the login again made when it came back, or one made
    // for it on the late answer when nobody was logged in as it came back.
    ASSERT_EQ(logins(), loginsBefore + (comeBackFirst && !firstLogin ? 0u : 1u));
    // Answering that login restores the session, giving `restored` after `dropped`.
    socket->replyToLast(sessionPayload());
    EXPECT_EQ(events.values, (std::vector<Event>{Event::dropped, Event::restored}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ZimClientLateAnswerTest,
                         testing::Values(LateAnswer::loginAgainAfterTheNextDrop, LateAnswer::loginAgainAfterTheNextComeBack,
                                         LateAnswer::firstLoginAfterItsDrop, LateAnswer::firstLoginAfterTheComeBack),
                         [](const testing::TestParamInfo<LateAnswer>& info) {
                             switch (info.param) {
                                 case LateAnswer::loginAgainAfterTheNextDrop: return std::string("LoginAgainAfterTheNextDrop");
                                 case LateAnswer::loginAgainAfterTheNextComeBack: return std::string("LoginAgainAfterTheNextComeBack");
                                 case LateAnswer::firstLoginAfterItsDrop: return std::string("FirstLoginAfterItsDrop");
                                 case LateAnswer::firstLoginAfterTheComeBack: return std::string("FirstLoginAfterTheComeBack");
                             }
                             return std::string("Unknown");
                         });

// What waits for a dropped session ends with it: a logout, another user's login, the client's
// release. A refusal of its login again ends only the waits of those who wait on someone's behalf
// (whenLost): the same user's next login still brings the session back.
namespace {

enum class SessionFate { logout, otherUsersLogin, release, refusal, sameUsersLogin };
struct SessionFateCase {
    std::string name;
    SessionFate fate;
};
[[maybe_unused]] void PrintTo(const SessionFateCase& c, std::ostream* os) { *os << c.name; }

// Built on the retry fixture for `dropAndComeBack` and `failLast`; each fate runs as one named
// instance.
class ZimClientSessionFateTest : public ZimClientLoginRetryTest, public testing::WithParamInterface<SessionFateCase> {};

}  // namespace

TEST_P(ZimClientSessionFateTest, WhatWaitsForADroppedSessionEndsWithItAndOnlyWithIt) {
    dropAndComeBack();
    // The session value identifies which session the waits below belong to.
    const auto session = client->session();
    Recorder<platform::Unit> reachable, lost;
    // While the login again is pending, neither wait has fired or completed.
    reachable.subscribe(client->whenReachable(session));
    lost.subscribe(client->whenLost(session));
    ASSERT_TRUE(reachable.values.empty() && !reachable.completed);
    ASSERT_TRUE(lost.values.empty() && !lost.completed);
    Recorder<platform::Unit> loggedOut;
    Recorder<Session> again;
    switch (GetParam().fate) {
        case SessionFate::logout: loggedOut.subscribe(client->logout()); break;
        case SessionFate::otherUsersLogin: again.subscribe(client->login("bob", "bob-secret")); break;
        case SessionFate::release: client.reset(); break;
        // 401 refuses the pending login again.
        case SessionFate::refusal: failLast(401); break;
        case SessionFate::sameUsersLogin: again.subscribe(client->login("alice", "login-secret")); break;
    }
    // Logout, another user's login and release end the session; a refusal and the same user's
    // login do not.
    const bool over = GetParam().fate != SessionFate::refusal && GetParam().fate != SessionFate::sameUsersLogin;
    if (over) {
        // For an ended session, `whenReachable` completes empty and `whenLost` emits once.
        EXPECT_TRUE(reachable.completed) << "the wait for a restoration ends at once";
        EXPECT_TRUE(reachable.values.empty());
        EXPECT_EQ(lost.values.size(), 1u);
        if (client) {
            // If the client still exists, its session has changed. A new `whenReachable` on the
            // old session completes at once and empty.
            EXPECT_NE(client->session(), session);
            // Not even that user's next login brings the old session back.
            Recorder<platform::Unit> late;
            late.subscribe(client->whenReachable(session));
            EXPECT_TRUE(late.completed && late.values.empty());
        }
        return;
    }
    EXPECT_EQ(client->session(), session);
    // A refusal fires `whenLost` once but keeps `whenReachable` waiting. The same user's login
    // fires neither.
    EXPECT_EQ(lost.values.size(), GetParam().fate == SessionFate::refusal ? 1u : 0u);
    EXPECT_TRUE(reachable.values.empty() && !reachable.completed) << "still waiting for the same user's session";
    // After a refusal, a fresh login by the same user is what the reply below answers.
    if (GetParam().fate == SessionFate::refusal) again.subscribe(client->login("alice", "login-secret"));
    socket->replyToLast(sessionPayload());
    // The answered login brings the same session back, so the waiting `whenReachable` emits once,
    // and a new one emits at once.
    EXPECT_EQ(reachable.values.size(), 1u);
    Recorder<platform::Unit> now;
    now.subscribe(client->whenReachable(session));
    EXPECT_EQ(now.values.size(), 1u) << "at once while reachable";
}

INSTANTIATE_TEST_SUITE_P(Fates, ZimClientSessionFateTest,
                         testing::Values(SessionFateCase{"Logout", SessionFate::logout},
                                         SessionFateCase{"AnotherUsersLogin", SessionFate::otherUsersLogin},
                                         SessionFateCase{"Release", SessionFate::release},
                                         SessionFateCase{"Refusal", SessionFate::refusal},
                                         SessionFateCase{"TheSameUsersLogin", SessionFate::sameUsersLogin}),
                         [](const testing::TestParamInfo<SessionFateCase>& info) { return info.param.name; });

// Two logouts back to back: the first one's reply stops the socket the second one went to. That
// closed connection ended the server's session: the second logout has nothing left to end.
TEST_F(ZimClientTest, ALogoutOnASocketAnEarlierLogoutStoppedSucceeds) {
    auto socket = current();
    socket->emit(SocketConnectionEvent::connected());
    Recorder<Session> login;
    login.subscribe(client->login("alice", "login-secret"));
    socket->replyToLast(sessionPayload());
    Recorder<platform::Unit> first, second;
    first.subscribe(client->logout());
    // The first logout's reply stops the socket.
    socket->replyToLast(Json::object());
    ASSERT_EQ(socket->stopCount(), 1);
    ASSERT_EQ(first.values.size(), 1u);
    // The second logout was sent to the already stopped socket, yet it emits once, completes and
    // reports no error.
    second.subscribe(client->logout());
    EXPECT_EQ(second.values.size(), 1u);
    EXPECT_TRUE(second.completed);
    EXPECT_FALSE(second.error);
}

// A resume fails, after a suspension (which logged the session out) or of a live session (whose
// connection went with the socket the resume stopped): nothing else would log the user in again,
// so the session counts as dropped and the client logs in by itself, on the connection open then
// or on the next one, unless the server refused it for good. A resume let go of before its answer
// is followed the same way.
namespace {

enum class ResumeFailure { connectionNeverOpens, serverFailure, abandoned, refused };
struct ResumeFailureCase {
    std::string name;
    ResumeFailure failure;
    // When true, the test logs out before resuming.
    bool suspended;
};
[[maybe_unused]] void PrintTo(const ResumeFailureCase& c, std::ostream* os) { *os << c.name; }

// Built on the retry fixture for `logIn`, `failLast` and the recorded events; each case runs as
// one named instance.
class ZimClientResumeFailureTest : public ZimClientLoginRetryTest, public testing::WithParamInterface<ResumeFailureCase> {};

}  // namespace

TEST_P(ZimClientResumeFailureTest, AFailedResumeLogsInAgainByItselfUnlessRefused) {
    using Event = ZimClient::SessionEvent;
    logIn();
    if (GetParam().suspended) {
        Recorder<platform::Unit> suspended;
        suspended.subscribe(client->logout());
        // This logout's reply stops the first socket before the resume.
        socket->replyToLast(Json::object());
        ASSERT_EQ(suspended.values.size(), 1u);
    }

    Recorder<Session> resumed;
    resumed.subscribe(client->resume());
    // From here `socket` is the resume's new socket, where the resume's login is the only login so
    // far.
    socket = current();
    ASSERT_EQ(logins(), 1u);
    // Until that login is answered, the client is not reachable.
    EXPECT_FALSE(client->reachable()) << "the new connection is not logged in yet";
    switch (GetParam().failure) {
        case ResumeFailure::connectionNeverOpens:
            // The resume errors once the connection wait runs out, and the session counts as
            // dropped.
            timeouts->advanceBy(ZimClient::connectionTimeout);
            ASSERT_TRUE(resumed.error);
            EXPECT_EQ(events.values, std::vector<Event>{Event::dropped});
            // The connection opens at last: it gets a login of its own.
            socket->emit(SocketConnectionEvent::connected());
            ASSERT_EQ(logins(), 2u);
            break;
        case ResumeFailure::serverFailure:
            socket->emit(SocketConnectionEvent::connected());
            // 503 errors the resume and starts the retry delay; the retry comes exactly at
            // `loginRetryFirstDelay` and not a millisecond earlier.
            failLast(503);
            ASSERT_TRUE(resumed.error);
            EXPECT_EQ(events.values, std::vector<Event>{Event::dropped});
            timeouts->advanceBy(ZimClient::loginRetryFirstDelay - std::chrono::milliseconds(1));
            EXPECT_EQ(logins(), 1u) << "the first attempt waits its delay";
            EXPECT_FALSE(client->reachable());
            timeouts->advanceBy(std::chrono::milliseconds(1));
            ASSERT_EQ(logins(), 2u);
            break;
        case ResumeFailure::abandoned:
            socket->emit(SocketConnectionEvent::connected());
            // Disposing the resume before its answer counts as a drop as well, and a login follows
            // after the first retry delay.
            resumed.subscription.dispose();
            EXPECT_EQ(events.values, std::vector<Event>{Event::dropped});
            timeouts->advanceBy(ZimClient::loginRetryFirstDelay);
            ASSERT_EQ(logins(), 2u);
            break;
        case ResumeFailure::refused:
            socket->emit(SocketConnectionEvent::connected());
            // 401 reports `refused`, and neither ten minutes nor a reconnection bring another
            // login.
            failLast(401);
            ASSERT_TRUE(resumed.error);
            EXPECT_EQ(events.values, (std::vector<Event>{Event::dropped, Event::refused}));
            timeouts->advanceBy(std::chrono::minutes(10));
            socket->emit(SocketConnectionEvent::disconnected());
            socket->emit(SocketConnectionEvent::connected());
            EXPECT_EQ(logins(), 1u) << "the same credentials would be refused again";
            EXPECT_FALSE(client->reachable());
            return;
    }
    // Every recoverable case ends with a second login on the new socket, carrying the stored
    // credentials. Its answer restores the session, and nothing more is sent for ten minutes.
    EXPECT_EQ(socket->lastRequest()["payload"], (Json{{"username", "alice"}, {"token", "login-secret"}}));
    socket->replyToLast(sessionPayload());
    EXPECT_EQ(events.values, (std::vector<Event>{Event::dropped, Event::restored}));
    EXPECT_TRUE(client->reachable());
    timeouts->advanceBy(std::chrono::minutes(10));
    EXPECT_EQ(logins(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Failures, ZimClientResumeFailureTest,
                         testing::Values(ResumeFailureCase{"TheConnectionNeverOpens", ResumeFailure::connectionNeverOpens, true},
                                         ResumeFailureCase{"ServerFailure", ResumeFailure::serverFailure, true},
                                         ResumeFailureCase{"Abandoned", ResumeFailure::abandoned, true},
                                         ResumeFailureCase{"Refused", ResumeFailure::refused, true},
                                         ResumeFailureCase{"LiveSessionConnectionNeverOpens",
                                                           ResumeFailure::connectionNeverOpens, false},
                                         ResumeFailureCase{"LiveSessionServerFailure", ResumeFailure::serverFailure, false},
                                         ResumeFailureCase{"LiveSessionAbandoned", ResumeFailure::abandoned, false},
                                         ResumeFailureCase{"LiveSessionRefused", ResumeFailure::refused, false}),
                         [](const testing::TestParamInfo<ResumeFailureCase>& info) { return info.param.name; });

// Work owed to a session that a sign of a dead path holds back (a request timed out): it goes on
// once the connection answers a check, or, when the check cuts the connection, once the session
// is restored on the connection that comes back; it ends with the session. A live session that a
// resume moves to a new connection is not reachable until the resume's login is answered there.
namespace {

enum class CheckOutcome { answered, cut, sessionEnds };
struct CheckCase {
    std::string name;
    CheckOutcome outcome;
};
[[maybe_unused]] void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// Built on the retry fixture; each outcome runs as one named instance.
class ZimClientProvenReachableTest : public ZimClientLoginRetryTest, public testing::WithParamInterface<CheckCase> {};

}  // namespace

TEST_P(ZimClientProvenReachableTest, OwedWorkWaitsForTheCheckOrTheRestoredSession) {
    using Event = ZimClient::SessionEvent;
    logIn();
    const auto session = client->session();
    Recorder<platform::Unit> proven;
    // Asking for proof sends one probe on the current socket and emits nothing until it is
    // answered.
    proven.subscribe(client->whenProvenReachable(session));
    ASSERT_EQ(socket->probesWaiting(), 1u);
    EXPECT_TRUE(proven.values.empty()) << "nothing before the server answers the check";
    switch (GetParam().outcome) {
        case CheckOutcome::answered:
            // A successful probe answer emits once and reports no session event.
            socket->answerProbes(true);
            EXPECT_EQ(proven.values.size(), 1u);
            EXPECT_TRUE(events.values.empty());
            break;
        case CheckOutcome::cut:
            // A failed probe reports `dropped`. The connected event that follows leads to a login
            // again, and only that login's answer emits the proof.
            socket->answerProbes(false);
            EXPECT_EQ(events.values, std::vector<Event>{Event::dropped});
            EXPECT_TRUE(proven.values.empty());
            socket->emit(SocketConnectionEvent::connected());
            EXPECT_TRUE(proven.values.empty()) << "not before the login again is answered";
            socket->replyToLast(sessionPayload());
            EXPECT_EQ(proven.values.size(), 1u);
            break;
        case CheckOutcome::sessionEnds: {
            Recorder<platform::Unit> loggedOut;
            // With the session logged out before the probe answer, the answer emits nothing and
            // the stream completes.
            loggedOut.subscribe(client->logout());
            socket->answerProbes(true);
            EXPECT_TRUE(proven.values.empty()) << "an answer for an ended session proves nothing";
            EXPECT_TRUE(proven.completed);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ZimClientProvenReachableTest,
                         testing::Values(CheckCase{"TheServerAnswers", CheckOutcome::answered},
                                         CheckCase{"TheCheckCutsTheConnection", CheckOutcome::cut},
                                         CheckCase{"TheSessionEnds", CheckOutcome::sessionEnds}),
                         [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

TEST_F(ZimClientLoginRetryTest, ALiveSessionMovedByAResumeIsReachableOnceTheResumeIsAnswered) {
    logIn();
    const auto session = client->session();
    Recorder<Session> resumed;
    // A resume of a live session moves it to a new socket.
    resumed.subscribe(client->resume());
    const auto resumedOn = current();
    Recorder<platform::Unit> reachable;
    reachable.subscribe(client->whenReachable(session));
    Recorder<bool> checked;
    // With no logged-in connection, the check answers false at once and sends no probe on the new
    // socket.
    checked.subscribe(client->checkConnection(session));
    EXPECT_EQ(checked.values, std::vector<bool>{false}) << "no connection speaks for the session yet";
    EXPECT_EQ(resumedOn->probesWaiting(), 0u);
    EXPECT_TRUE(reachable.values.empty());
    // Connecting is not enough; only the answer to the resume's login makes the session reachable.
    resumedOn->emit(SocketConnectionEvent::connected());
    EXPECT_TRUE(reachable.values.empty());
    resumedOn->replyToLast(sessionPayload());
    EXPECT_EQ(reachable.values.size(), 1u);
    EXPECT_TRUE(client->reachable());
    // A resume that succeeds reports no session event.
    EXPECT_TRUE(events.values.empty()) << "an ordinary resume is no drop";
}
