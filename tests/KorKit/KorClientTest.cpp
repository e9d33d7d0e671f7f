#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "FakeSocketClient.hpp"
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

class KorClientTest : public kortest::KorFixture {
protected:
    void SetUp() override {
        KorFixture::SetUp();
        client_ = makeClient();
        client_->states().subscribe([this](State s) { seen_.push_back(s); }).disposed(bag_);
    }

    std::shared_ptr<KorClient> makeClient(const std::string& url = kUrl) {
        return KorClient::create(url, false, {transport_.maker(), clock_, tasks_});
    }

    std::shared_ptr<kortest::FakeSocketClient> socket(std::size_t index) { return transport_.built.at(index).socket; }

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
    EXPECT_EQ(transport_.built[0].handler, client_->korEventHandler());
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

TEST_F(KorClientTest, ATimedOutRenewalIsLoggedAndTheNextTickTriesAgain) {
    signIn();
    clock_->advanceBy(20s);
    socket(0)->fail(socket(0)->requestCount() - 1, ApiClientError::timeout());
    EXPECT_TRUE(logged("Session renewal failed"));
    clock_->advanceBy(20s);
    EXPECT_EQ(renewals(socket(0)).size(), 2u);
}

TEST_F(KorClientTest, ARefusedRenewalIsLoggedAndEndsRenewalUntilTheNextSignIn) {
    signIn();
    clock_->advanceBy(20s);
    socket(0)->fail(socket(0)->requestCount() - 1, ApiClientError::badStatus(401));
    EXPECT_TRUE(logged("Session renewal failed"));
    clock_->advanceBy(60s);
    EXPECT_EQ(renewals(socket(0)).size(), 1u);

    signIn("s-2");
    clock_->advanceBy(20s);
    ASSERT_EQ(renewals(socket(1)).size(), 1u);
    EXPECT_EQ(renewals(socket(1))[0]["pathname"], "/sessions/s-2");
}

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

TEST_F(KorClientTest, LogoutEndsRenewalDeletesTheSessionAndThenEndsTheEvents) {
    signIn();
    bool eventsEnded = false;
    client_->korEventHandler()->publishEventChannel().subscribe({}, {}, [&] { eventsEnded = true; });
    int delivered = 0;
    auto logout = client_->logout();
    clock_->advanceBy(60s);
    EXPECT_TRUE(renewals(socket(0)).empty());
    EXPECT_FALSE(eventsEnded);

    logout.subscribe([&](platform::Unit) { ++delivered; });
    const auto index = socket(0)->requestCount() - 1;
    EXPECT_EQ(socket(0)->dictionary(index)["method"], "delete");
    EXPECT_EQ(socket(0)->dictionary(index)["pathname"], "/sessions/s-1");
    socket(0)->reply(index, Json::object());
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(eventsEnded);
    EXPECT_TRUE(client_->userSession().has_value());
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
    client_->connect(Authentication::anonymous()).subscribe([](const User&) {}, [](platform::rx::Error) {});
    KorKit::States::sharedInstance().setState(State::connected);
    client_->suspend();
    socket(0)->answerControl(0, R"({"action":"suspend"})");
    client_->resume();
    EXPECT_TRUE(logged("Trying to resume without kapiId"));
    EXPECT_EQ(seen_.back(), State::disconnected);
    EXPECT_EQ(client_->socketClient().value(), socket(0));
}

}  // namespace
