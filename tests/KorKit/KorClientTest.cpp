#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "FakeSocketClient.hpp"
#include "KorKit/Chat/Chat.hpp"
#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorKit/Client/KorClient.hpp"
#include "KorTestSupport.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"

namespace {

using namespace std::chrono_literals;
using KorKit::Authentication;
using KorKit::KorClient;
using KorKit::User;
using PipeKit::ApiClientError;
using State = KorKit::States::State;
using Json = nlohmann::json;

constexpr const char* kUrl = "https://kor.example.org/app";

// A server event as the socket hands it to the dispatcher.
Json pushed(const std::string& pathname) { return {{"id", -1}, {"pathname", pathname}, {"method", "post"}, {"body", Json::object()}}; }

Json newChat(const std::string& id) {
    return {{"id", -1},
            {"pathname", "/chat"},
            {"method", "post"},
            {"body",
             {{"composing", Json::array()}, {"createdAt", 1}, {"id", id}, {"invited", Json::array()}, {"isPublic", false},
              {"name", "t"}, {"owner", "u-1"}, {"type", "group"}, {"participants", Json::array()}}}};
}

class KorClientTest : public kortest::KorFixture {
protected:
    void SetUp() override {
        KorFixture::SetUp();
        client_ = makeClient();
        client_->states().subscribe([this](State s) { seen_.push_back(s); }).disposed(bag_);
    }

    std::shared_ptr<KorClient> makeClient(const std::string& url = kUrl) {
        // `beforeNextSocket_` runs once, just before the next socket is made: a window inside a
        // connect or a resume.
        auto maker = [this, inner = transport_.maker()](const std::string& u, const KorKit::KorSocketOptions& options,
                                                         std::shared_ptr<PipeKit::SocketEventHandler> handler,
                                                         KorKit::SocketBuilder::ConnectionAction action) {
            if (auto before = std::exchange(beforeNextSocket_, nullptr)) before();
            return inner(u, options, std::move(handler), std::move(action));
        };
        return KorClient::create(url, false, {maker, clock_, tasks_, clock_});
    }

    std::shared_ptr<kortest::FakeSocketClient> socket(std::size_t index) { return transport_.built.at(index).socket; }

    // A new client, sockets and state, for the next case of a table.
    void freshClient() {
        bag_ = platform::rx::DisposeBag();
        client_.reset();
        for (auto& built : transport_.built) built.socket->release();
        transport_.built.clear();
        beforeNextSocket_ = nullptr;
        KorKit::States::sharedInstance().resetForTesting();
        seen_.clear();
        client_ = makeClient();
        client_->states().subscribe([this](State s) { seen_.push_back(s); }).disposed(bag_);
    }

    // Runs a whole sign-in on a new socket: connection, control handshake, login and credentials.
    User signIn(const std::string& sessionId = "s-1", const std::string& kapiId = "kapi-1") {
        std::vector<User> users;
        platform::rx::Error error;
        client_->connect(Authentication::basic("ann@example.org", "pa55-w0rd-secret"))
            .subscribe([&](const User& u) { users.push_back(u); }, [&](platform::rx::Error e) { error = e; });
        const auto index = transport_.built.size() - 1;
        transport_.connect(index);
        socket(index)->answerControl(0, R"({"action":"connect","kapiId":")" + kapiId + R"("})");
        const auto first = socket(index)->requestCount();
        socket(index)->reply(first - 1, kortest::loginReply("u-1", sessionId));
        socket(index)->reply(first, Json::array({kortest::credentialRecord("c-1")}));
        EXPECT_FALSE(error) << platform::describe(error);
        EXPECT_EQ(users.size(), 1u);
        return users.empty() ? User{} : users.front();
    }

    // The renewal requests sent on a socket so far.
    static std::vector<Json> renewals(const std::shared_ptr<kortest::FakeSocketClient>& s) {
        std::vector<Json> out;
        for (std::size_t i = 0; i < s->requestCount(); ++i)
            if (s->dictionary(i)["method"] == "put") out.push_back(s->dictionary(i));
        return out;
    }

