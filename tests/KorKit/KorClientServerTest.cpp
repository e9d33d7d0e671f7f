// KorClient end to end against the Node application server (tests/servers/application.js with the
// session routes of tests/servers/application/session.js), over TLS from the test authority.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorKit/Client/KorClient.hpp"
#include "KorKit/Util/KorSocketMaker.hpp"
#include "KorTestSupport.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/SocketLog.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"
#include "tests/support/NodeServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/Wait.hpp"

namespace {

using namespace std::chrono_literals;
using KorKit::Authentication;
using KorKit::KorClient;
using KorKit::KorEventHandler;
using KorKit::User;
using PipeKit::ApiClientError;
using State = KorKit::States::State;
using Json = nlohmann::json;
using testsupport::Inbox;
using testsupport::NodeServer;

// Each test gets its own server and a client whose timers run on the virtual clock. It also gets
// inboxes for states and pushed events, and a capture of the socket log. TearDown checks every
// captured line against the secrets the test gathered.
class KorClientServerTest : public kortest::KorFixture {
protected:
    void SetUp() override {
        KorFixture::SetUp();
        // The authority must be trusted before the client makes its first TLS connection.
        testsupport::trustTestCertificateAuthority();
        const auto& certificates = testsupport::testCertificates();
        // A server per test, so that its lines are this test's alone. Pings far apart: the
        // virtual clock that runs the reconnection waits also runs the ping time-out, and the
        // tests move it by minutes.
        server_ = NodeServer::start("application.js", {testsupport::tlsCertArgument(certificates.serverCertificate),
                                                       testsupport::tlsKeyArgument(certificates.serverKey),
                                                       "--ping-interval=3600000", "--ping-timeout=3600000"});
        // Registered under a name, so TearDown can remove exactly this destination.
        socketCapture_ = std::make_shared<platform::log::CapturingDestination>("KorTest.socketCapture");
        socketCapture_->outputLevel = platform::log::Level::verbose;
        PipeKit::SocketLog::sharedInstance().add(socketCapture_);
        // Verbose makes every socket line reach the capture for the secret check; TearDown sets
        // the level back to debug.
        PipeKit::SocketLog::sharedInstance().setLevel(platform::log::Level::verbose);
        // clock_ is handed in as the socket maker's clock and in two further slots, so renewals,
        // reconnection waits and time-outs move only when a test advances it.
        client_ = KorClient::create(server_->url("https"), false, {KorKit::transportSocketMaker(clock_), clock_, tasks_, clock_});
        // These subscriptions live in bag_, which TearDown replaces to dispose them.
        client_->states().subscribe([this](State s) { states_.push(s); }).disposed(bag_);
        // Completion pushes true, so a test can check that the event channel was never ended.
        client_->korEventHandler()->publishEventChannel()
            .subscribe([this](const KorEventHandler::KorEvent& e) { events_.push(e); }, {}, [this] { eventsEnded_.push(true); })
            .disposed(bag_);
    }

    void TearDown() override {
        // The socket is stopped first, so no further lines arrive while they are being checked.
        if (const auto socket = client_->socketClient().value()) socket->stop();
        // Subscriptions are disposed before the client is released, so no callback runs after this
        // point.
        bag_ = platform::rx::DisposeBag();
        client_.reset();
        PipeKit::SocketLog::sharedInstance().remove("KorTest.socketCapture");
        PipeKit::SocketLog::sharedInstance().setLevel(platform::log::Level::debug);
        server_.reset();
        // What the client and the transport wrote never carries a secret of this test's users.
        std::vector<std::string> lines = socketCapture_->lines();
        const auto own = logLines();
        lines.insert(lines.end(), own.begin(), own.end());
        const auto traces = traceLines();
        lines.insert(lines.end(), traces.begin(), traces.end());
        // Every secret is checked against every line: socket, log and trace lines alike.
        for (const auto& line : lines)
            for (const auto& secret : secrets_) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        KorFixture::TearDown();
    }

    // Signs in and waits for the user; remembers the user's secrets for the check at the end.
    std::optional<User> signIn(const Authentication& authentication) {
        // Inboxes let the test thread wait for callbacks that the client runs on its own threads.
        Inbox<User> users;
        Inbox<std::string> errors;
        client_->connect(authentication)
            .subscribe([&](const User& u) { users.push(u); }, [&](platform::rx::Error e) { errors.push(platform::describe(e)); });
        auto user = users.waitForNext();
        if (!user) {
            // A wait of 0ms takes only an error that has already arrived.
            ADD_FAILURE() << "no user: " << errors.waitForNext(0ms).value_or("no error either");
            return std::nullopt;
        }
        // Both tokens join the secrets, so the TearDown check also covers them.
        secrets_.push_back(user->token);
        secrets_.push_back(user->session.token);
        EXPECT_TRUE(waitForState(State::connected));
        return user;
    }

