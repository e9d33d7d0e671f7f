// The entry object end to end, through the public API only, against the Node application server
// (over TLS from the test authority) and the Node signalling server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "KorKit/Client/States.hpp"
#include "VelmoKit/Chat/Chats.hpp"
#include "VelmoKit/Client/VelmoClient.hpp"
#include "VelmoTestSupport.hpp"
#include "platform/rx/Trace.hpp"
#include "tests/support/NodeServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/Wait.hpp"
#include "tests/support/LowerLayerDebug.hpp"

namespace velmo_client_server_test {

using Json = nlohmann::json;
using platform::Unit;
using testsupport::Inbox;
using testsupport::NodeServer;
using Task = VelmoKit::VelmoTask<Unit, VelmoKit::VelmoClientError>;
using VelmoKit::VelmoClient;
using VelmoKit::VelmoClientError;

class VelmoClientServerTest : public testing::Test {
protected:
    testsupport::LowerLayerDebugOn debugLines_;
    void SetUp() override {
        KorKit::States::sharedInstance().resetForTesting();
        testsupport::trustTestCertificateAuthority();
        const auto& certificates = testsupport::testCertificates();
        application_ = NodeServer::start("application.js", {testsupport::tlsCertArgument(certificates.serverCertificate),
                                                            testsupport::tlsKeyArgument(certificates.serverKey)});
        signalling_ = NodeServer::start("signalling.js", {"--ping-interval=0"});
        previousWriter_ = platform::rx::setTraceWriter([traces = traces_](const std::string& line) { traces->push(line); });
        for (const auto& name : {std::string("bob"), std::string("carol")}) {
            // Sent without an acknowledgement id: the server would take it for the user id.
            application_->send(velmotest::addUserCommand(name, signalling_->url("ws", "/zim")));
        }
        // Commands run in order: this one's acknowledgement means the users are in.
        application_->command({{"cmd", "addToken"}, {"token", "unused"}, {"provider", "none"}, {"username", "bob"}, {"domain", "example.org"}});
        VelmoClient::Options options;
        options.korUrl = application_->url("https");
        options.fileSharingUrl = application_->url("https");
        VelmoClient::configure(options);
        client_ = VelmoClient::client();
    }

    void TearDown() override {
        client_.reset();
        VelmoClient::configure({});
        platform::rx::setTraceWriter(previousWriter_);
        for (const auto& line : log_.lines()) EXPECT_EQ(line.find("-password"), std::string::npos) << line;
        for (const auto& line : traces_->all()) EXPECT_EQ(line.find("-password"), std::string::npos) << line;
        KorKit::States::sharedInstance().resetForTesting();
    }

    Task run(const std::function<void(VelmoKit::Auth::Completion)>& operation) {
        auto inbox = std::make_shared<Inbox<Task>>();
        operation([inbox](const Task& task) { inbox->push(task); });
        auto task = inbox->waitForNext(std::chrono::seconds(30));
        EXPECT_TRUE(task.has_value());
        return task.value_or(Task::error(VelmoClientError::internalError("no answer")));
    }
    Task signIn(const std::string& name, const std::string& password) {
        return run([&](auto completion) {
            client_->auth()->connect(KorKit::Authentication::basic(name + "@example.org", password), completion);
        });
    }
    Task logout() {
        return run([&](auto completion) { client_->auth()->logout(completion); });
    }

