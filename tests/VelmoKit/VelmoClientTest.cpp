#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KitFakes.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Client/VelmoClient.hpp"
#include "VelmoTestSupport.hpp"
#include "platform/webrtc/GlobalSetup.hpp"

namespace velmo_client_test {

using kitfakes::FakeKorClient;
using kitfakes::FakeStack;
using platform::Unit;
using State = KorKit::States::State;
using VelmoKit::VelmoClient;

class CountingDelegate : public VelmoKit::ClientStateDelegate {
public:
    void clientStateChanged(State state) override { states.push_back(state); }
    std::vector<State> states;
};

class VelmoClientTest : public testing::Test {
protected:
    void SetUp() override { KorKit::States::sharedInstance().setState(State::new_); }
    void TearDown() override {
        VelmoClient::configure({}, {kitfakes::FakeKorClient::make(), std::make_shared<FakeStack>(), tasks_});
        VelmoKit::VelmoLog::change(VelmoKit::Level::debug);
        KorKit::States::sharedInstance().setState(State::new_);
    }

    std::shared_ptr<VelmoClient> configure(VelmoClient::Options options = {}) {
        VelmoClient::configure(options, {kor_, stack_, tasks_});
        return VelmoClient::client();
    }

    std::shared_ptr<FakeKorClient> kor_ = FakeKorClient::make();
    std::shared_ptr<FakeStack> stack_ = std::make_shared<FakeStack>();
    std::shared_ptr<platform::device::BackgroundTasks> tasks_ = platform::device::BackgroundTasks::create();
};

TEST(VelmoClientOptionsTest, DefaultsAreSecureDevelopmentServers) {
    const VelmoClient::Options options;
    EXPECT_EQ(options.korUrl.rfind("https://", 0), 0u);
    EXPECT_EQ(options.fileSharingUrl, options.korUrl);
    EXPECT_EQ(options.logLevel, VelmoKit::Level::debug);
    EXPECT_FALSE(options.acceptsSelfSignedCertificates);
}

TEST_F(VelmoClientTest, ConfigureReplacesTheInstanceAndSetsTheLogLevel) {
    VelmoClient::Options quiet;
    quiet.logLevel = VelmoKit::Level::error;
    auto first = configure(quiet);
    EXPECT_EQ(VelmoClient::client(), first);
    EXPECT_EQ(VelmoKit::VelmoLog::sharedInstance().level(), platform::log::Level::error);

    VelmoClient::Options chatty;
    chatty.logLevel = VelmoKit::Level::verbose;
    VelmoClient::configure(chatty, {FakeKorClient::make(), std::make_shared<FakeStack>(), tasks_});
    EXPECT_NE(VelmoClient::client(), first);
    EXPECT_EQ(VelmoKit::VelmoLog::sharedInstance().level(), platform::log::Level::verbose);
    // The previous instance was neither suspended nor logged out.
    EXPECT_EQ(kor_->suspends, 0);
    EXPECT_EQ(stack_->logouts, 0);
}

TEST_F(VelmoClientTest, MembersAreBuiltOnceAndCanBeReplaced) {
    auto client = configure();
    EXPECT_EQ(client->auth(), client->auth());
    EXPECT_EQ(client->mediaInfo(), client->mediaInfo());
    auto other = VelmoKit::MediaInfo::create();
    client->setMediaInfo(other);
    EXPECT_EQ(client->mediaInfo(), other);
}

TEST_F(VelmoClientTest, AuthKeepsTheDelegateOfItsFirstRead) {
    auto client = configure();
    auto before = std::make_shared<CountingDelegate>();
    client->setDelegate(before);
    auto auth = client->auth();
    auto after = std::make_shared<CountingDelegate>();
    client->setDelegate(after);
    auth->connect(KorKit::Authentication::anonymous(), [](auto) {});
    EXPECT_EQ(before->states, std::vector<State>{State::new_});
    EXPECT_TRUE(after->states.empty());
    EXPECT_EQ(client->delegate(), after);
}

TEST_F(VelmoClientTest, TheStateStreamSkipsTheCurrentState) {
    auto client = configure();
    KorKit::States::sharedInstance().setState(State::connected);
    velmotest::Recorder<State> recorder(client->reactive().state());
    EXPECT_TRUE(recorder.values().empty());
    KorKit::States::sharedInstance().setState(State::suspending);
    EXPECT_EQ(recorder.values(), std::vector<State>{State::suspending});
}

enum class LogoutEnd { element, failure, emptyCompletion, disposal };
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] static void PrintTo(LogoutEnd end, std::ostream* os) {
    static const char* const names[] = {"element", "failure", "emptyCompletion", "disposal"};
    *os << names[static_cast<int>(end)];
}