    kortest::FakeTransport transport_;
    std::shared_ptr<platform::rx::VirtualTimeScheduler> clock_ = platform::rx::VirtualTimeScheduler::create();
    std::shared_ptr<platform::device::BackgroundTasks> tasks_ = platform::device::BackgroundTasks::create();
    std::shared_ptr<KorClient> client_;
    std::vector<State> seen_;
    platform::rx::DisposeBag bag_;
    std::function<void()> beforeNextSocket_;
};

// The index of the first request of `method` on a socket from `from` on; none: requestCount().
std::size_t firstRequest(const std::shared_ptr<kortest::FakeSocketClient>& s, const std::string& method, std::size_t from = 0) {
    for (auto i = from; i < s->requestCount(); ++i)
        if (s->dictionary(i)["method"] == method) return i;
    return s->requestCount();
}

// What the subscriber of a logout heard.
struct LogoutHeard {
    int values = 0;
    int completions = 0;
    int errors = 0;
    int ends() const { return completions + errors; }
};

TEST_F(KorClientTest, AFreshClientReportsNewAndAnyClientsChangeReachesAll) {
    EXPECT_EQ(seen_, std::vector<State>{State::new_});
    auto other = makeClient();
    std::vector<State> otherSeen;
    other->states().subscribe([&](State s) { otherSeen.push_back(s); }).disposed(bag_);
    KorKit::States::sharedInstance().setState(State::connected);
    EXPECT_EQ(seen_.back(), State::connected);
    EXPECT_EQ(otherSeen.back(), State::connected);
    EXPECT_EQ(KorClient::korUriPrefix, std::string("kor-user:"));
}

TEST_F(KorClientTest, SignInKeepsTheUserAndSetsConnected) {
    const auto user = signIn();
    EXPECT_EQ(user.credential->credentialID, "c-1");
    ASSERT_TRUE(client_->userSession());
    EXPECT_EQ(client_->userSession()->session.sessionID, "s-1");
    ASSERT_TRUE(client_->capabilityValidator());
    EXPECT_EQ(client_->capabilityValidator()->capabilities.size(), 3u);
    EXPECT_EQ(seen_.back(), State::connected);
    EXPECT_EQ(client_->socketClient().value(), socket(0));
    EXPECT_EQ(transport_.built[0].url, kUrl);
    // Through the socket's own handler, which hands the client its server events.
    std::vector<std::string> params;
    client_->korEventHandler()->publishEventChannel().subscribe(
        [&](const KorKit::KorEventHandler::KorEvent& e) { params.push_back(e.param.value_or("")); }).disposed(bag_);
    transport_.built[0].handler->handle(pushed("/chat/event"));
    EXPECT_EQ(params, std::vector<std::string>{"event"});
    EXPECT_EQ(client_->socketBuilder()->kapiId(), "kapi-1");
    expectNoSecretsAnywhere();
}

TEST_F(KorClientTest, ConnectStopsTheOldSocketEvenWhenItsStreamIsNeverSubscribed) {
    signIn();
    const auto unused = client_->connect(Authentication::anonymous());
    EXPECT_TRUE(socket(0)->stopped());
    EXPECT_EQ(client_->socketClient().value(), socket(1));
    EXPECT_EQ(socket(1)->requestCount(), 0u);
}

TEST_F(KorClientTest, AnUnusableUrlFailsAtOnceAndSendsNothing) {
    auto bad = makeClient("not a url");
    platform::rx::Error error;
    bad->connect(Authentication::anonymous()).subscribe({}, [&](platform::rx::Error e) { error = e; });
    const auto* apiError = platform::errorAs<ApiClientError>(error);
    ASSERT_TRUE(apiError);
    EXPECT_EQ(apiError->kind(), ApiClientError::Case::invalidUrl);
    EXPECT_EQ(apiError->text(), "not a url");
    EXPECT_TRUE(transport_.built.empty());
}

TEST_F(KorClientTest, AFailedSignInKeepsTheEarlierUser) {
    signIn("s-1");
    platform::rx::Error error;
    client_->connect(Authentication::anonymous()).subscribe({}, [&](platform::rx::Error e) { error = e; });
    transport_.connect(1);
    socket(1)->answerControl(0, R"({"action":"connect","kapiId":"k2"})");
    socket(1)->fail(0, ApiClientError::badStatus(401));
    ASSERT_TRUE(error);
    EXPECT_EQ(client_->userSession()->session.sessionID, "s-1");
}

TEST_F(KorClientTest, RenewsEveryTwentySecondsFromTheSignIn) {
    clock_->advanceBy(60s);
    signIn();
    EXPECT_TRUE(renewals(socket(0)).empty());
    clock_->advanceBy(19s);
    EXPECT_TRUE(renewals(socket(0)).empty());
    clock_->advanceBy(1s);
    ASSERT_EQ(renewals(socket(0)).size(), 1u);
    EXPECT_EQ(renewals(socket(0))[0]["pathname"], "/sessions/s-1");
    EXPECT_EQ(renewals(socket(0))[0]["body"], Json({{"registered", "c-1"}}));
    socket(0)->reply(socket(0)->requestCount() - 1, Json::object());
    clock_->advanceBy(40s);
    EXPECT_EQ(renewals(socket(0)).size(), 3u);
}

// How a failed renewal ends: the transport's and the server's passing failures are tried again
// at the next tick; the session found gone or refused (401, 403, 404) ends it and disconnects the
// client; anything else ends renewal.
struct RenewalFailureCase {
    const char* name;
    ApiClientError error;
    bool triedAgain;
    State stateAfter;
};

class KorClientRenewalTest : public KorClientTest, public ::testing::WithParamInterface<RenewalFailureCase> {};

TEST_P(KorClientRenewalTest, AFailedRenewalIsLoggedAndEndsAsItsKindSays) {
    const auto& c = GetParam();
    signIn();
    clock_->advanceBy(20s);
    socket(0)->fail(socket(0)->requestCount() - 1, c.error);
    EXPECT_TRUE(logged("Session renewal failed"));
    EXPECT_EQ(seen_.back(), c.stateAfter);
    clock_->advanceBy(40s);
    EXPECT_EQ(renewals(socket(0)).size(), c.triedAgain ? 3u : 1u);
    expectNoSecretsAnywhere();

    // A new sign-in renews its own session again, whatever ended the earlier renewal.
    signIn("s-2");
    clock_->advanceBy(20s);
    ASSERT_EQ(renewals(socket(1)).size(), 1u);
    EXPECT_EQ(renewals(socket(1))[0]["pathname"], "/sessions/s-2");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, KorClientRenewalTest,
    ::testing::Values(RenewalFailureCase{"Timeout", ApiClientError::timeout(), true, State::connected},
                      RenewalFailureCase{"NoConnection", ApiClientError::clientNotReady(), true, State::connected},
                      RenewalFailureCase{"ServerError500", ApiClientError::badStatus(500), true, State::connected},
                      RenewalFailureCase{"Unavailable503", ApiClientError::badStatus(503), true, State::connected},
                      RenewalFailureCase{"Unauthorized401", ApiClientError::badStatus(401), false, State::disconnected},
                      RenewalFailureCase{"Forbidden403", ApiClientError::badStatus(403), false, State::disconnected},
                      RenewalFailureCase{"NotFound404", ApiClientError::badStatus(404), false, State::disconnected},
                      RenewalFailureCase{"Undecodable", ApiClientError::couldNotDecodeJSON("x"), false, State::connected}),
    [](const ::testing::TestParamInfo<RenewalFailureCase>& info) { return std::string(info.param.name); });

TEST_F(KorClientTest, ANewSignInReplacesTheRenewalOfTheEarlierOne) {
    signIn("s-1");
    clock_->advanceBy(10s);
    signIn("s-2");
    clock_->advanceBy(10s);
    EXPECT_TRUE(renewals(socket(1)).empty());
    clock_->advanceBy(10s);
    ASSERT_EQ(renewals(socket(1)).size(), 1u);
    EXPECT_EQ(renewals(socket(1))[0]["pathname"], "/sessions/s-2");
    EXPECT_TRUE(renewals(socket(0)).empty());
}

TEST_F(KorClientTest, LogoutEndsRenewalDeletesTheSessionAndThenHoldsBackTheEvents) {
    signIn();
    bool eventsEnded = false;
    std::vector<std::string> params;
    client_->korEventHandler()->publishEventChannel().subscribe(
        [&](const KorKit::KorEventHandler::KorEvent& e) { params.push_back(e.param.value_or("")); }, {}, [&] { eventsEnded = true; });
    int delivered = 0;
    auto logout = client_->logout();
    client_->korEventHandler()->handle(pushed("/chat/before"));

    logout.subscribe([&](platform::Unit) { ++delivered; });
    EXPECT_EQ(client_->session().phase, KorKit::SessionLife::Phase::loggingOut);
    clock_->advanceBy(60s);
    EXPECT_TRUE(renewals(socket(0)).empty()) << "no renewal while the deletion is out";
    const auto index = socket(0)->requestCount() - 1;
    EXPECT_EQ(socket(0)->dictionary(index)["method"], "delete");
    EXPECT_EQ(socket(0)->dictionary(index)["pathname"], "/sessions/s-1");
    socket(0)->reply(index, Json::object());
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(client_->userSession().has_value());
    EXPECT_EQ(client_->session().phase, KorKit::SessionLife::Phase::ended);
    clock_->advanceBy(60s);
    EXPECT_TRUE(renewals(socket(0)).empty());

    // Nothing of the ended session reaches the handlers, which stay subscribed.
    client_->korEventHandler()->handle(pushed("/chat/after-logout"));
    EXPECT_EQ(params, std::vector<std::string>{"before"});
    EXPECT_FALSE(eventsEnded);

    // The next sign-in on the same client gets its events: on the stream, on the handlers and
    // on the new-chat stream subscribed before the logout.
    signIn("s-2");
    client_->korEventHandler()->handle(pushed("/chat/after-sign-in"));
    EXPECT_EQ(params, (std::vector<std::string>{"before", "after-sign-in"}));
    EXPECT_FALSE(eventsEnded);
}

// Every session the server makes is the client's or is deleted. A sign-in that a newer connect
// overtook is never taken in, whenever its answer comes (inside that connect, or later on the
// replaced socket, which stays open for it), and one whose credential fetch fails after the login
// made a session deletes that session too. So when the newer sign-in is then refused, nobody is
// signed in and nothing renews.
TEST_F(KorClientTest, ASessionNoSignInKeepsIsDeletedWheneverItsAnswerComes) {
    enum class Answer { insideTheNextConnect, afterTheNextConnect, credentialsRefused };
    const std::pair<const char*, Answer> cases[] = {{"answered inside the next connect", Answer::insideTheNextConnect},
                                                    {"answered after the next connect", Answer::afterTheNextConnect},
                                                    {"credentials refused after the login", Answer::credentialsRefused}};
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        freshClient();
        platform::rx::Error firstError;
        int firstUsers = 0;
        client_->connect(Authentication::basic("ann@example.org", "pa55-w0rd-secret"))
            .subscribe([&](const User&) { ++firstUsers; }, [&](platform::rx::Error e) { firstError = e; })
            .disposed(bag_);
        transport_.connect(0);
        socket(0)->answerControl(0, R"({"action":"connect","kapiId":"kapi-1"})");
        ASSERT_EQ(socket(0)->requestCount(), 1u) << "the login is out";
        const auto answerLogin = [&] {
            socket(0)->reply(0, kortest::loginReply("u-1", "s-A"));
            ASSERT_EQ(socket(0)->requestCount(), 2u);
            if (answer == Answer::credentialsRefused)
                socket(0)->fail(1, ApiClientError::badStatus(500));
            else
                socket(0)->reply(1, Json::array({kortest::credentialRecord("c-1")}));
        };
        if (answer == Answer::credentialsRefused) {
            answerLogin();
        } else {
            if (answer == Answer::insideTheNextConnect) beforeNextSocket_ = answerLogin;
            client_->connect(Authentication::basic("ann@example.org", "pa55-w0rd-secret"))
                .subscribe({}, [](platform::rx::Error) {})
                .disposed(bag_);
            if (answer == Answer::afterTheNextConnect) {
                EXPECT_FALSE(socket(0)->stopped()) << "the replaced socket waits for its login's answer";
                answerLogin();
            }
            // The newer sign-in is refused.
            transport_.connect(1);
            socket(1)->answerControl(0, R"({"action":"connect","kapiId":"kapi-2"})");
            socket(1)->fail(0, ApiClientError::badStatus(401));
        }
        EXPECT_EQ(firstUsers, 0);
        EXPECT_TRUE(firstError);
        EXPECT_NE(client_->session().phase, KorKit::SessionLife::Phase::signedIn);
        EXPECT_FALSE(client_->session().live());
        const auto deletion = firstRequest(socket(0), "delete");
        ASSERT_LT(deletion, socket(0)->requestCount()) << "the session the login made is deleted";
        EXPECT_EQ(socket(0)->dictionary(deletion)["pathname"], "/sessions/s-A");
        socket(0)->reply(deletion, Json::object());
        EXPECT_EQ(socket(0)->stopped(), answer != Answer::credentialsRefused)
            << "a replaced socket stops once the deletion is answered; the current one stays";
        clock_->advanceBy(60s);
        for (const auto& built : transport_.built) EXPECT_TRUE(renewals(built.socket).empty());
    }
}