    // The server keeps the next `count` logins unanswered until the test releases them.
    void holdLogins(int count) {
        application_->command({{"cmd", "script"},
                               {"match", {{"method", "post"}, {"path", "/login"}}},
                               {"action", "holdForRoute"},
                               {"times", count}});
    }
    // The request id of the next login the server holds.
    std::optional<std::int64_t> heldLogin() {
        // Generous: on a loaded machine under a sanitizer a new connection alone can take seconds.
        const auto held = application_->waitFor(
            [](const Json& line) { return line.value("event", "") == "held" && line.value("path", "") == "/login"; },
            std::chrono::seconds(45));
        if (!held) return std::nullopt;
        return held->value("id", std::int64_t{0});
    }
    // Every session the server made, in order.
    std::vector<std::string> sessionsMade() const {
        std::vector<std::string> made;
        for (const auto& line : application_->lines())
            if (line.value("event", "") == "login") made.push_back(line.value("sessionId", ""));
        return made;
    }
    // Lets the server answer held login `id` as it answers any; the session that login made.
    std::string releaseLogin(std::int64_t id) {
        const auto before = sessionsMade().size();
        // Acknowledged once answered: any other login is held or answered already, so the one
        // session made meanwhile is this login's.
        application_->command({{"cmd", "release"}, {"requestId", id}});
        const auto after = sessionsMade();
        EXPECT_EQ(after.size(), before + 1) << "login " << id;
        return after.size() == before + 1 ? after.back() : std::string();
    }

    // The two orders in which the client can meet the answers to a sign-in's login and to that of
    // the sign-in made after it.
    struct Window {
        const char* name;
        bool firstAnsweredFirst;
    };
    static constexpr Window windows[] = {{"first login answered before the next one", true},
                                         {"first login answered once the next sign-in ended", false}};
    // Releases held logins `first` and `next` in `window`'s order; the next sign-in's answer.
    std::optional<Task> answerLogins(const Window& window, std::int64_t first, std::int64_t next, Inbox<Task>& nextAnswer) {
        if (!window.firstAnsweredFirst) {
            releaseLogin(next);
            auto answer = nextAnswer.waitForNext(std::chrono::seconds(30));
            releaseLogin(first);
            return answer;
        }
        const auto made = releaseLogin(first);
        // The client has met the first answer once it asks for that session's deletion.
        EXPECT_TRUE(application_->waitFor([&](const Json& line) {
            return line.value("event", "") == "request" && line.value("method", "") == "delete" &&
                   line.value("path", "") == "/sessions/" + made;
        })) << "session " << made << " is not deleted";
        releaseLogin(next);
        return nextAnswer.waitForNext(std::chrono::seconds(30));
    }