    // Returns nullopt both when no error arrives and when the error is not an ApiClientError.
    std::optional<ApiClientError> signInError(const Authentication& authentication) {
        Inbox<platform::rx::Error> errors;
        client_->connect(authentication).subscribe([](const User&) {}, [&](platform::rx::Error e) { errors.push(e); });
        const auto error = errors.waitForNext();
        if (!error) return std::nullopt;
        const auto* apiError = platform::errorAs<ApiClientError>(*error);
        return apiError ? std::optional(*apiError) : std::nullopt;
    }

    bool waitForState(State state) {
        return states_.waitFor([state](State s) { return s == state; }).has_value();
    }

    // Matches a server line by its event name. An empty also accepts any line with that name.
    std::optional<Json> waitForLine(const std::string& event, const std::function<bool(const Json&)>& also = {}) {
        return server_->waitFor([&](const Json& line) { return line.value("event", "") == event && (!also || also(line)); });
    }

    // Counts request lines with the given method among all server lines so far; each comparison
    // adds 0 or 1.
    std::size_t requestsWithMethod(const std::string& method) const {
        std::size_t n = 0;
        for (const auto& line : server_->lines())
            n += line.value("event", "") == "request" && line.value("method", "") == method;
        return n;
    }

    std::unique_ptr<NodeServer> server_;
    std::shared_ptr<platform::rx::VirtualTimeScheduler> clock_ = platform::rx::VirtualTimeScheduler::create();
    std::shared_ptr<platform::device::BackgroundTasks> tasks_ = platform::device::BackgroundTasks::create();
    std::shared_ptr<KorClient> client_;
    Inbox<State> states_;
    Inbox<KorEventHandler::KorEvent> events_;
    Inbox<bool> eventsEnded_;
    platform::rx::DisposeBag bag_;
    std::shared_ptr<platform::log::CapturingDestination> socketCapture_;
    // The password is known up front; tokens are added once a sign-in returns them.
    std::vector<std::string> secrets_ = {"ann-password"};
};

TEST_F(KorClientServerTest, SignsInWithAPasswordAndFetchesTheCredential) {
    const auto user = signIn(Authentication::basic("ann@example.org", "ann-password"));
    ASSERT_TRUE(user);
    EXPECT_EQ(user->session.userDetail.userId, "u-ann");
    ASSERT_TRUE(user->credential);
    EXPECT_EQ(user->credential->credentialID, "cred-u-ann");
    EXPECT_EQ(user->credential->gatewayCredential.at("username"), "gw-ann");
    EXPECT_EQ(user->capabilities.size(), 3u);

    // The server must see the connect control before the login, which carries the parsed username
    // and domain, the server URL and the session id.
    const auto control = waitForLine("control");
    ASSERT_TRUE(control);
    EXPECT_EQ((*control)["action"], "connect");
    const auto login = waitForLine("login");
    ASSERT_TRUE(login);
    EXPECT_EQ((*login)["grantType"], "password");
    EXPECT_EQ((*login)["username"], "ann");
    EXPECT_EQ((*login)["domain"], "example.org");
    EXPECT_EQ((*login)["location"], server_->url("https"));
    EXPECT_EQ((*login)["sessionId"], user->session.sessionID);
    const auto credentials = waitForLine("request", [](const Json& l) { return l["method"] == "get"; });
    ASSERT_TRUE(credentials);
    EXPECT_EQ((*credentials)["headerKeys"], Json({"Authorization"}));
    const auto query = (*credentials)["pathname"].get<std::string>();
    // The query parameters may come in either order.
    EXPECT_TRUE(query == "/credentials?user=u-ann&type=ims" || query == "/credentials?type=ims&user=u-ann") << query;
    ASSERT_TRUE(client_->userSession());

    // Both envelopes as the server received them: the six keys, an integer id, the version.
    const auto signIn = waitForLine("request", [](const Json& l) { return l["method"] == "post"; });
    ASSERT_TRUE(signIn);
    for (const auto& request : {*signIn, *credentials}) {
        // Both envelopes must have exactly these keys, an integer id and the version string.
        EXPECT_EQ(request["keys"], Json({"body", "headers", "id", "method", "pathname", "version"})) << request.dump();
        EXPECT_TRUE(request["id"].is_number_integer()) << request.dump();
        EXPECT_EQ(request["version"], "2.3.9");
    }
    EXPECT_EQ((*signIn)["pathname"], "/login");
    // The sign-in carries no headers, while the credentials request carries Authorization.
    EXPECT_EQ((*signIn)["headerKeys"], Json::array());
}

TEST_F(KorClientServerTest, SignsInWithATokenOrAnonymously) {
    // The token is registered with the server before use and counted as a secret.
    server_->command({{"cmd", "addToken"}, {"token", "idp-token-1"}, {"provider", "idp"}, {"username", "ann"}, {"domain", "example.org"}});
    secrets_.push_back("idp-token-1");
    const auto byToken = signIn(Authentication::token("idp-token-1", "idp"));
    ASSERT_TRUE(byToken);
    EXPECT_EQ(byToken->session.userDetail.username, "ann");
    EXPECT_TRUE(waitForLine("login", [](const Json& l) { return l["grantType"] == "oauth2"; }));

    const auto anonymous = signIn(Authentication::anonymous());
    ASSERT_TRUE(anonymous);
    EXPECT_TRUE(waitForLine("login", [](const Json& l) { return l["grantType"] == "anonymous"; }));
    // Each sign-in starts a new session.
    EXPECT_NE(anonymous->session.sessionID, byToken->session.sessionID);
}

TEST_F(KorClientServerTest, AWrongPasswordFailsWithTheServersStatus) {
    const auto error = signInError(Authentication::basic("ann@example.org", "not-the-password"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ApiClientError::Case::badStatus);
    // A 401 is reported as badStatus with the status kept. No session remains, and the credentials
    // request is never made.
    EXPECT_EQ(error->status(), 401);
    EXPECT_FALSE(client_->userSession());
    EXPECT_EQ(server_->count("credentials"), 0u);
}

TEST_F(KorClientServerTest, RenewsTheSessionOnTheVirtualClock) {
    const auto user = signIn(Authentication::basic("ann@example.org", "ann-password"));
    ASSERT_TRUE(user);
    // After 20 virtual seconds a renewal naming the session and credential reaches the server, and
    // another 20 seconds brings the next one.
    clock_->advanceBy(19s);
    clock_->advanceBy(1s);
    const auto renew = waitForLine("renew");
    ASSERT_TRUE(renew);
    EXPECT_EQ((*renew)["sessionId"], user->session.sessionID);
    EXPECT_EQ((*renew)["registered"], "cred-u-ann");
    clock_->advanceBy(20s);
    EXPECT_TRUE(waitForLine("renew"));
}

TEST_F(KorClientServerTest, ARefusedRenewalEndsRenewalAndDisconnects) {
    const auto user = signIn(Authentication::basic("ann@example.org", "ann-password"));
    ASSERT_TRUE(user);
    // From now on every PUT, the renewal, is answered with 401.
    server_->command({{"cmd", "script"}, {"match", {{"method", "put"}}}, {"action", "reply"}, {"status", 401}});
    clock_->advanceBy(20s);
    ASSERT_TRUE(testsupport::waitUntil([this] { return logged("Session renewal failed"); }));
    // The application learns that it must sign in again.
    EXPECT_TRUE(waitForState(State::disconnected));
    // Another 60 seconds would bring three more renewals if renewal were still running; only one
    // PUT may be counted.
    clock_->advanceBy(60s);
    // Requests of one socket reach the server in order: once the deletion is there, any later
    // renewal would have been seen.
    Inbox<bool> done;
    client_->logout().subscribe([&](platform::Unit) { done.push(true); });
    ASSERT_TRUE(done.waitForNext());
    EXPECT_EQ(requestsWithMethod("put"), 1u);
}

TEST_F(KorClientServerTest, AServerErrorOnRenewalIsTriedAgainAtTheNextTick) {
    const auto user = signIn(Authentication::basic("ann@example.org", "ann-password"));
    ASSERT_TRUE(user);
    // A 503, unlike a 401, keeps renewal running, and the next 20-second tick sends it again for
    // the same session.
    server_->command({{"cmd", "script"}, {"match", {{"method", "put"}}}, {"action", "reply"}, {"status", 503}});
    clock_->advanceBy(20s);
    ASSERT_TRUE(testsupport::waitUntil([this] { return logged("Session renewal failed"); }));
    clock_->advanceBy(20s);
    const auto renew = waitForLine("renew");
    ASSERT_TRUE(renew);
    EXPECT_EQ((*renew)["sessionId"], user->session.sessionID);
}

TEST_F(KorClientServerTest, SuspendsAndResumesWithTheKeptConnectionId) {
    ASSERT_TRUE(signIn(Authentication::basic("ann@example.org", "ann-password")));
    const auto first = waitForLine("connection");
    ASSERT_TRUE(first);
    const auto kapiId = client_->socketBuilder()->kapiId();
    ASSERT_TRUE(kapiId);

    client_->suspend();
    EXPECT_TRUE(waitForLine("control", [](const Json& l) { return l["action"] == "suspend"; }));
    ASSERT_TRUE(waitForState(State::suspend));
    // Suspension leaves no background task running.
    EXPECT_TRUE(testsupport::waitUntil([this] { return tasks_->runningTasks().empty(); }));

    client_->resume();
    const auto resume = waitForLine("control", [](const Json& l) { return l["action"] == "resume"; });
    ASSERT_TRUE(resume);
    // The resume control presents the connection id kept from before the suspension.
    EXPECT_EQ((*resume)["kapiId"], *kapiId);
    ASSERT_TRUE(waitForState(State::resume));
    ASSERT_TRUE(waitForState(State::connected));

    // The resumed socket carries the renewal.
    clock_->advanceBy(20s);
    const auto renewal = waitForLine("request", [](const Json& l) { return l["method"] == "put"; });
    ASSERT_TRUE(renewal);
    // The renewal after resuming comes from a different socket id, so it travels over the new
    // connection.
    EXPECT_NE((*renewal)["sid"], (*first)["sid"]);
}

TEST_F(KorClientServerTest, AResumeAskedForWhileSuspendingRunsAfterTheSuspension) {
    ASSERT_TRUE(signIn(Authentication::basic("ann@example.org", "ann-password")));
    // The server leaves the next control unanswered, so the suspension stays pending.
    server_->command({{"cmd", "control"}, {"mode", "silent"}, {"times", 1}});
    client_->suspend();
    ASSERT_TRUE(waitForLine("control", [](const Json& l) { return l["action"] == "suspend"; }));
    client_->resume();
    // Still one connection: the resume waits instead of opening another while the suspension is
    // pending.
    EXPECT_EQ(server_->count("connection"), 1u);
    // The server's belated answer ends the suspension; the waiting resume follows.
    server_->command({{"cmd", "emit"}, {"event", "control"}, {"args", {R"({"action":"suspend"})"}}});
    ASSERT_TRUE(waitForState(State::suspend));
    ASSERT_TRUE(waitForLine("control", [](const Json& l) { return l["action"] == "resume"; }));
    EXPECT_TRUE(waitForState(State::connected));
}

TEST_F(KorClientServerTest, LogsOutAndANewSignInGetsPushedEventsAgain) {
    const auto user = signIn(Authentication::basic("ann@example.org", "ann-password"));
    ASSERT_TRUE(user);
    Inbox<bool> done;
    client_->logout().subscribe([&](platform::Unit) { done.push(true); });
    ASSERT_TRUE(done.waitForNext());
    const auto logout = waitForLine("logout");
    ASSERT_TRUE(logout);
    // Logout names the session that signed in.
    EXPECT_EQ((*logout)["sessionId"], user->session.sessionID);
    // Events that still reach the connection of the ended session go nowhere.
    server_->command({{"cmd", "push"}, {"message", {{"pathname", "/chat/c-old"}, {"method", "post"}, {"body", Json::object()}}}});

    ASSERT_TRUE(signIn(Authentication::basic("ann@example.org", "ann-password")));
    server_->command({{"cmd", "push"}, {"message", {{"pathname", "/chat/c-new"}, {"method", "post"}, {"body", Json::object()}}}});
    const auto event = events_.waitForNext();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->param, "c-new");
    // The event channel was not ended by logging out.
    EXPECT_FALSE(eventsEnded_.waitForNext(0ms));
}

TEST_F(KorClientServerTest, ASignInToARefusingServerFailsWithTheTimeOut) {
    // With connections refused, no login is sent, and 15 virtual seconds end the sign-in with a
    // timeout.
    server_->command({{"cmd", "refuseConnections"}, {"on", true}});
    Inbox<platform::rx::Error> errors;
    client_->connect(Authentication::basic("ann@example.org", "ann-password"))
        .subscribe([](const User&) {}, [&](platform::rx::Error e) { errors.push(e); });
    ASSERT_TRUE(waitForLine("refusedConnection"));
    clock_->advanceBy(15s);
    const auto error = errors.waitForNext();
    ASSERT_TRUE(error);
    const auto* apiError = platform::errorAs<ApiClientError>(*error);
    ASSERT_TRUE(apiError);
    EXPECT_EQ(apiError->kind(), ApiClientError::Case::timeout);
    EXPECT_EQ(server_->count("login"), 0u);
}

TEST_F(KorClientServerTest, ASignInWhoseHandshakeAnswerCannotBeReadFailsWithTheTimeOut) {
    // The handshake is answered with a value the client cannot read. The sign-in waits and times
    // out like a refused connection.
    server_->command({{"cmd", "control"}, {"mode", "reply"}, {"items", {42}}});
    Inbox<platform::rx::Error> errors;
    client_->connect(Authentication::basic("ann@example.org", "ann-password"))
        .subscribe([](const User&) {}, [&](platform::rx::Error e) { errors.push(e); });
    ASSERT_TRUE(waitForLine("control"));
    clock_->advanceBy(15s);
    const auto error = errors.waitForNext();
    ASSERT_TRUE(error);
    const auto* apiError = platform::errorAs<ApiClientError>(*error);
    ASSERT_TRUE(apiError);
    EXPECT_EQ(apiError->kind(), ApiClientError::Case::timeout);
    EXPECT_EQ(server_->count("login"), 0u);
}

TEST_F(KorClientServerTest, DispatchesPushedEvents) {
    ASSERT_TRUE(signIn(Authentication::basic("ann@example.org", "ann-password")));
    server_->command({{"cmd", "push"},
                      {"message", {{"pathname", "/chat/c-7"}, {"method", "post"}, {"body", {{"text", "hello"}}}}}});
    const auto event = events_.waitForNext();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->domainEvent, KorEventHandler::DomainEvent::chat);
    EXPECT_EQ(event->param, "c-7");
    // The event's data holds the pushed body as bytes.
    EXPECT_EQ(Json::parse(platform::stringFromData(event->data)), Json({{"text", "hello"}}));
}