// A resume that puts its socket in place while a sign-in is under way ends that sign-in for its
// caller, and then the session its login makes is deleted rather than taken in: the client holds
// what its caller was told.
TEST_F(KorClientTest, ASignInAResumeOvertookIsNeverTakenIn) {
    signIn("s-1");
    KorKit::States::sharedInstance().setState(State::connected);
    client_->suspend();
    socket(0)->answerControl(1, R"({"action":"suspend"})");
    ASSERT_EQ(seen_.back(), State::suspend);
    platform::rx::Error error;
    int users = 0;
    client_->connect(Authentication::basic("ann@example.org", "pa55-w0rd-secret"))
        .subscribe([&](const User&) { ++users; }, [&](platform::rx::Error e) { error = e; })
        .disposed(bag_);
    client_->resume();
    ASSERT_EQ(transport_.built.size(), 3u);
    ASSERT_EQ(client_->socketClient().value(), socket(2));
    transport_.connect(1);
    socket(1)->answerControl(0, R"({"action":"connect","kapiId":"kapi-2"})");
    const auto* ended = platform::errorAs<ApiClientError>(error);
    ASSERT_TRUE(ended) << "the sign-in ends for its caller when the resume takes its place";
    EXPECT_EQ(ended->kind(), ApiClientError::Case::clientNotReady);
    const auto login = firstRequest(socket(1), "post");
    ASSERT_LT(login, socket(1)->requestCount());
    socket(1)->reply(login, kortest::loginReply("u-1", "s-2"));
    socket(1)->reply(socket(1)->requestCount() - 1, Json::array({kortest::credentialRecord("c-1")}));
    EXPECT_EQ(users, 0);
    ASSERT_TRUE(client_->session().user);
    EXPECT_EQ(client_->session().user->session.sessionID, "s-1");
    const auto deletion = firstRequest(socket(1), "delete");
    ASSERT_LT(deletion, socket(1)->requestCount());
    EXPECT_EQ(socket(1)->dictionary(deletion)["pathname"], "/sessions/s-2");
}

// A newer connect begun while a sign-in is being taken in (here from the state observer, as an
// application's delegate may) never makes that sign-in's caller hear a failure for a session the
// client holds: when the newer one is refused, what the caller heard is what the client holds.
TEST_F(KorClientTest, ASessionTakenInIsNeverReportedAsFailed) {
    const auto life = [this] { return client_->session(); };
    // "A" is answered; inside its take-in a newer connect begins.
    int usersA = 0;
    platform::rx::Error errorA;
    client_->connect(Authentication::basic("ann@example.org", "pa55-w0rd-secret"))
        .subscribe([&](const User&) { ++usersA; }, [&](platform::rx::Error e) { errorA = e; })
        .disposed(bag_);
    transport_.connect(0);
    socket(0)->answerControl(0, R"({"action":"connect","kapiId":"kapi-1"})");
    bool fired = false;
    platform::rx::Error errorB;
    // The state observer (the application's delegate) runs inside the take-in.
    client_->states()
        .subscribe([&](State s) {
            if (fired || s != State::connected || life().phase != KorKit::SessionLife::Phase::signedIn) return;
            fired = true;
            client_->connect(Authentication::basic("ann@example.org", "wrong"))
                .subscribe([](const User&) {}, [&](platform::rx::Error e) { errorB = e; })
                .disposed(bag_);
        })
        .disposed(bag_);
    socket(0)->reply(0, kortest::loginReply("u-1", "s-A"));
    socket(0)->reply(1, Json::array({kortest::credentialRecord("c-1")}));
    ASSERT_TRUE(fired);
    // The newer sign-in is refused.
    transport_.connect(1);
    socket(1)->answerControl(0, R"({"action":"connect","kapiId":"kapi-2"})");
    socket(1)->fail(0, ApiClientError::badStatus(401));
    ASSERT_TRUE(errorB);
    const bool signedIn = life().phase == KorKit::SessionLife::Phase::signedIn;
    const bool toldSignedIn = usersA == 1;
    EXPECT_EQ(signedIn, toldSignedIn) << "A's caller heard " << (errorA ? platform::describe(errorA) : "success")
                                      << "; the client's session: " << (life().user ? life().user->session.sessionID : "none");
    clock_->advanceBy(20s);
    if (!toldSignedIn) {
        EXPECT_TRUE(renewals(socket(1)).empty()) << "a session reported failed is renewed";
    }
}


// A socket that a newer connect replaced while its login was out hands none of its server events to
// the client, and never re-registers itself when its connection comes back.
TEST_F(KorClientTest, AReplacedSocketWaitingForItsLoginReachesNothingOfTheNewSession) {
    client_->connect(Authentication::basic("ann@example.org", "pa55-w0rd-secret")).subscribe({}, [](platform::rx::Error) {}).disposed(bag_);
    transport_.connect(0);
    socket(0)->answerControl(0, R"({"action":"connect","kapiId":"kapi-1"})");
    signIn("s-2", "kapi-2");
    ASSERT_FALSE(socket(0)->stopped());
    std::vector<std::string> params;
    client_->korEventHandler()->publishEventChannel().subscribe(
        [&](const KorKit::KorEventHandler::KorEvent& e) { params.push_back(e.param.value_or("")); }).disposed(bag_);
    transport_.built[0].handler->handle(pushed("/chat/old"));
    transport_.built[1].handler->handle(pushed("/chat/new"));
    EXPECT_EQ(params, std::vector<std::string>{"new"});
    const auto controls = socket(0)->controlCount();
    socket(0)->emit(PipeKit::SocketConnectionEvent::connected());
    socket(0)->emit(PipeKit::SocketConnectionEvent::connected());
    EXPECT_EQ(socket(0)->controlCount(), controls) << "no resume presented on the replaced socket";
}

// Sign in, log out and sign in again, back to back: the first sign-in's socket is replaced before
// its handshake, and the deletion asked for on it goes out on the socket that replaced it.
TEST_F(KorClientTest, ALogoutBetweenTwoSignInsDeletesItsSessionOnTheSocketCurrentWhenItIsSent) {
    signIn("s-1");
    platform::rx::Error overtaken;
    client_->connect(Authentication::basic("ann@example.org", "pa55-w0rd-secret"))
        .subscribe({}, [&](platform::rx::Error e) { overtaken = e; });
    int loggedOut = 0;
    platform::rx::Error logoutError;
    client_->logout().subscribe([&](platform::Unit) { ++loggedOut; }, [&](platform::rx::Error e) { logoutError = e; });
    std::vector<User> signedIn;
    client_->connect(Authentication::basic("ann@example.org", "pa55-w0rd-secret"))
        .subscribe([&](const User& user) { signedIn.push_back(user); });

    // Over at once, not when the handshake's time-out runs out.
    const auto* ended = platform::errorAs<ApiClientError>(overtaken);
    ASSERT_TRUE(ended) << platform::describe(overtaken);
    EXPECT_EQ(ended->kind(), ApiClientError::Case::clientNotReady);
    ASSERT_EQ(transport_.built.size(), 3u);
    const auto current = socket(2);
    ASSERT_EQ(current->requestCount(), 1u);
    EXPECT_EQ(current->dictionary(0)["method"], "delete");
    EXPECT_EQ(current->dictionary(0)["pathname"], "/sessions/s-1");

    transport_.connect(2);
    current->answerControl(0, R"({"action":"connect","kapiId":"kapi-2"})");
    ASSERT_EQ(current->requestCount(), 2u);
    current->reply(1, kortest::loginReply("u-1", "s-2"));
    current->reply(2, Json::array({kortest::credentialRecord("c-1")}));
    ASSERT_EQ(signedIn.size(), 1u);

    // The deletion answered after the new sign-in leaves that session's events alone.
    std::vector<std::string> params;
    client_->korEventHandler()->publishEventChannel().subscribe(
        [&](const KorKit::KorEventHandler::KorEvent& e) { params.push_back(e.param.value_or("")); }).disposed(bag_);
    current->reply(0, Json::object());
    EXPECT_EQ(loggedOut, 1);
    EXPECT_FALSE(logoutError);
    client_->korEventHandler()->handle(pushed("/chat/after"));
    EXPECT_EQ(params, std::vector<std::string>{"after"});
    ASSERT_TRUE(client_->userSession());
    EXPECT_EQ(client_->userSession()->session.sessionID, "s-2");
}