    velmotest::LogCapture log_;
    std::unique_ptr<NodeServer> application_;
    std::unique_ptr<NodeServer> signalling_;
    std::shared_ptr<VelmoClient> client_;
    std::shared_ptr<Inbox<std::string>> traces_ = std::make_shared<Inbox<std::string>>();
    platform::rx::TraceWriter previousWriter_;
};

TEST_F(VelmoClientServerTest, SignInRegistersTheStackThenLogoutEndsBothAndASecondUserSignsIn) {
    const auto signedIn = signIn("bob", "bob-password");
    ASSERT_EQ(signedIn.kind(), Task::Case::success) << signedIn.error()->description();
    EXPECT_TRUE(signalling_->waitFor([](const Json& line) { return line.value("event", "") == "login" && line.value("username", "") == "gw-bob"; }));
    ASSERT_TRUE(client_->auth()->user());
    EXPECT_EQ(client_->auth()->user()->username, "bob");
    const auto bobsChats = client_->chats();
    ASSERT_EQ(bobsChats.kind(), VelmoKit::VelmoService<VelmoKit::Chats>::Case::success);

    const auto loggedOut = logout();
    ASSERT_EQ(loggedOut.kind(), Task::Case::success) << loggedOut.error()->description();
    EXPECT_TRUE(application_->waitForEvent("logout"));
    EXPECT_TRUE(signalling_->waitFor([](const Json& line) { return line.value("event", "") == "logout" && line.value("username", "") == "gw-bob"; }));
    // The ended session's services are not handed out any more; its last user stays known.
    EXPECT_EQ(client_->chats().kind(), VelmoKit::VelmoService<VelmoKit::Chats>::Case::error);
    EXPECT_EQ(client_->contacts().kind(), VelmoKit::VelmoService<VelmoKit::Contacts>::Case::error);
    ASSERT_TRUE(client_->auth()->user());
    EXPECT_EQ(client_->auth()->user()->username, "bob");

    const auto second = signIn("carol", "carol-password");
    ASSERT_EQ(second.kind(), Task::Case::success) << second.error()->description();
    EXPECT_TRUE(signalling_->waitFor([](const Json& line) { return line.value("event", "") == "login" && line.value("username", "") == "gw-carol"; }));
    EXPECT_EQ(client_->auth()->user()->username, "carol");
    const auto carolsChats = client_->chats();
    ASSERT_EQ(carolsChats.kind(), VelmoKit::VelmoService<VelmoKit::Chats>::Case::success);
    EXPECT_NE(carolsChats.value(), bobsChats.value());
}

// Sign in, then log out and sign in again while that sign-in's login is out, one round per window:
// each round's first sign-in is overtaken, the logout ends the session it was asked to end, and
// only the last sign-in's session stays live on the server.
TEST_F(VelmoClientServerTest, ConnectLogoutConnectBackToBackLeavesOnlyTheLastSessionLive) {
    // The client's own application-server client, so that the test knows which session is the last.
    const auto korClient = KorKit::KorClient::create(client_->options().korUrl, client_->options().acceptsSelfSignedCertificates);
    VelmoClient::configure(client_->options(), {korClient, nullptr, nullptr});
    client_ = VelmoClient::client();
    const auto signedIn = signIn("bob", "bob-password");
    ASSERT_EQ(signedIn.kind(), Task::Case::success) << signedIn.error()->description();
    const auto bob = KorKit::Authentication::basic("bob@example.org", "bob-password");
    for (const auto& window : windows) {
        SCOPED_TRACE(window.name);
        holdLogins(2);
        auto overtaken = std::make_shared<Inbox<Task>>();
        auto loggedOut = std::make_shared<Inbox<Task>>();
        auto last = std::make_shared<Inbox<Task>>();
        client_->auth()->connect(bob, [overtaken](const Task& task) { overtaken->push(task); });
        const auto firstLogin = heldLogin();
        ASSERT_TRUE(firstLogin);
        client_->auth()->logout([loggedOut](const Task& task) { loggedOut->push(task); });
        client_->auth()->connect(bob, [last](const Task& task) { last->push(task); });
        const auto nextLogin = heldLogin();
        ASSERT_TRUE(nextLogin);
        const auto second = answerLogins(window, *firstLogin, *nextLogin, *last);

        const auto first = overtaken->waitForNext(std::chrono::seconds(30));
        ASSERT_TRUE(first && first->error());
        EXPECT_EQ(first->error()->description(), VelmoClientError::internalError("Sign-in ended by a logout").description());
        const auto logout = loggedOut->waitForNext(std::chrono::seconds(30));
        ASSERT_TRUE(logout);
        EXPECT_EQ(logout->kind(), Task::Case::success) << logout->error()->description();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->kind(), Task::Case::success) << second->error()->description();
    }
    ASSERT_TRUE(client_->auth()->user());
    const auto last = korClient->userSession();
    ASSERT_TRUE(last);
    const auto lastSession = last->session.sessionID;
    // Every other session the server made is deleted: an overtaken sign-in's deletion may still
    // be on its way when its sign-in answers.
    const auto madeList = sessionsMade();
    const std::set<std::string> made(madeList.begin(), madeList.end());
    ASSERT_EQ(made.count(lastSession), 1u);
    for (const auto& id : made) {
        if (id == lastSession) continue;
        EXPECT_TRUE(application_->waitFor([&](const Json& line) {
            return line.value("event", "") == "logout" && line.value("sessionId", "") == id;
        })) << "session " << id << " stays live";
    }
    // Sessions the server made and did not end.
    std::set<std::string> live;
    for (const auto& line : application_->lines()) {
        if (line.value("event", "") == "login") live.insert(line.value("sessionId", ""));
        if (line.value("event", "") == "logout") live.erase(line.value("sessionId", ""));
    }
    EXPECT_EQ(live, std::set<std::string>{lastSession});
}