TEST_F(KorClientServerTest, ADroppedConnectionComesBackAndCarriesTheRenewal) {
    const auto user = signIn(Authentication::basic("ann@example.org", "ann-password"));
    ASSERT_TRUE(user);
    ASSERT_TRUE(waitForLine("connection"));
    server_->command({{"cmd", "drop"}, {"mode", "terminate"}});
    ASSERT_TRUE(waitForState(State::disconnected));
    // The reconnection wait runs on the virtual clock; it is armed on the socket's thread right
    // after the drop, so the clock is moved until the server sees the new connection.
    std::optional<Json> again;
    // Up to 100 rounds of 5 virtual seconds, each waiting up to 200ms of real time for the new
    // connection line.
    for (int i = 0; i < 100 && !again; ++i) {
        clock_->advanceBy(5s);
        again = server_->waitFor([](const Json& l) { return l.value("event", "") == "connection"; }, 200ms);
    }
    ASSERT_TRUE(again);
    // The connection presents the kept id again, so the server knows whose it is, and the state
    // follows the connection back.
    const auto resume = waitForLine("control", [](const Json& l) { return l["action"] == "resume"; });
    ASSERT_TRUE(resume);
    EXPECT_EQ((*resume)["kapiId"], *client_->socketBuilder()->kapiId());
    // The resume comes from the new connection's socket id.
    EXPECT_EQ((*resume)["sid"], (*again)["sid"]);
    ASSERT_TRUE(waitForState(State::connected));

    // Events pushed to the user reach the new connection before any request was made on it.
    server_->command({{"cmd", "pushToUser"}, {"userId", user->session.userDetail.userId},
                      {"message", {{"pathname", "/chat/c-9"}, {"method", "post"}, {"body", Json::object()}}}});
    const auto event = events_.waitForNext();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->param, "c-9");
    // The server records no lost push, so the event reached the live connection.
    EXPECT_EQ(server_->count("pushLost"), 0u);

    clock_->advanceBy(20s);
    // Renewal goes on for the same session over the restored connection.
    EXPECT_TRUE(waitForLine("renew", [&](const Json& l) { return l["sessionId"] == user->session.sessionID; }));
}

}  // namespace