TEST_F(KorClientTest, HandlersSubscribedBeforeALogoutServeTheNextSignIn) {
    signIn();
    std::vector<std::string> chats;
    client_->newChatEvent().subscribe([&](const std::shared_ptr<KorKit::Chat>& chat) { chats.push_back(chat->chatDetail().chatID); }).disposed(bag_);
    auto logout = client_->logout();
    logout.subscribe([](platform::Unit) {});
    socket(0)->reply(socket(0)->requestCount() - 1, Json::object());
    client_->korEventHandler()->handle(newChat("c-old"));
    EXPECT_TRUE(chats.empty());

    signIn("s-2");
    client_->korEventHandler()->handle(newChat("c-new"));
    EXPECT_EQ(chats, std::vector<std::string>{"c-new"});
}

// Renewal runs exactly while the user is signed in: a logout nobody subscribes to stops nothing,
// a deletion that is out stops it, and a deletion that fails, whatever the failure, starts it
// again (the user is still signed in, and a session left unrenewed would expire on the server
// while the kit shows it connected).
struct FailedDeletionCase {
    const char* name;
    std::optional<ApiClientError> error;  // none: the socket ends the request unanswered
    bool unconfirmed;                     // the server may have carried the deletion out
};
[[maybe_unused]] void PrintTo(const FailedDeletionCase& c, std::ostream* os) { *os << c.name; }

class KorClientFailedLogoutTest : public KorClientTest, public ::testing::WithParamInterface<FailedDeletionCase> {};

TEST_P(KorClientFailedLogoutTest, RenewalStartsAgainAndTheSessionIsLive) {
    const auto& c = GetParam();
    signIn();
    const auto unsubscribed = client_->logout();
    clock_->advanceBy(20s);
    ASSERT_EQ(renewals(socket(0)).size(), 1u) << "a logout nobody subscribes to stops nothing";
    socket(0)->reply(socket(0)->requestCount() - 1, Json::object());
    EXPECT_EQ(client_->session().phase, KorKit::SessionLife::Phase::signedIn);

    platform::rx::Error failure;
    bool ended = false;
    client_->logout().subscribe({}, [&](platform::rx::Error e) { failure = e; }, [&] { ended = true; });
    const auto deletion = socket(0)->requestCount() - 1;
    ASSERT_EQ(socket(0)->dictionary(deletion)["method"], "delete");
    clock_->advanceBy(60s);
    EXPECT_EQ(renewals(socket(0)).size(), 1u) << "no renewal while the deletion is out";

    if (c.error) {
        socket(0)->fail(deletion, *c.error);
        EXPECT_TRUE(failure);
    } else {
        socket(0)->stop();
        EXPECT_TRUE(ended);
    }
    const auto life = client_->session();
    EXPECT_EQ(life.phase, KorKit::SessionLife::Phase::signedIn);
    EXPECT_EQ(life.unconfirmed, c.unconfirmed);
    if (!c.error) return;  // the stopped socket takes no renewal
    clock_->advanceBy(20s);
    ASSERT_EQ(renewals(socket(0)).size(), 2u) << "renewal starts again with the failure";
    EXPECT_EQ(renewals(socket(0))[1]["pathname"], "/sessions/s-1");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, KorClientFailedLogoutTest,
    ::testing::Values(FailedDeletionCase{"TimedOut", ApiClientError::timeout(), true},
                      FailedDeletionCase{"ServerError", ApiClientError::badStatus(500), false},
                      FailedDeletionCase{"EndedUnanswered", std::nullopt, true}),
    [](const ::testing::TestParamInfo<FailedDeletionCase>& info) { return std::string(info.param.name); });

// A deletion whose outcome was never known is settled by the server's next word on the session: a
// renewal sent after it and answered with success says the session is there, so the next resume
// asks nothing more and the state becomes connected with the resume's answer. A renewal sent before
// the deletion says nothing of it, whenever its answer comes.
TEST_F(KorClientTest, ARenewalAnsweredAfterADeletionOfUnknownOutcomeSettlesIt) {
    for (const bool renewalSentFirst : {false, true}) {
        SCOPED_TRACE(renewalSentFirst ? "renewal sent before the deletion" : "renewal sent after the deletion");
        freshClient();
        signIn();
        auto carrier = socket(0);
        if (renewalSentFirst) clock_->advanceBy(20s);
        client_->logout().subscribe({}, [](platform::rx::Error) {}).disposed(bag_);
        const auto deletion = firstRequest(carrier, "delete");
        ASSERT_LT(deletion, carrier->requestCount());
        carrier->fail(deletion, ApiClientError::timeout());
        ASSERT_TRUE(client_->session().unconfirmed);
        if (!renewalSentFirst) clock_->advanceBy(20s);
        const auto renewal = firstRequest(carrier, "put");
        ASSERT_LT(renewal, carrier->requestCount());
        carrier->reply(renewal, Json::object());
        EXPECT_EQ(client_->session().unconfirmed, renewalSentFirst);

        client_->suspend();
        carrier->answerControl(carrier->controlCount() - 1, R"({"action":"suspend"})");
        client_->resume();
        ASSERT_EQ(transport_.built.size(), 2u);
        transport_.connect(1);
        socket(1)->answerControl(0, R"({"action":"resume"})");
        EXPECT_EQ(socket(1)->requestCount(), renewalSentFirst ? 1u : 0u) << "the resume's check of the session";
        EXPECT_EQ(seen_.back(), renewalSentFirst ? State::resume : State::connected);
    }
}

// A logout belongs to the sign-in it was made for: built while s-1 is signed in and subscribed only
// once s-2 has signed in, it deletes s-1's session, and its success neither holds back s-2's events
// nor touches s-2's session (its phase, its renewal, the sharing of its own deletion).
TEST_F(KorClientTest, ALogoutMadeForAnOlderSignInLeavesTheNewerSessionAlone) {
    signIn("s-1");
    auto madeForTheFirst = client_->logout();
    signIn("s-2", "kapi-2");
    std::vector<std::string> params;
    client_->korEventHandler()->publishEventChannel().subscribe(
        [&](const KorKit::KorEventHandler::KorEvent& e) { params.push_back(e.param.value_or("")); }).disposed(bag_);
    LogoutHeard heard;
    madeForTheFirst.subscribe([&](platform::Unit) { ++heard.values; }, [&](platform::rx::Error) { ++heard.errors; })
        .disposed(bag_);
    auto carrier = socket(1);
    const auto deletion = firstRequest(carrier, "delete");
    ASSERT_LT(deletion, carrier->requestCount());
    EXPECT_EQ(carrier->dictionary(deletion)["pathname"], "/sessions/s-1");
    EXPECT_EQ(client_->session().phase, KorKit::SessionLife::Phase::signedIn) << "s-2 is not being logged out";
    carrier->reply(deletion, Json::object());
    EXPECT_EQ(heard.values, 1);

    client_->korEventHandler()->handle(pushed("/chat/after"));
    EXPECT_EQ(params, std::vector<std::string>{"after"}) << "s-2's events flow";
    const auto life = client_->session();
    EXPECT_EQ(life.phase, KorKit::SessionLife::Phase::signedIn);
    EXPECT_EQ(life.user->session.sessionID, "s-2");
    const auto before = renewals(carrier).size();
    clock_->advanceBy(20s);
    ASSERT_EQ(renewals(carrier).size(), before + 1);
    EXPECT_EQ(renewals(carrier).back()["pathname"], "/sessions/s-2");

    // s-2's own logout still deletes s-2.
    client_->logout().subscribe([&](platform::Unit) { ++heard.values; }).disposed(bag_);
    const auto own = firstRequest(carrier, "delete", deletion + 1);
    ASSERT_LT(own, carrier->requestCount());
    EXPECT_EQ(carrier->dictionary(own)["pathname"], "/sessions/s-2");
}