// Sign in, then log out, sign in and log out again while that sign-in's login is out, once per
// window: both sign-ins are overtaken, both logouts succeed (the second finds the signalling socket
// its predecessor stopped: nothing left to end), and no session stays live on the server.
TEST_F(VelmoClientServerTest, ConnectLogoutConnectLogoutBackToBackEndsEverySession) {
    const auto bob = KorKit::Authentication::basic("bob@example.org", "bob-password");
    for (const auto& window : windows) {
        SCOPED_TRACE(window.name);
        const auto signedIn = signIn("bob", "bob-password");
        ASSERT_EQ(signedIn.kind(), Task::Case::success) << signedIn.error()->description();
        holdLogins(2);
        std::vector<std::shared_ptr<Inbox<Task>>> inboxes;
        for (int i = 0; i < 4; ++i) inboxes.push_back(std::make_shared<Inbox<Task>>());
        client_->auth()->connect(bob, [inbox = inboxes[0]](const Task& task) { inbox->push(task); });
        const auto firstLogin = heldLogin();
        ASSERT_TRUE(firstLogin);
        client_->auth()->logout([inbox = inboxes[1]](const Task& task) { inbox->push(task); });
        client_->auth()->connect(bob, [inbox = inboxes[2]](const Task& task) { inbox->push(task); });
        client_->auth()->logout([inbox = inboxes[3]](const Task& task) { inbox->push(task); });
        const auto nextLogin = heldLogin();
        ASSERT_TRUE(nextLogin);
        std::vector<std::optional<Task>> answers(4);
        answers[2] = answerLogins(window, *firstLogin, *nextLogin, *inboxes[2]);
        for (int i : {0, 1, 3}) answers[i] = inboxes[i]->waitForNext(std::chrono::seconds(30));
        for (int i = 0; i < 4; ++i) {
            const auto& answer = answers[i];
            ASSERT_TRUE(answer) << i;
            if (i % 2 == 0) {
                ASSERT_TRUE(answer->error()) << i;
                EXPECT_EQ(answer->error()->description(), VelmoClientError::internalError("Sign-in ended by a logout").description());
            } else {
                EXPECT_EQ(answer->kind(), Task::Case::success) << i << ": " << answer->error()->description();
            }
        }
    }
    // Every session the server made is deleted, each once (an overtaken sign-in's deletion may
    // still be on its way when its sign-in answers).
    const auto madeList = sessionsMade();
    const std::set<std::string> made(madeList.begin(), madeList.end());
    for (const auto& id : made) {
        EXPECT_TRUE(application_->waitFor([&](const Json& line) {
            return line.value("event", "") == "logout" && line.value("sessionId", "") == id;
        })) << "session " << id << " stays live";
    }
    // One deletion per session. A deletion written just before the next sign-in stopped its socket
    // goes out again, the same request, on the new socket: its answer was lost with the old one,
    // though the server may have carried it out.
    std::set<std::int64_t> deletions;
    for (const auto& line : application_->lines())
        if (line.value("event", "") == "request" && line.value("method", "") == "delete") deletions.insert(line.value("id", std::int64_t{0}));
    EXPECT_EQ(deletions.size(), made.size()) << "one deletion per session";
}

TEST_F(VelmoClientServerTest, AWrongPasswordIsAWrongCredentialAndRegistersNothing) {
    const auto refused = signIn("bob", "not-the-right-one");
    ASSERT_TRUE(refused.error());
    EXPECT_EQ(refused.error()->kind(), VelmoClientError::Case::wrongCredential);
    EXPECT_EQ(signalling_->count("login"), 0u);
}

}  // namespace velmo_client_server_test