class VelmoClientSuspendTest : public VelmoClientTest, public testing::WithParamInterface<LogoutEnd> {};

// The error-level lines that contain `text`.
std::size_t errorLines(const velmotest::LogCapture& log, const std::string& text) {
    std::size_t count = 0;
    for (const auto& record : log.records())
        if (record.level == platform::log::Level::error && record.message.find(text) != std::string::npos) ++count;
    return count;
}

TEST_P(VelmoClientSuspendTest, TheSuspendTaskEndsExactlyOnce) {
    velmotest::LogCapture log;
    auto client = configure();
    client->suspend();
    EXPECT_EQ(kor_->suspends, 1);
    EXPECT_EQ(stack_->logouts, 1);
    ASSERT_EQ(tasks_->runningTasks().size(), 1u);
    EXPECT_EQ(tasks_->runningTasks()[0].name, "Suspend session");

    switch (GetParam()) {
        case LogoutEnd::element:
            stack_->logoutAnswer.onNext(Unit{});
            stack_->logoutAnswer.onCompleted();
            break;
        case LogoutEnd::failure:
            stack_->logoutAnswer.onError(std::make_exception_ptr(PipeKit::ApiClientError::clientNotReady()));
            break;
        case LogoutEnd::emptyCompletion:
            stack_->logoutAnswer.onCompleted();
            break;
        case LogoutEnd::disposal:
            // The instance goes away while the logout is still under way.
            VelmoClient::configure({}, {FakeKorClient::make(), std::make_shared<FakeStack>(), tasks_});
            client.reset();
            break;
    }
    EXPECT_TRUE(tasks_->runningTasks().empty());
    const auto records = tasks_->tasks();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].ended);
    // Only a failed logout leaves an error line, and exactly one.
    EXPECT_EQ(errorLines(log, "Media stack logout during suspend failed"), GetParam() == LogoutEnd::failure ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, VelmoClientSuspendTest,
                         testing::Values(LogoutEnd::element, LogoutEnd::failure, LogoutEnd::emptyCompletion, LogoutEnd::disposal),
                         [](const testing::TestParamInfo<LogoutEnd>& info) {
                             switch (info.param) {
                                 case LogoutEnd::element: return std::string("Element");
                                 case LogoutEnd::failure: return std::string("Failure");
                                 case LogoutEnd::emptyCompletion: return std::string("EmptyCompletion");
                                 case LogoutEnd::disposal: return std::string("Disposal");
                             }
                             return std::string("Unknown");
                         });

TEST_F(VelmoClientTest, ResumeResumesBothSides) {
    auto client = configure();
    client->resume();
    EXPECT_EQ(kor_->resumes, 1);
    EXPECT_EQ(stack_->resumes, 1);
}

TEST_F(VelmoClientTest, AFailedStackResumeIsLoggedAsAnError) {
    velmotest::LogCapture log;
    auto client = configure();
    client->resume();
    EXPECT_EQ(errorLines(log, "Media stack resume failed"), 0u);
    stack_->resumeAnswer.onError(std::make_exception_ptr(PipeKit::ApiClientError::timeout()));
    EXPECT_EQ(errorLines(log, "Media stack resume failed: Request ended due to timeout"), 1u);
}

TEST(VelmoClientRTCTest, ConfigureRTCMakesTheThreeCallsInOrder) {
    platform::webrtc::resetGlobalSetupForTesting();
    VelmoClient::configureRTC();
    EXPECT_EQ(platform::webrtc::globalSetupCalls(),
              (std::vector<std::string>{"initFieldTrials", "initializeSSL", "setupInternalTracer"}));
    EXPECT_EQ(platform::webrtc::fieldTrials(),
              (std::map<std::string, std::string>{{platform::webrtc::kFieldTrialH264HighProfileKey,
                                                   platform::webrtc::kFieldTrialEnabledValue}}));
    platform::webrtc::resetGlobalSetupForTesting();
}

}  // namespace velmo_client_test