// The deletion is followed to its own outcome, whoever still listens: a logout whose subscriber
// let go is under way until the answer comes, and that answer ends the session.
TEST_F(KorClientTest, ALogoutLetGoOfIsUnderWayUntilItsDeletionsOwnAnswer) {
    signIn();
    auto subscription = client_->logout().subscribe([](platform::Unit) {});
    subscription.dispose();
    EXPECT_EQ(client_->session().phase, KorKit::SessionLife::Phase::loggingOut);
    std::vector<KorClient::SessionEnd> ends;
    client_->sessionEnds().subscribe([&](const KorClient::SessionEnd& end) { ends.push_back(end); }).disposed(bag_);

    socket(0)->reply(socket(0)->requestCount() - 1, Json::object());
    EXPECT_EQ(client_->session().phase, KorKit::SessionLife::Phase::ended);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].user.session.sessionID, "s-1");
}

// "Session gone" in answer to a renewal ends the session: signed out, no more renewal, the
// state disconnected, and told once. A later logout finds it gone too: a logout done.
TEST_F(KorClientTest, ARenewalFindingTheSessionGoneSignsTheUserOut) {
    signIn();
    std::vector<KorClient::SessionEnd> ends;
    client_->sessionEnds().subscribe([&](const KorClient::SessionEnd& end) { ends.push_back(end); }).disposed(bag_);
    clock_->advanceBy(20s);
    socket(0)->fail(socket(0)->requestCount() - 1, ApiClientError::badStatus(401));
    EXPECT_EQ(client_->session().phase, KorKit::SessionLife::Phase::ended);
    EXPECT_EQ(seen_.back(), State::disconnected);
    ASSERT_EQ(ends.size(), 1u);
    clock_->advanceBy(60s);
    EXPECT_EQ(renewals(socket(0)).size(), 1u);

    int loggedOut = 0;
    client_->logout().subscribe([&](platform::Unit) { ++loggedOut; });
    socket(0)->fail(socket(0)->requestCount() - 1, ApiClientError::badStatus(401));
    EXPECT_EQ(loggedOut, 1);
    EXPECT_EQ(ends.size(), 1u);
}

TEST_F(KorClientTest, LogoutWithoutUserFailsAndSendsNothing) {
    platform::rx::Error error;
    client_->logout().subscribe({}, [&](platform::rx::Error e) { error = e; });
    const auto* apiError = platform::errorAs<ApiClientError>(error);
    ASSERT_TRUE(apiError);
    EXPECT_EQ(apiError->kind(), ApiClientError::Case::clientNotReady);
}

TEST_F(KorClientTest, SuspendAndResumeRunTheirCycles) {
    signIn();
    client_->suspend();
    EXPECT_EQ(seen_.back(), State::suspending);
    ASSERT_EQ(tasks_->runningTasks().size(), 1u);
    EXPECT_EQ(tasks_->runningTasks()[0].name, "Suspend action");
    socket(0)->answerControl(1, R"({"action":"suspend"})");
    EXPECT_TRUE(socket(0)->stopped());
    EXPECT_EQ(seen_.back(), State::suspend);
    EXPECT_TRUE(tasks_->runningTasks().empty());

    client_->resume();
    EXPECT_EQ(seen_.back(), State::resuming);
    ASSERT_EQ(transport_.built.size(), 2u);
    EXPECT_EQ(client_->socketClient().value(), socket(1));
    transport_.connect(1);
    EXPECT_EQ(socket(1)->control(0).action, (PipeKit::SocketClient::ControlAction{{"action", "resume"}, {"kapiId", "kapi-1"}}));
    socket(1)->answerControl(0, R"({"action":"resume"})");
    EXPECT_EQ(std::vector<State>(seen_.end() - 4, seen_.end()),
              (std::vector<State>{State::suspend, State::resuming, State::resume, State::connected}));

    // Each cycle leaves nothing waiting: the next suspension goes out on the resumed socket.
    EXPECT_EQ(KorKit::States::sharedInstance().nextPendingStateFrom(State::suspend), std::nullopt);
    client_->suspend();
    EXPECT_EQ(seen_.back(), State::suspending);
    ASSERT_EQ(socket(1)->controlCount(), 2u);
    EXPECT_EQ(socket(1)->control(1).action, (PipeKit::SocketClient::ControlAction{{"action", "suspend"}}));
}

TEST_F(KorClientTest, AResumeAskedForDuringTheSuspensionRunsWhenItEnds) {
    signIn();
    client_->suspend();
    client_->resume();
    EXPECT_EQ(transport_.built.size(), 1u);
    EXPECT_EQ(seen_.back(), State::suspending);
    socket(0)->answerControl(1, R"({"action":"suspend"})");
    ASSERT_EQ(transport_.built.size(), 2u);
    EXPECT_EQ(seen_.back(), State::resuming);
    EXPECT_EQ(client_->socketClient().value(), socket(1));
    EXPECT_TRUE(tasks_->runningTasks().empty());
}

TEST_F(KorClientTest, ASuspendAskedForDuringTheResumeRunsOnTheNewSocket) {
    signIn();
    client_->suspend();
    socket(0)->answerControl(1, R"({"action":"suspend"})");
    client_->resume();
    client_->suspend();
    EXPECT_EQ(seen_.back(), State::resuming);
    transport_.connect(1);
    socket(1)->answerControl(0, R"({"action":"resume"})");
    EXPECT_EQ(seen_.back(), State::suspending);
    ASSERT_EQ(socket(1)->controlCount(), 2u);
    EXPECT_EQ(socket(1)->control(1).action, (PipeKit::SocketClient::ControlAction{{"action", "suspend"}}));
    socket(1)->answerControl(1, R"({"action":"suspend"})");
    EXPECT_EQ(seen_.back(), State::suspend);
    EXPECT_TRUE(socket(1)->stopped());
    EXPECT_TRUE(tasks_->runningTasks().empty());
}

TEST_F(KorClientTest, SuspendingAFreshClientDoesNothingAndLeavesNoTaskRunning) {
    client_->suspend();
    EXPECT_EQ(seen_, std::vector<State>{State::new_});
    EXPECT_TRUE(tasks_->runningTasks().empty());
    EXPECT_TRUE(client_->suspendTask().has_value());
    client_->resume();
    EXPECT_TRUE(transport_.built.empty());
}

TEST_F(KorClientTest, AResumeWithoutConnectionIdEndsDisconnected) {
    // A socket without a connection id; the sign-in on it let go of, so that it suspends.
    client_->connect(Authentication::anonymous()).subscribe([](const User&) {}, [](platform::rx::Error) {}).dispose();
    User user;
    user.session.sessionID = "s-0";
    client_->setUserSession(user);
    KorKit::States::sharedInstance().setState(State::connected);
    client_->suspend();
    socket(0)->answerControl(0, R"({"action":"suspend"})");
    client_->resume();
    EXPECT_TRUE(logged("Trying to resume without kapiId"));
    EXPECT_EQ(seen_.back(), State::disconnected);
    EXPECT_EQ(client_->socketClient().value(), socket(0));
}

// --- Interrupted suspensions

// What cuts a suspension short before its answer: the connection drops, or the application signs
// in again.
enum class Interruption { droppedConnection, newSignIn };

class KorClientInterruptedSuspensionTest : public KorClientTest, public ::testing::WithParamInterface<Interruption> {};

TEST_P(KorClientInterruptedSuspensionTest, LeavesNothingWaitingForTheNextSuspension) {
    signIn();
    client_->suspend();
    ASSERT_EQ(seen_.back(), State::suspending);
    if (GetParam() == Interruption::droppedConnection) {
        socket(0)->emit(PipeKit::SocketConnectionEvent::disconnected());
        EXPECT_EQ(seen_.back(), State::disconnected);
        // The suspension is over: its background task has nothing left to cover.
        EXPECT_TRUE(tasks_->runningTasks().empty());
    }
    signIn("s-2", "kapi-2");
    const auto socketIndex = transport_.built.size() - 1;

    client_->suspend();
    EXPECT_EQ(seen_.back(), State::suspending);
    ASSERT_EQ(socket(socketIndex)->controlCount(), 2u);
    EXPECT_EQ(socket(socketIndex)->control(1).action, (PipeKit::SocketClient::ControlAction{{"action", "suspend"}}));
    socket(socketIndex)->answerControl(1, R"({"action":"suspend"})");
    EXPECT_EQ(seen_.back(), State::suspend);
    EXPECT_TRUE(tasks_->runningTasks().empty());
}