namespace velmo_client_server_test {

TEST_F(VelmoClientServerTest, ATokenSignInRegistersTheStack) {
    application_->command({{"cmd", "addToken"}, {"token", "bob-token"}, {"provider", "sso"}, {"username", "bob"}, {"domain", "example.org"}});
    const auto signedIn = run([&](auto completion) {
        client_->auth()->connect(KorKit::Authentication::token("bob-token", "sso"), completion);
    });
    ASSERT_EQ(signedIn.kind(), Task::Case::success) << signedIn.error()->description();
    EXPECT_TRUE(signalling_->waitFor([](const Json& line) { return line.value("event", "") == "login" && line.value("username", "") == "gw-bob"; }));
}

// A gateway address that cannot be used: the registration fails after the application server
// signed the user in, and that session must not stay alive and renewing.
TEST_F(VelmoClientServerTest, AFailedRegistrationEndsTheApplicationServerSession) {
    application_->send({{"cmd", "addUser"}, {"username", "dave"}, {"domain", "example.org"}, {"password", "dave-password"},
                        {"credentials", Json::array({{{"source", "kor"}, {"user", "u-dave"}, {"lease", 3600}, {"type", "ims"},
                                                      {"id", "cred-dave"}, {"data", {{"username", "gw-dave"}, {"authserver", "not a url"}}}}})}});
    application_->command({{"cmd", "addToken"}, {"token", "unused"}, {"provider", "none"}, {"username", "dave"}, {"domain", "example.org"}});
    const auto failed = signIn("dave", "dave-password");
    ASSERT_TRUE(failed.error());
    EXPECT_EQ(failed.error()->kind(), VelmoClientError::Case::internalError);
    EXPECT_TRUE(application_->waitForEvent("logout"));
    EXPECT_FALSE(client_->auth()->user());
    const auto later = logout();
    EXPECT_EQ(later.kind(), Task::Case::error);
}

}  // namespace velmo_client_server_test