INSTANTIATE_TEST_SUITE_P(Interruptions, KorClientInterruptedSuspensionTest,
                         ::testing::Values(Interruption::droppedConnection, Interruption::newSignIn),
                         [](const ::testing::TestParamInfo<Interruption>& info) {
                             return std::string(info.param == Interruption::droppedConnection ? "DroppedConnection" : "NewSignIn");
                         });

// --- Time limits of the control answers and of the sign-in

TEST_F(KorClientTest, AnUnansweredSuspendEndsDisconnectedAfterTheRequestTimeOut) {
    signIn();
    client_->suspend();
    clock_->advanceBy(14s);
    EXPECT_EQ(seen_.back(), State::suspending);
    EXPECT_EQ(tasks_->runningTasks().size(), 1u);
    clock_->advanceBy(1s);
    EXPECT_EQ(seen_.back(), State::disconnected);
    EXPECT_TRUE(tasks_->runningTasks().empty());
    EXPECT_TRUE(socket(0)->stopped());
    EXPECT_TRUE(logged("No answer to the control \"suspend\" in time"));

    // A belated answer counts for nothing.
    socket(0)->answerControl(1, R"({"action":"suspend"})");
    EXPECT_EQ(seen_.back(), State::disconnected);
}

TEST_F(KorClientTest, AnUnansweredResumeEndsDisconnectedAfterTheRequestTimeOut) {
    signIn();
    client_->suspend();
    socket(0)->answerControl(1, R"({"action":"suspend"})");
    client_->resume();
    ASSERT_EQ(transport_.built.size(), 2u);
    EXPECT_EQ(seen_.back(), State::resuming);
    // The resume socket never connects (server unreachable): the wait has a limit too.
    clock_->advanceBy(15s);
    EXPECT_EQ(seen_.back(), State::disconnected);
    EXPECT_TRUE(socket(1)->stopped());
    EXPECT_TRUE(logged("No answer to the control \"resume\" in time"));

    // Had it connected late, its answer would not bring the state back.
    transport_.connect(1);
    if (socket(1)->controlCount() > 0) socket(1)->answerControl(0, R"({"action":"resume"})");
    EXPECT_EQ(seen_.back(), State::disconnected);
}

TEST_F(KorClientTest, ControlAnswersInTimeLeaveNoTimeOutBehind) {
    signIn();
    client_->suspend();
    clock_->advanceBy(10s);
    socket(0)->answerControl(1, R"({"action":"suspend"})");
    client_->resume();
    clock_->advanceBy(10s);
    transport_.connect(1);
    socket(1)->answerControl(0, R"({"action":"resume"})");
    ASSERT_EQ(seen_.back(), State::connected);
    clock_->advanceBy(60s);
    EXPECT_EQ(seen_.back(), State::connected);
    EXPECT_FALSE(socket(1)->stopped());
}

// Where a sign-in's handshake gets stuck: the socket never connects (server unreachable or
// refusing), or it connects and the handshake answer never reaches the client.
enum class StuckHandshake { neverConnects, unreadableAnswer };

class KorClientSignInTimeOutTest : public KorClientTest, public ::testing::WithParamInterface<StuckHandshake> {};

TEST_P(KorClientSignInTimeOutTest, FailsWithTheTimeOutInsteadOfWaitingForEver) {
    std::vector<User> users;
    platform::rx::Error error;
    client_->connect(Authentication::basic("ann@example.org", "pa55-w0rd-secret"))
        .subscribe([&](const User& u) { users.push_back(u); }, [&](platform::rx::Error e) { error = e; });
    if (GetParam() == StuckHandshake::unreadableAnswer) transport_.connect(0);
    clock_->advanceBy(14s);
    EXPECT_FALSE(error);
    clock_->advanceBy(1s);
    const auto* apiError = platform::errorAs<ApiClientError>(error);
    ASSERT_TRUE(apiError);
    EXPECT_EQ(apiError->kind(), ApiClientError::Case::timeout);
    EXPECT_TRUE(users.empty());
    EXPECT_EQ(socket(0)->requestCount(), 0u);
    EXPECT_EQ(seen_, std::vector<State>{State::new_});
}

INSTANTIATE_TEST_SUITE_P(Handshakes, KorClientSignInTimeOutTest,
                         ::testing::Values(StuckHandshake::neverConnects, StuckHandshake::unreadableAnswer),
                         [](const ::testing::TestParamInfo<StuckHandshake>& info) {
                             return std::string(info.param == StuckHandshake::neverConnects ? "NeverConnects" : "UnreadableAnswer");
                         });

TEST_F(KorClientTest, ASlowHandshakeWithinTheTimeOutSignsIn) {
    std::vector<User> users;
    platform::rx::Error error;
    client_->connect(Authentication::anonymous())
        .subscribe([&](const User& u) { users.push_back(u); }, [&](platform::rx::Error e) { error = e; });
    clock_->advanceBy(14s);
    transport_.connect(0);
    socket(0)->answerControl(0, R"({"action":"connect","kapiId":"k"})");
    clock_->advanceBy(30s);
    ASSERT_EQ(socket(0)->requestCount(), 1u);
    socket(0)->reply(0, kortest::loginReply());
    socket(0)->reply(1, Json::array({kortest::credentialRecord("c-1")}));
    EXPECT_FALSE(error) << platform::describe(error);
    EXPECT_EQ(users.size(), 1u);
}

// --- Reconnection

TEST_F(KorClientTest, AReconnectedSocketResumesTheSessionAndTheStateFollows) {
    signIn();
    socket(0)->emit(PipeKit::SocketConnectionEvent::connected());  // the first connection
    socket(0)->emit(PipeKit::SocketConnectionEvent::disconnected());
    ASSERT_EQ(seen_.back(), State::disconnected);
    socket(0)->emit(PipeKit::SocketConnectionEvent::connected());  // back by itself
    ASSERT_EQ(socket(0)->controlCount(), 2u);
    EXPECT_EQ(socket(0)->control(1).action, (PipeKit::SocketClient::ControlAction{{"action", "resume"}, {"kapiId", "kapi-1"}}));
    socket(0)->answerControl(1, R"({"action":"resume","kapiId":"kapi-1"})");
    EXPECT_EQ(std::vector<State>(seen_.end() - 2, seen_.end()), (std::vector<State>{State::resume, State::connected}));

    // Connected again, so a suspension goes out.
    client_->suspend();
    EXPECT_EQ(seen_.back(), State::suspending);
    EXPECT_EQ(socket(0)->controlCount(), 3u);
}

TEST_F(KorClientTest, AReconnectionWithoutSessionAnnouncesNothing) {
    // Before any sign-in, and after a logout.
    client_->connect(Authentication::anonymous()).subscribe([](const User&) {}, [](platform::rx::Error) {});
    transport_.connect(0);
    socket(0)->answerControl(0, R"({"action":"connect","kapiId":"k"})");
    for (int i = 0; i < 2; ++i) socket(0)->emit(PipeKit::SocketConnectionEvent::connected());
    EXPECT_EQ(socket(0)->controlCount(), 1u);

    signIn();
    auto logout = client_->logout();
    logout.subscribe([](platform::Unit) {});
    socket(1)->reply(socket(1)->requestCount() - 1, Json::object());
    for (int i = 0; i < 2; ++i) socket(1)->emit(PipeKit::SocketConnectionEvent::connected());
    EXPECT_EQ(socket(1)->controlCount(), 1u);
}

// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const RenewalFailureCase& c, std::ostream* os) { *os << c.name; }
[[maybe_unused]] void PrintTo(Interruption i, std::ostream* os) {
    *os << (i == Interruption::droppedConnection ? "droppedConnection" : "newSignIn");
}
[[maybe_unused]] void PrintTo(StuckHandshake h, std::ostream* os) {
    *os << (h == StuckHandshake::neverConnects ? "neverConnects" : "unreadableAnswer");
}

// The server's word on a session is final even while a logout is out: "session gone" in answer to
// a renewal that was out when the logout began, or to the check a resume makes after a deletion
// whose outcome was never known, ends the session at once (signed out, disconnected, told once,
// no renewal), and the deletion's later outcome, whatever it is, cannot revive it: the logout
// succeeds.
enum class GoneAnswerTo { renewalOutBeforeTheLogout, resumesCheck };
enum class DeletionThen { answered, timesOut, refused500 };
struct GoneDuringLogoutCase {
    const char* name;
    GoneAnswerTo to;
    DeletionThen then;
};

class KorClientGoneDuringLogoutTest : public KorClientTest, public ::testing::WithParamInterface<GoneDuringLogoutCase> {};

TEST_P(KorClientGoneDuringLogoutTest, EndsTheSessionAndTheLogoutSucceeds) {
    const auto& c = GetParam();
    signIn();
    std::vector<KorClient::SessionEnd> ends;
    client_->sessionEnds().subscribe([&](const KorClient::SessionEnd& end) { ends.push_back(end); }).disposed(bag_);
    auto carrier = socket(0);
    std::size_t asked = 0;  // the request the server answers "session gone"
    if (c.to == GoneAnswerTo::renewalOutBeforeTheLogout) {
        clock_->advanceBy(20s);
        asked = firstRequest(carrier, "put");
    } else {
        // A deletion that timed out leaves the session unconfirmed; the resume asks the server.
        client_->logout().subscribe({}, [](platform::rx::Error) {});
        carrier->fail(firstRequest(carrier, "delete"), ApiClientError::timeout());
        client_->suspend();
        carrier->answerControl(1, R"({"action":"suspend"})");
        client_->resume();
        ASSERT_EQ(transport_.built.size(), 2u);
        carrier = socket(1);
        transport_.connect(1);
        carrier->answerControl(0, R"({"action":"resume"})");
        ASSERT_EQ(seen_.back(), State::resume);
        asked = firstRequest(carrier, "put");
    }
    ASSERT_LT(asked, carrier->requestCount());
    LogoutHeard heard;
    client_->logout().subscribe([&](platform::Unit) { ++heard.values; }, [&](platform::rx::Error) { ++heard.errors; },
                                [&] { ++heard.completions; });
    const auto deletion = firstRequest(carrier, "delete", asked);
    ASSERT_LT(deletion, carrier->requestCount());

    carrier->fail(asked, ApiClientError::badStatus(401));
    EXPECT_EQ(client_->session().phase, KorKit::SessionLife::Phase::ended);
    EXPECT_EQ(seen_.back(), State::disconnected);
    ASSERT_EQ(ends.size(), 1u);

    switch (c.then) {
        case DeletionThen::answered: carrier->reply(deletion, Json::object()); break;
        case DeletionThen::timesOut: carrier->fail(deletion, ApiClientError::timeout()); break;
        case DeletionThen::refused500: carrier->fail(deletion, ApiClientError::badStatus(500)); break;
    }
    EXPECT_EQ(heard.values, 1);
    EXPECT_EQ(heard.completions, 1);
    EXPECT_EQ(heard.errors, 0);
    EXPECT_EQ(client_->session().phase, KorKit::SessionLife::Phase::ended);
    EXPECT_EQ(seen_.back(), State::disconnected);
    EXPECT_EQ(ends.size(), 1u);
    const auto sent = carrier->requestCount();
    clock_->advanceBy(60s);
    EXPECT_EQ(carrier->requestCount(), sent) << "no renewal of the ended session";
    client_->resume();
    EXPECT_EQ(transport_.built.size(), c.to == GoneAnswerTo::resumesCheck ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, KorClientGoneDuringLogoutTest,
    ::testing::Values(GoneDuringLogoutCase{"RenewalGoneThenDeletionAnswered", GoneAnswerTo::renewalOutBeforeTheLogout, DeletionThen::answered},
                      GoneDuringLogoutCase{"RenewalGoneThenDeletionTimesOut", GoneAnswerTo::renewalOutBeforeTheLogout, DeletionThen::timesOut},
                      GoneDuringLogoutCase{"RenewalGoneThenDeletionRefused", GoneAnswerTo::renewalOutBeforeTheLogout, DeletionThen::refused500},
                      GoneDuringLogoutCase{"CheckGoneThenDeletionAnswered", GoneAnswerTo::resumesCheck, DeletionThen::answered},
                      GoneDuringLogoutCase{"CheckGoneThenDeletionTimesOut", GoneAnswerTo::resumesCheck, DeletionThen::timesOut},
                      GoneDuringLogoutCase{"CheckGoneThenDeletionRefused", GoneAnswerTo::resumesCheck, DeletionThen::refused500}),
    [](const ::testing::TestParamInfo<GoneDuringLogoutCase>& info) { return std::string(info.param.name); });

// One rule for what keeps a session: the resume's check ends it as a renewal would (401, 403 and
// 404), and a passing failure (a server error) leaves it connected, to the renewal that runs on.
TEST_F(KorClientTest, TheResumesCheckCountsTheSessionGoneAsTheRenewalDoes) {
    struct Case {
        const char* name;
        int status;
        bool ends;
    };
    const Case cases[] = {{"no live session", 401, true}, {"forbidden", 403, true}, {"unknown session", 404, true}, {"server error", 500, false}};
    for (const auto& c : cases) {
        freshClient();
        signIn();
        client_->logout().subscribe({}, [](platform::rx::Error) {});
        socket(0)->fail(firstRequest(socket(0), "delete"), ApiClientError::timeout());
        client_->suspend();
        socket(0)->answerControl(1, R"({"action":"suspend"})");
        client_->resume();
        transport_.connect(1);
        socket(1)->answerControl(0, R"({"action":"resume"})");
        socket(1)->fail(firstRequest(socket(1), "put"), ApiClientError::badStatus(c.status));
        EXPECT_EQ(seen_.back(), c.ends ? State::disconnected : State::connected) << c.name;
        EXPECT_EQ(client_->session().live(), !c.ends) << c.name;
    }
}

// The server's word on a session outlives the session: found gone while its deletion was out, and
// replaced by a new sign-in before that deletion failed (timed out, or refused on the new socket),
// it was still deleted, and its logout succeeds; the new session is left as it is.
TEST_F(KorClientTest, ALogoutWhoseSessionTheServerFoundGoneSucceedsAfterANewSignIn) {
    for (const bool timesOut : {true, false}) {
        freshClient();
        signIn();
        clock_->advanceBy(20s);
        auto carrier = socket(0);
        const auto renewal = firstRequest(carrier, "put");
        LogoutHeard heard;
        client_->logout()
            .subscribe([&](platform::Unit) { ++heard.values; }, [&](platform::rx::Error) { ++heard.errors; },
                       [&] { ++heard.completions; })
            .disposed(bag_);
        const auto deletion = firstRequest(carrier, "delete");
        ASSERT_LT(deletion, carrier->requestCount());
        carrier->fail(renewal, ApiClientError::badStatus(401));
        ASSERT_EQ(client_->session().phase, KorKit::SessionLife::Phase::ended);
        signIn("s-2", "kapi-2");
        const auto error = timesOut ? ApiClientError::timeout() : ApiClientError::badStatus(500);
        const auto resent = firstRequest(socket(1), "delete");
        if (resent < socket(1)->requestCount())
            socket(1)->fail(resent, error);
        else
            carrier->fail(deletion, error);
        EXPECT_EQ(heard.errors, 0) << (timesOut ? "timed out" : "refused");
        EXPECT_EQ(heard.values, 1) << (timesOut ? "timed out" : "refused");
        EXPECT_EQ(client_->session().phase, KorKit::SessionLife::Phase::signedIn);
        EXPECT_EQ(client_->session().user->session.sessionID, "s-2");
    }
}

// A logout whose client goes away while its deletion is out still ends for its subscriber, with
// that deletion's own outcome.
TEST_F(KorClientTest, ALogoutOutlivingItsClientHearsItsDeletionsOwnEnd) {
    for (const bool answered : {true, false}) {
        freshClient();
        signIn();
        LogoutHeard heard;
        auto carrier = socket(0);
        client_->logout()
            .subscribe([&](platform::Unit) { ++heard.values; }, [&](platform::rx::Error) { ++heard.errors; },
                       [&] { ++heard.completions; })
            .disposed(bag_);
        const auto deletion = firstRequest(carrier, "delete");
        ASSERT_LT(deletion, carrier->requestCount());
        client_.reset();
        EXPECT_EQ(heard.ends(), 0);
        if (answered)
            carrier->reply(deletion, Json::object());
        else
            carrier->fail(deletion, ApiClientError::timeout());
        EXPECT_EQ(heard.ends(), 1) << (answered ? "answered" : "timed out");
        EXPECT_EQ(heard.values, answered ? 1 : 0);
        EXPECT_EQ(heard.errors, answered ? 0 : 1);
    }
}

// After a successful logout nothing resumes: neither a resume recorded behind the suspension
// during which the logout succeeded, nor one asked for after it, opens a socket for the deleted
// session or moves the state towards connected.
TEST_F(KorClientTest, NothingResumesAfterASuccessfulLogout) {
    for (const bool recordedBehindTheSuspension : {true, false}) {
        freshClient();
        signIn();
        client_->suspend();
        if (recordedBehindTheSuspension) client_->resume();
        LogoutHeard heard;
        client_->logout().subscribe([&](platform::Unit) { ++heard.values; }, [&](platform::rx::Error) { ++heard.errors; });
        const auto deletion = firstRequest(socket(0), "delete");
        ASSERT_LT(deletion, socket(0)->requestCount());
        socket(0)->reply(deletion, Json::object());
        EXPECT_EQ(heard.values, 1);
        socket(0)->answerControl(1, R"({"action":"suspend"})");
        EXPECT_EQ(seen_.back(), State::suspend);
        if (!recordedBehindTheSuspension) client_->resume();
        EXPECT_EQ(transport_.built.size(), 1u) << "no socket for the deleted session";
        EXPECT_EQ(seen_.back(), State::suspend);
        EXPECT_EQ(client_->session().phase, KorKit::SessionLife::Phase::ended);
    }
}

// Renewal runs exactly while signed in: a failed deletion restarting renewal on one thread while a
// new logout begins on another never leaves renewal running behind that logout, and once it
// succeeds nothing renews. Bounded and fast; it can only pass or catch the fault.
TEST_F(KorClientTest, RenewalNeverRunsWhileADeletionIsOutWhateverTheThreads) {
    signIn();
    constexpr int kRounds = 400;
    auto carrier = socket(0);
    int raced = 0;
    for (int round = 0; round < kRounds; ++round) {
        client_->logout().subscribe({}, [](platform::rx::Error) {});
        const auto first = carrier->requestCount() - 1;
        ASSERT_EQ(carrier->dictionary(first)["method"], "delete");
        std::atomic<int> ready{0};
        const auto together = [&ready] {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
        };
        std::thread failing([&] {
            together();
            carrier->fail(first, ApiClientError::timeout());
        });
        std::thread again([&] {
            together();
            client_->logout().subscribe({}, [](platform::rx::Error) {});
        });
        failing.join();
        again.join();
        const auto last = carrier->requestCount() - 1;
        if (last == first) continue;  // the second logout shared the failed deletion
        ++raced;
        ASSERT_EQ(client_->session().phase, KorKit::SessionLife::Phase::loggingOut);
        const auto before = carrier->requestCount();
        clock_->advanceBy(20s);
        ASSERT_EQ(carrier->requestCount(), before) << "a renewal went out while the deletion was out, round " << round;
        if (round + 1 < kRounds) {
            carrier->fail(last, ApiClientError::timeout());
            continue;
        }
        carrier->reply(last, Json::object());
    }
    EXPECT_GT(raced, 0);
    if (client_->session().phase != KorKit::SessionLife::Phase::ended) {
        client_->logout().subscribe({}, [](platform::rx::Error) {});
        carrier->reply(carrier->requestCount() - 1, Json::object());
    }
    ASSERT_EQ(client_->session().phase, KorKit::SessionLife::Phase::ended);
    const auto after = carrier->requestCount();
    clock_->advanceBy(60s);
    EXPECT_EQ(carrier->requestCount(), after) << "no renewal after the logout succeeded";
}

// A sign-in attempt that fails (the server refuses the login) leaves the earlier session signed in,
// and its logout is that session's like any other: its failure leaves that session signed in, and
// its success holds the server events back.
TEST_F(KorClientTest, AFailedSignInAttemptLeavesTheSessionsLogoutAsItWas) {
    for (const bool deletionFails : {true, false}) {
        for (const bool failedAttempt : {false, true}) {
            SCOPED_TRACE(std::string(deletionFails ? "deletion fails" : "deletion succeeds") +
                         (failedAttempt ? ", after a failed sign-in attempt" : ""));
            freshClient();
            signIn("s-1");
            if (failedAttempt) {
                client_->connect(Authentication::anonymous()).subscribe({}, [](platform::rx::Error) {}).disposed(bag_);
                transport_.connect(1);
                socket(1)->answerControl(0, R"({"action":"connect","kapiId":"k2"})");
                socket(1)->fail(0, ApiClientError::badStatus(401));
                ASSERT_EQ(client_->session().phase, KorKit::SessionLife::Phase::signedIn);
                ASSERT_EQ(client_->session().user->session.sessionID, "s-1");
            }
            std::vector<std::string> params;
            client_->korEventHandler()->publishEventChannel().subscribe(
                [&](const KorKit::KorEventHandler::KorEvent& e) { params.push_back(e.param.value_or("")); }).disposed(bag_);
            auto carrier = socket(transport_.built.size() - 1);
            client_->logout().subscribe({}, [](platform::rx::Error) {}).disposed(bag_);
            ASSERT_EQ(client_->session().phase, KorKit::SessionLife::Phase::loggingOut);
            const auto deletion = firstRequest(carrier, "delete");
            ASSERT_LT(deletion, carrier->requestCount());
            if (deletionFails) {
                carrier->fail(deletion, ApiClientError::badStatus(500));
                EXPECT_EQ(client_->session().phase, KorKit::SessionLife::Phase::signedIn);
            } else {
                carrier->reply(deletion, Json::object());
                EXPECT_EQ(client_->session().phase, KorKit::SessionLife::Phase::ended);
                client_->korEventHandler()->handle(pushed("/chat/after-logout"));
                EXPECT_TRUE(params.empty()) << "events of the ended session are held back";
            }
        }
    }
}

// A renewal sent after a deletion of unknown outcome and answered with success settles that
// deletion, also when a second logout began before the answer and then failed with the server's
// own answer (which says nothing new of the first).
TEST_F(KorClientTest, ARenewalAnsweredDuringASecondLogoutSettlesTheFirstDeletion) {
    signIn();
    auto carrier = socket(0);
    client_->logout().subscribe({}, [](platform::rx::Error) {}).disposed(bag_);
    const auto first = firstRequest(carrier, "delete");
    ASSERT_LT(first, carrier->requestCount());
    carrier->fail(first, ApiClientError::timeout());
    ASSERT_TRUE(client_->session().unconfirmed);
    clock_->advanceBy(20s);
    const auto renewal = firstRequest(carrier, "put");
    ASSERT_LT(renewal, carrier->requestCount()) << "a renewal sent after the first deletion";
    client_->logout().subscribe({}, [](platform::rx::Error) {}).disposed(bag_);
    const auto second = firstRequest(carrier, "delete", first + 1);
    ASSERT_LT(second, carrier->requestCount());
    carrier->reply(renewal, Json::object());
    carrier->fail(second, ApiClientError::badStatus(500));
    ASSERT_EQ(client_->session().phase, KorKit::SessionLife::Phase::signedIn);
    EXPECT_FALSE(client_->session().unconfirmed) << "the renewal's success spoke for the session after the first deletion";
}

// A logout built for an older session and subscribed twice while the current session's own
// deletion is out shares one deletion of the older session, as any two logouts of one session do.
TEST_F(KorClientTest, TwoSubscriptionsOfAnOlderSessionsLogoutShareOneDeletion) {
    signIn("s-1");
    auto stale = client_->logout();
    signIn("s-2", "kapi-2");
    client_->logout().subscribe({}, [](platform::rx::Error) {}).disposed(bag_);
    ASSERT_EQ(client_->session().phase, KorKit::SessionLife::Phase::loggingOut);
    stale.subscribe({}, [](platform::rx::Error) {}).disposed(bag_);
    stale.subscribe({}, [](platform::rx::Error) {}).disposed(bag_);
    const auto carrier = socket(1);
    int deletionsOfTheOlder = 0;
    for (std::size_t i = 0; i < carrier->requestCount(); ++i)
        if (carrier->dictionary(i)["method"] == "delete" && carrier->dictionary(i)["pathname"] == "/sessions/s-1") ++deletionsOfTheOlder;
    EXPECT_EQ(deletionsOfTheOlder, 1);
}

}  // namespace