namespace velmo_client_server_test {

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST_F(VelmoClientServerTest, AnAnonymousSignInRegistersTheStack) {
    application_->command({{"cmd", "anonymousGateway"}, {"authserver", signalling_->url("ws", "/zim")}});
    const auto signedIn = run([&](auto completion) { client_->auth()->connect(KorKit::Authentication::anonymous(), completion); });
    ASSERT_EQ(signedIn.kind(), Task::Case::success) << signedIn.error()->description();
    const auto login = application_->waitForEvent("login");
    ASSERT_TRUE(login);
    EXPECT_EQ((*login)["grantType"], "anonymous");
    EXPECT_TRUE(signalling_->waitFor([](const Json& line) {
        return line.value("event", "") == "login" && startsWith(line.value("username", ""), "gw-anonymous-");
    }));
    ASSERT_TRUE(client_->auth()->user());
    EXPECT_TRUE(startsWith(client_->auth()->user()->username, "anonymous-")) << client_->auth()->user()->username;

    const auto loggedOut = logout();
    EXPECT_EQ(loggedOut.kind(), Task::Case::success) << loggedOut.error()->description();
    EXPECT_TRUE(signalling_->waitForEvent("logout"));
}

// The application server refuses the sign-in itself with a status.
struct SignInRefusal {
    const char* name;
    int status;
    VelmoClientError::Case kind;
};

void PrintTo(const SignInRefusal& refusal, std::ostream* out) { *out << refusal.name << " (" << refusal.status << ")"; }

class VelmoClientSignInRefusalTest : public VelmoClientServerTest, public testing::WithParamInterface<SignInRefusal> {};

TEST_P(VelmoClientSignInRefusalTest, OnlyRefusedCredentialsAreWrongCredentialsAndNothingIsRegistered) {
    const auto& refusal = GetParam();
    application_->command({{"cmd", "script"},
                           {"match", {{"method", "post"}, {"path", "/login"}}},
                           {"action", "reply"},
                           {"status", refusal.status},
                           {"body", {{"message", "scripted refusal"}}}});
    const auto refused = signIn("bob", "bob-password");
    ASSERT_TRUE(refused.error());
    EXPECT_EQ(refused.error()->kind(), refusal.kind) << refused.error()->description();
    if (refusal.kind == VelmoClientError::Case::internalError) {
        EXPECT_NE(refused.error()->internalDescription().find(std::to_string(refusal.status)), std::string::npos)
            << "the application sees which status: " << refused.error()->internalDescription();
    }
    EXPECT_FALSE(client_->auth()->user());
    EXPECT_EQ(signalling_->count("login"), 0u) << "no registration behind a refused sign-in";

    // Nothing of the refused attempt stands in the way of the next one.
    const auto signedIn = signIn("bob", "bob-password");
    ASSERT_EQ(signedIn.kind(), Task::Case::success) << signedIn.error()->description();
    EXPECT_TRUE(signalling_->waitFor([](const Json& line) { return line.value("event", "") == "login" && line.value("username", "") == "gw-bob"; }));
}

INSTANTIATE_TEST_SUITE_P(Statuses, VelmoClientSignInRefusalTest,
                         testing::Values(SignInRefusal{"unauthorized", 401, VelmoClientError::Case::wrongCredential},
                                         SignInRefusal{"forbidden", 403, VelmoClientError::Case::wrongCredential},
                                         SignInRefusal{"notFound", 404, VelmoClientError::Case::internalError},
                                         SignInRefusal{"serverError", 500, VelmoClientError::Case::internalError},
                                         SignInRefusal{"unavailable", 503, VelmoClientError::Case::internalError}),
                         [](const testing::TestParamInfo<SignInRefusal>& info) { return std::string(info.param.name); });

TEST_F(VelmoClientServerTest, SuspendAndResumeBringBothSidesBack) {
    // The background tasks are the embedder's own, so the test sees the suspension's task end.
    const auto tasks = platform::device::BackgroundTasks::create();
    VelmoClient::configure(client_->options(), {nullptr, nullptr, tasks});
    client_ = VelmoClient::client();
    const auto signedIn = signIn("bob", "bob-password");
    ASSERT_EQ(signedIn.kind(), Task::Case::success) << signedIn.error()->description();
    const auto isGatewayLine = [](const std::string& event) {
        return [event](const Json& line) { return line.value("event", "") == event && line.value("username", "") == "gw-bob"; };
    };
    ASSERT_TRUE(signalling_->waitFor(isGatewayLine("login")));

    auto states = std::make_shared<Inbox<KorKit::States::State>>();
    platform::rx::DisposeBag bag;
    client_->reactive().state().subscribe([states](KorKit::States::State state) { states->push(state); }).disposed(bag);
    const auto reached = [&](KorKit::States::State wanted) {
        return states->waitFor([wanted](KorKit::States::State state) { return state == wanted; }).has_value();
    };

    client_->suspend();
    EXPECT_TRUE(application_->waitFor([](const Json& line) { return line.value("event", "") == "control" && line.value("action", "") == "suspend"; }));
    EXPECT_TRUE(reached(KorKit::States::State::suspend));
    EXPECT_TRUE(signalling_->waitFor(isGatewayLine("logout"))) << "the media stack logged out";
    EXPECT_TRUE(testsupport::waitUntil([&] { return tasks->runningTasks().empty(); })) << "the suspension's task ended";
    ASSERT_EQ(tasks->tasks().size(), 1u);
    EXPECT_EQ(tasks->tasks()[0].name, "Suspend session");
    EXPECT_TRUE(tasks->tasks()[0].ended);

    client_->resume();
    EXPECT_TRUE(application_->waitFor([](const Json& line) { return line.value("event", "") == "control" && line.value("action", "") == "resume"; }));
    EXPECT_TRUE(reached(KorKit::States::State::connected)) << "the application-server side is back";
    EXPECT_TRUE(signalling_->waitFor(isGatewayLine("login"))) << "the media stack signed in again";
    ASSERT_TRUE(client_->auth()->user());
    EXPECT_EQ(client_->auth()->user()->username, "bob");

    // The resumed session is a live one on both sides: the logout reaches both servers.
    const auto loggedOut = logout();
    ASSERT_EQ(loggedOut.kind(), Task::Case::success) << loggedOut.error()->description();
    EXPECT_TRUE(application_->waitForEvent("logout"));
    EXPECT_TRUE(signalling_->waitFor(isGatewayLine("logout")));
}

}  // namespace velmo_client_server_test
