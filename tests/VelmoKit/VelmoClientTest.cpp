#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KitFakes.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "KorKit/User/CapabilityError.hpp"
#include "VelmoKit/Client/VelmoClient.hpp"
#include "VelmoKit/Contact/ContactCache.hpp"
#include "VelmoTestSupport.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"
#include "platform/webrtc/GlobalSetup.hpp"
#include "tests/KorKit/FakeSocketClient.hpp"
#include "tests/KorKit/KorTestSupport.hpp"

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
    kor_->setUserSession(kitfakes::signedInUser());
    auto client = configure();
    client->resume();
    EXPECT_EQ(kor_->resumes, 1);
    EXPECT_EQ(stack_->resumes, 1);
}

// An application resumes on every return to the foreground, signed in or not. The media stack
// would log a signed-out user in again (a logout and a suspension both log it out): with nobody
// signed in, or a logout under way that may yet end the session, nothing is resumed on either
// side. (A logout that failed leaves the user signed in: see VelmoClientFailedLogoutTest.)
enum class NobodySignedIn { neverSignedIn, loggedOut, logoutUnderWay };

class VelmoClientResumeWithoutUserTest : public VelmoClientTest, public testing::WithParamInterface<NobodySignedIn> {};

TEST_P(VelmoClientResumeWithoutUserTest, SendsNothingToAnyServer) {
    if (GetParam() != NobodySignedIn::neverSignedIn) kor_->setUserSession(kitfakes::signedInUser());
    auto client = configure();
    std::vector<VelmoKit::VelmoTask<Unit, VelmoKit::VelmoClientError>> tasks;
    if (GetParam() != NobodySignedIn::neverSignedIn) {
        client->auth()->logout([&tasks](const auto& task) { tasks.push_back(task); });
        if (GetParam() == NobodySignedIn::loggedOut) kor_->logoutAnswer.onNext(Unit{});
        if (GetParam() != NobodySignedIn::logoutUnderWay) stack_->logoutAnswer.onNext(Unit{});
    }
    client->resume();
    EXPECT_EQ(kor_->resumes, 0);
    EXPECT_EQ(stack_->resumes, 0);

    // A new sign-in's session resumes again.
    auto next = kitfakes::signedInUser();
    next.session.sessionID = "a-later-session";
    kor_->setUserSession(next);
    client->resume();
    EXPECT_EQ(kor_->resumes, 1);
    EXPECT_EQ(stack_->resumes, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, VelmoClientResumeWithoutUserTest,
                         testing::Values(NobodySignedIn::neverSignedIn, NobodySignedIn::loggedOut,
                                         NobodySignedIn::logoutUnderWay),
                         [](const testing::TestParamInfo<NobodySignedIn>& info) {
                             switch (info.param) {
                                 case NobodySignedIn::neverSignedIn: return std::string("NeverSignedIn");
                                 case NobodySignedIn::loggedOut: return std::string("LoggedOut");
                                 case NobodySignedIn::logoutUnderWay: return std::string("LogoutUnderWay");
                             }
                             return std::string("Unknown");
                         });

// The real application-server client over a scripted transport, on virtual time: a signed-in
// user whose logout the test answers, around the application's background time.
class VelmoClientFailedLogoutTest : public VelmoClientTest {
protected:
    using Task = VelmoKit::VelmoTask<Unit, VelmoKit::VelmoClientError>;

    void SetUp() override {
        VelmoClientTest::SetUp();
        VelmoKit::ContactCache::sharedInstance().resetForTesting();
        kor = KorKit::KorClient::create("https://kor.example.org/app", false, {transport.maker(), clock, tasks_, clock});
        VelmoClient::configure({}, {kor, stack_, tasks_});
        client = VelmoClient::client();
        kor->connect(KorKit::Authentication::basic("ann@example.org", "pa55-w0rd-secret"))
            .subscribe([](const KorKit::User&) {}, [](platform::rx::Error) {});
        transport.connect(0);
        socket(0)->answerControl(0, R"({"action":"connect","kapiId":"kapi-1"})");
        socket(0)->reply(0, kortest::loginReply("u-1", "s-1"));
        socket(0)->reply(1, nlohmann::json::array({kortest::credentialRecord("c-1")}));
        ASSERT_EQ(KorKit::States::sharedInstance().currentState(), State::connected);
    }
    void TearDown() override {
        // Let go of the client before the transport its sockets came from.
        client.reset();
        VelmoClientTest::TearDown();
        kor.reset();
        VelmoKit::ContactCache::sharedInstance().resetForTesting();
    }

    std::shared_ptr<kortest::FakeSocketClient> socket(std::size_t index) const { return transport.built.at(index).socket; }

    // Asks for a logout; its outcome lands in `tasks`.
    void logout() {
        client->auth()->logout([this](const Task& task) { tasks.push_back(task); });
    }
    // The deletion, the request `index` of socket `on`, goes unanswered for the request time-out.
    void deletionTimesOut(std::size_t on, std::size_t index) {
        ASSERT_GT(socket(on)->requestCount(), index);
        ASSERT_EQ(socket(on)->dictionary(index)["method"], "delete");
        socket(on)->fail(index, PipeKit::ApiClientError::timeout());
    }
    // The suspension's control answer, on the application-server socket `on`.
    void suspendAnswered(std::size_t on) {
        ASSERT_GE(socket(on)->controlCount(), 1u);
        socket(on)->answerControl(socket(on)->controlCount() - 1, R"({"action":"suspend"})");
    }
    // The resume's new socket connects and the server takes the session back on it.
    void resumeAnswered(std::size_t on) {
        transport.connect(on);
        socket(on)->answerControl(0, R"({"action":"resume","kapiId":"kapi-1"})");
    }

    kortest::FakeTransport transport;
    const std::shared_ptr<platform::rx::VirtualTimeScheduler> clock = platform::rx::VirtualTimeScheduler::create();
    std::shared_ptr<KorKit::KorClient> kor;
    std::shared_ptr<VelmoClient> client;
    std::vector<Task> tasks;
};

// A logout whose deletion times out on the client: the server may have carried it out or not,
// and only its word settles it. The logout reports its failure and the user stays signed in and
// renewing. The application then goes to the background and back: the application server's
// resume asks the server about the session before the state becomes connected. A live session
// resumes, and the next logout deletes it; a session found gone is ended in the kit: the user is
// signed out (services refused, nothing resumes, no renewal), the media stack is logged out and
// the application told by the state.
TEST_F(VelmoClientFailedLogoutTest, ALaterLogoutDeletesTheSessionAfterTheBackgroundTime) {
    logout();
    deletionTimesOut(0, 2);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].kind(), Task::Case::error);

    client->suspend();
    suspendAnswered(0);
    EXPECT_TRUE(socket(0)->stopped());
    EXPECT_EQ(KorKit::States::sharedInstance().currentState(), State::suspend);

    client->resume();
    ASSERT_EQ(transport.built.size(), 2u) << "the application-server side resumes on a new socket";
    EXPECT_EQ(stack_->resumes, 1);
    resumeAnswered(1);
    EXPECT_EQ(KorKit::States::sharedInstance().currentState(), State::resume) << "not connected before the server's word";
    ASSERT_EQ(socket(1)->requestCount(), 1u);
    EXPECT_EQ(socket(1)->dictionary(0)["method"], "put");
    socket(1)->reply(0, nlohmann::json::object());
    EXPECT_EQ(KorKit::States::sharedInstance().currentState(), State::connected);

    logout();
    ASSERT_EQ(socket(1)->requestCount(), 2u);
    EXPECT_EQ(socket(1)->dictionary(1)["method"], "delete");
    socket(1)->reply(1, nlohmann::json::object());
    stack_->logoutAnswer.onNext(Unit{});
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[1].kind(), Task::Case::success);
    // Deleted now: the next return to the foreground resumes nothing.
    client->resume();
    EXPECT_EQ(transport.built.size(), 2u);
    EXPECT_EQ(stack_->resumes, 1);
}

// A reactive logout that nobody subscribes to sends no deletion: the user is still signed in, and
// a return to the foreground brings the connections back rather than waiting for an outcome that
// never comes.
TEST_F(VelmoClientFailedLogoutTest, AReactiveLogoutNobodySubscribesToHoldsNoResumeBack) {
    const auto unsubscribed = client->auth()->reactive().logout();
    client->suspend();
    suspendAnswered(0);
    client->resume();
    EXPECT_EQ(stack_->resumes, 1);
    ASSERT_EQ(transport.built.size(), 2u);
    resumeAnswered(1);
    EXPECT_EQ(KorKit::States::sharedInstance().currentState(), State::connected);
}

// The application comes back while the deletion is still out: the resume waits for the logout's
// outcome. A failure leaves the user signed in, and the waiting resume then brings the
// connections back, unless the application went to the background again meanwhile; a deletion
// that succeeds leaves nothing to resume.
struct HeldResumeCase {
    const char* name;
    bool deletionSucceeds;
    bool suspendedAgain;  // after the held-back resume, before the outcome
    bool resumedAtOutcome;
};
[[maybe_unused]] static void PrintTo(const HeldResumeCase& param, std::ostream* os) { *os << param.name; }

class VelmoClientHeldResumeTest : public VelmoClientFailedLogoutTest, public testing::WithParamInterface<HeldResumeCase> {};

TEST_P(VelmoClientHeldResumeTest, AResumeDuringALogoutTakesEffectOnlyWhenTheLogoutFails) {
    const auto& param = GetParam();
    logout();
    client->suspend();
    client->resume();
    EXPECT_EQ(stack_->resumes, 0) << "held back while the logout is under way";
    if (param.suspendedAgain) client->suspend();

    if (param.deletionSucceeds) {
        socket(0)->reply(2, nlohmann::json::object());
        stack_->logoutAnswer.onNext(Unit{});
    } else {
        deletionTimesOut(0, 2);
    }
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].kind(), param.deletionSucceeds ? Task::Case::success : Task::Case::error);
    EXPECT_EQ(stack_->resumes, param.resumedAtOutcome ? 1 : 0);
    // The suspension's answer comes; a resume recorded behind it goes out then.
    suspendAnswered(0);
    EXPECT_EQ(transport.built.size(), param.resumedAtOutcome ? 2u : 1u);

    // The next return to the foreground resumes what is still signed in.
    if (!param.resumedAtOutcome) {
        client->resume();
        const bool signedIn = !param.deletionSucceeds;
        EXPECT_EQ(stack_->resumes, signedIn ? 1 : 0);
        EXPECT_EQ(transport.built.size(), signedIn ? 2u : 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, VelmoClientHeldResumeTest,
                         testing::Values(HeldResumeCase{"DeletionFails", false, false, true},
                                         HeldResumeCase{"DeletionFailsAfterAnotherSuspend", false, true, false},
                                         HeldResumeCase{"DeletionSucceeds", true, false, false}),
                         [](const testing::TestParamInfo<HeldResumeCase>& info) { return std::string(info.param.name); });

// A deletion that timed out on the client though the server carried it out: the logout reports
// its failure, and the user stays signed in. The server's word settles it at the next step that
// asks: "session gone" to a later logout is that logout's success; to the resume's check, or to a
// renewal, it ends the session in the kit: signed out (services refused, nothing resumes, no
// renewal), the media stack logged out, the application told (disconnected).
enum class SettledBy { laterLogout, resume, renewal };
struct UnknownOutcomeCase {
    const char* name;
    SettledBy settledBy;
    int gone;  // the status of the server's "session gone"
};
[[maybe_unused]] static void PrintTo(const UnknownOutcomeCase& param, std::ostream* os) { *os << param.name; }

class VelmoClientUnknownOutcomeTest : public VelmoClientFailedLogoutTest,
                                      public testing::WithParamInterface<UnknownOutcomeCase> {};

TEST_P(VelmoClientUnknownOutcomeTest, TheServersSessionGoneIsFinal) {
    const auto& param = GetParam();
    std::vector<State> told;
    platform::rx::DisposeBag bag;
    client->reactive().state().subscribe([&told](State state) { told.push_back(state); }).disposed(bag);
    logout();
    deletionTimesOut(0, 2);
    stack_->logoutAnswer.onNext(Unit{});
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].kind(), Task::Case::error);
    EXPECT_EQ(kor->session().phase, KorKit::SessionLife::Phase::signedIn);
    ASSERT_EQ(client->groups().kind(), VelmoKit::VelmoService<VelmoKit::Groups>::Case::success);
    const int stackLogouts = stack_->logouts;

    std::shared_ptr<kortest::FakeSocketClient> asked = socket(0);
    std::size_t question = 0;
    switch (param.settledBy) {
        case SettledBy::laterLogout:
            logout();
            question = 3;
            ASSERT_EQ(socket(0)->dictionary(question)["method"], "delete");
            break;
        case SettledBy::resume:
            client->suspend();
            suspendAnswered(0);
            client->resume();
            resumeAnswered(1);
            EXPECT_EQ(KorKit::States::sharedInstance().currentState(), State::resume);
            asked = socket(1);
            ASSERT_EQ(asked->requestCount(), 1u);
            ASSERT_EQ(asked->dictionary(0)["method"], "put");
            break;
        case SettledBy::renewal:
            clock->advanceBy(std::chrono::seconds(20));
            question = 3;
            ASSERT_EQ(socket(0)->dictionary(question)["method"], "put");
            break;
    }
    asked->fail(question, PipeKit::ApiClientError::badStatus(param.gone));
    if (param.settledBy == SettledBy::laterLogout) {
        stack_->logoutAnswer.onNext(Unit{});
        ASSERT_EQ(tasks.size(), 2u);
        EXPECT_EQ(tasks[1].kind(), Task::Case::success) << "the session is gone: logged out";
    } else {
        EXPECT_EQ(KorKit::States::sharedInstance().currentState(), State::disconnected);
        EXPECT_EQ(told.back(), State::disconnected);
        EXPECT_EQ(std::count(told.begin(), told.end(), State::connected), 0) << "never connected with a dead session";
        // The failed logout logged the media side out already; the resume logged it in again.
        EXPECT_EQ(stack_->logouts, stackLogouts + (param.settledBy == SettledBy::resume ? 1 : 0));
        EXPECT_EQ(stack_->calls().back(), "logout") << "the media side is signed out too";
    }
    EXPECT_EQ(kor->session().phase, KorKit::SessionLife::Phase::ended);
    EXPECT_EQ(client->groups().kind(), VelmoKit::VelmoService<VelmoKit::Groups>::Case::error);

    // Signed out: nothing resumes and nothing renews.
    const auto built = transport.built.size();
    const int resumes = stack_->resumes;
    client->resume();
    EXPECT_EQ(transport.built.size(), built);
    EXPECT_EQ(stack_->resumes, resumes);
    const auto sent = asked->requestCount();
    clock->advanceBy(std::chrono::seconds(60));
    EXPECT_EQ(asked->requestCount(), sent);
}

INSTANTIATE_TEST_SUITE_P(Settled, VelmoClientUnknownOutcomeTest,
                         testing::Values(UnknownOutcomeCase{"LaterLogoutNoLiveSession", SettledBy::laterLogout, 401},
                                         UnknownOutcomeCase{"LaterLogoutUnknownSession", SettledBy::laterLogout, 404},
                                         UnknownOutcomeCase{"ResumeNoLiveSession", SettledBy::resume, 401},
                                         UnknownOutcomeCase{"ResumeUnknownSession", SettledBy::resume, 404},
                                         UnknownOutcomeCase{"RenewalNoLiveSession", SettledBy::renewal, 401}),
                         [](const testing::TestParamInfo<UnknownOutcomeCase>& info) { return std::string(info.param.name); });

// A failed logout leaves the user signed in, so the session is renewed again; a reactive logout
// nobody subscribes to stops nothing, on either side.
TEST_F(VelmoClientFailedLogoutTest, RenewalRunsExactlyWhileTheUserIsSignedIn) {
    const auto renewals = [this] {
        std::size_t count = 0;
        for (std::size_t i = 0; i < socket(0)->requestCount(); ++i)
            if (socket(0)->dictionary(i)["method"] == "put") ++count;
        return count;
    };
    const auto unsubscribed = client->auth()->reactive().logout();
    EXPECT_EQ(stack_->logouts, 0) << "the media side is left alone too";
    clock->advanceBy(std::chrono::seconds(20));
    ASSERT_EQ(renewals(), 1u);
    socket(0)->reply(socket(0)->requestCount() - 1, nlohmann::json::object());

    logout();
    const auto deletion = socket(0)->requestCount() - 1;
    clock->advanceBy(std::chrono::seconds(60));
    EXPECT_EQ(renewals(), 1u) << "none while the deletion is out";
    deletionTimesOut(0, deletion);
    clock->advanceBy(std::chrono::seconds(20));
    EXPECT_EQ(renewals(), 2u) << "the failed logout leaves the user signed in and renewing";
}

// The logout stays under way until its deletion's own answer or time-out, even once nobody
// listens any more: the caller let go of it, or the media side failed first and ended the
// logout's stream. A resume asked for meanwhile waits for that outcome; a deletion that then
// succeeds leaves nothing to resume, one that times out lets the resume through.
enum class LetGo { disposed, mediaSideFailedFirst };
struct LetGoCase {
    const char* name;
    LetGo how;
    bool deleted;
};
[[maybe_unused]] static void PrintTo(const LetGoCase& param, std::ostream* os) { *os << param.name; }

class VelmoClientLetGoLogoutTest : public VelmoClientFailedLogoutTest, public testing::WithParamInterface<LetGoCase> {};

TEST_P(VelmoClientLetGoLogoutTest, TheLogoutIsUnderWayUntilItsDeletionsOwnOutcome) {
    const auto& param = GetParam();
    int ends = 0;
    auto subscription = client->auth()->reactive().logout().subscribe([&ends](Unit) { ++ends; },
                                                                       [&ends](platform::rx::Error) { ++ends; });
    ASSERT_EQ(socket(0)->requestCount(), 3u);
    if (param.how == LetGo::disposed) subscription.dispose();
    else stack_->logoutAnswer.onError(std::make_exception_ptr(PipeKit::ApiClientError::timeout()));
    EXPECT_EQ(ends, param.how == LetGo::disposed ? 0 : 1);

    client->suspend();
    client->resume();
    EXPECT_EQ(stack_->resumes, 0) << "the deletion is still out";
    EXPECT_EQ(kor->session().phase, KorKit::SessionLife::Phase::loggingOut);

    if (param.deleted) socket(0)->reply(2, nlohmann::json::object());
    else deletionTimesOut(0, 2);
    EXPECT_EQ(ends, param.how == LetGo::disposed ? 0 : 1) << "each subscriber hears one end";
    EXPECT_EQ(stack_->resumes, param.deleted ? 0 : 1);
    EXPECT_EQ(kor->session().phase,
              param.deleted ? KorKit::SessionLife::Phase::ended : KorKit::SessionLife::Phase::signedIn);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, VelmoClientLetGoLogoutTest,
                         testing::Values(LetGoCase{"DisposedThenDeleted", LetGo::disposed, true},
                                         LetGoCase{"DisposedThenTimedOut", LetGo::disposed, false},
                                         LetGoCase{"MediaSideFailedThenDeleted", LetGo::mediaSideFailedFirst, true},
                                         LetGoCase{"MediaSideFailedThenTimedOut", LetGo::mediaSideFailedFirst, false}),
                         [](const testing::TestParamInfo<LetGoCase>& info) { return std::string(info.param.name); });

// The same reactive logout subscribed twice: both share the one deletion, and the first
// subscription's end takes nothing from the second: the resume waits for the deletion.
TEST_F(VelmoClientFailedLogoutTest, AReactiveLogoutSubscribedTwiceIsUnderWayUntilItsDeletionEnds) {
    const auto logout = client->auth()->reactive().logout();
    std::vector<int> heard(2, 0);
    platform::rx::DisposeBag bag;
    auto first = logout.subscribe([&heard](Unit) { ++heard[0]; }, [&heard](platform::rx::Error) { ++heard[0]; });
    logout.subscribe([&heard](Unit) { ++heard[1]; }, [&heard](platform::rx::Error) { ++heard[1]; }).disposed(bag);
    ASSERT_EQ(socket(0)->requestCount(), 3u) << "one deletion for both";
    first.dispose();

    client->suspend();
    client->resume();
    EXPECT_EQ(stack_->resumes, 0);
    socket(0)->reply(2, nlohmann::json::object());
    stack_->logoutAnswer.onNext(Unit{});
    EXPECT_EQ(heard, (std::vector<int>{0, 1}));
    EXPECT_EQ(stack_->resumes, 0);
    suspendAnswered(0);
    EXPECT_EQ(transport.built.size(), 1u) << "nothing resumes after the logout succeeded";
}

// With the deletion's answer held, every other public call is made in that window. Each
// completion is called exactly once, nothing resumes after the logout succeeded, and the session
// value tells the truth at every step.
enum class InWindow { resume, suspend, logoutAgain, connect };
[[maybe_unused]] static void PrintTo(InWindow call, std::ostream* os) {
    static const char* const names[] = {"resume", "suspend", "logoutAgain", "connect"};
    *os << names[static_cast<int>(call)];
}

std::string windowCallName(InWindow call) {
    static const char* const names[] = {"Resume", "Suspend", "LogoutAgain", "Connect"};
    return names[static_cast<int>(call)];
}

class VelmoClientLogoutWindowTest : public VelmoClientFailedLogoutTest, public testing::WithParamInterface<InWindow> {};

TEST_P(VelmoClientLogoutWindowTest, EachCallInTheWindowHasOneDefinedOutcome) {
    logout();
    stack_->logoutAnswer.onNext(Unit{});
    ASSERT_EQ(socket(0)->requestCount(), 3u);
    EXPECT_EQ(kor->session().phase, KorKit::SessionLife::Phase::loggingOut);
    std::vector<Task> connects;
    switch (GetParam()) {
        case InWindow::resume:
            client->resume();
            EXPECT_EQ(kor->session().phase, KorKit::SessionLife::Phase::loggingOut);
            break;
        case InWindow::suspend:
            client->suspend();
            EXPECT_EQ(KorKit::States::sharedInstance().currentState(), State::suspending);
            break;
        case InWindow::logoutAgain:
            logout();
            EXPECT_EQ(socket(0)->requestCount(), 3u) << "the second logout shares the deletion";
            break;
        case InWindow::connect:
            client->auth()->connect(KorKit::Authentication::basic("ann@example.org", "pa55-w0rd-secret"),
                                    [&connects](const Task& task) { connects.push_back(task); });
            break;
    }
    // The deletion's answer, on whichever socket carries it.
    auto carrier = socket(0);
    std::size_t index = 2;
    if (GetParam() == InWindow::connect) {
        ASSERT_EQ(transport.built.size(), 2u);
        carrier = socket(1);
        ASSERT_GE(carrier->requestCount(), 1u);
        ASSERT_EQ(carrier->dictionary(0)["method"], "delete") << "sent again on the new socket";
        index = 0;
    }
    carrier->reply(index, nlohmann::json::object());
    stack_->logoutAnswer.onNext(Unit{});

    const auto expectedLogouts = GetParam() == InWindow::logoutAgain ? 2u : 1u;
    ASSERT_EQ(tasks.size(), expectedLogouts);
    for (const auto& task : tasks) EXPECT_EQ(task.kind(), Task::Case::success);
    switch (GetParam()) {
        case InWindow::resume:
        case InWindow::logoutAgain:
            EXPECT_EQ(kor->session().phase, KorKit::SessionLife::Phase::ended);
            EXPECT_EQ(stack_->resumes, 0);
            EXPECT_EQ(transport.built.size(), 1u);
            break;
        case InWindow::suspend:
            EXPECT_EQ(kor->session().phase, KorKit::SessionLife::Phase::ended);
            suspendAnswered(0);
            EXPECT_EQ(KorKit::States::sharedInstance().currentState(), State::suspend);
            client->resume();
            EXPECT_EQ(stack_->resumes, 0);
            EXPECT_EQ(transport.built.size(), 1u);
            break;
        case InWindow::connect: {
            // The new sign-in goes on and is not the logout's to end.
            transport.connect(1);
            carrier->answerControl(0, R"({"action":"connect","kapiId":"kapi-2"})");
            ASSERT_EQ(carrier->requestCount(), 2u);
            carrier->reply(1, kortest::loginReply("u-1", "s-2"));
            carrier->reply(2, nlohmann::json::array({kortest::credentialRecord("c-1")}));
            stack_->registration.onNext(Unit{});
            ASSERT_EQ(connects.size(), 1u);
            EXPECT_EQ(connects[0].kind(), Task::Case::success);
            const auto life = kor->session();
            EXPECT_EQ(life.phase, KorKit::SessionLife::Phase::signedIn);
            EXPECT_EQ(life.user->session.sessionID, "s-2");
            clock->advanceBy(std::chrono::seconds(20));
            ASSERT_EQ(carrier->requestCount(), 4u);
            EXPECT_EQ(carrier->dictionary(3)["pathname"], "/sessions/s-2") << "the new session renews";
            break;
        }
    }
    EXPECT_EQ(tasks.size(), expectedLogouts) << "no completion twice";
}

INSTANTIATE_TEST_SUITE_P(Calls, VelmoClientLogoutWindowTest,
                         testing::Values(InWindow::resume, InWindow::suspend, InWindow::logoutAgain, InWindow::connect),
                         [](const testing::TestParamInfo<InWindow>& info) { return windowCallName(info.param); });

// The media side follows the session: a logout that succeeds, or the server's end of the session,
// in any window of a resume (while the application-server side resumes, while the media side is
// being told), or a resume asked while a logout's media call is being made, leaves a logout as the
// media side's last call; the session is ended, the logout succeeds, and the next resume does
// nothing on either side.
enum class MediaWindow { applicationServerResume, mediaResume, mediaLogout };
enum class InTheWindow { logoutSucceeds, serverEndsTheSession, resume };
struct MediaWindowCase {
    const char* name;
    MediaWindow window;
    InTheWindow what;
};
[[maybe_unused]] static void PrintTo(const MediaWindowCase& param, std::ostream* os) { *os << param.name; }

class VelmoClientMediaWindowTest : public VelmoClientTest, public testing::WithParamInterface<MediaWindowCase> {};

TEST_P(VelmoClientMediaWindowTest, TheMediaSidesLastCallAfterTheSessionEndsIsALogout) {
    const auto& param = GetParam();
    kor_->setUserSession(kitfakes::signedInUser());
    auto client = configure();
    auto auth = client->auth();
    using Outcome = VelmoKit::VelmoTask<Unit, VelmoKit::VelmoClientError>;
    std::vector<Outcome> outcomes;
    const auto logout = [&] { auth->logout([&outcomes](const Outcome& task) { outcomes.push_back(task); }); };
    const auto inTheWindow = [&, what = param.what] {
        switch (what) {
            case InTheWindow::logoutSucceeds:
                logout();
                kor_->logoutAnswer.onNext(Unit{});
                break;
            case InTheWindow::serverEndsTheSession: kor_->endSessionAsTheServer(); break;
            case InTheWindow::resume: client->resume(); break;
        }
    };
    switch (param.window) {
        case MediaWindow::applicationServerResume:
            kor_->duringResume = inTheWindow;
            client->resume();
            kor_->duringResume = nullptr;
            break;
        case MediaWindow::mediaResume:
            stack_->inside("resume", inTheWindow);
            client->resume();
            break;
        case MediaWindow::mediaLogout:
            stack_->inside("logout", inTheWindow);
            logout();
            kor_->logoutAnswer.onNext(Unit{});
            break;
    }
    stack_->logoutAnswer.onNext(Unit{});

    EXPECT_EQ(kor_->session().phase, KorKit::SessionLife::Phase::ended);
    const auto calls = stack_->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "logout") << testing::PrintToString(calls);
    if (param.what != InTheWindow::serverEndsTheSession) {
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].kind(), Outcome::Case::success);
    }
    const int resumes = kor_->resumes;
    client->resume();
    EXPECT_EQ(kor_->resumes, resumes);
    EXPECT_EQ(stack_->calls(), calls) << "nothing resumes after the session ended";
}

INSTANTIATE_TEST_SUITE_P(
    Windows, VelmoClientMediaWindowTest,
    testing::Values(
        MediaWindowCase{"LogoutSucceedsWhileTheApplicationServerResumes", MediaWindow::applicationServerResume,
                        InTheWindow::logoutSucceeds},
        MediaWindowCase{"ServerEndsWhileTheApplicationServerResumes", MediaWindow::applicationServerResume,
                        InTheWindow::serverEndsTheSession},
        MediaWindowCase{"LogoutSucceedsWhileTheMediaSideResumes", MediaWindow::mediaResume, InTheWindow::logoutSucceeds},
        MediaWindowCase{"ServerEndsWhileTheMediaSideResumes", MediaWindow::mediaResume, InTheWindow::serverEndsTheSession},
        MediaWindowCase{"ResumeWhileTheMediaSideLogsOut", MediaWindow::mediaLogout, InTheWindow::resume}),
    [](const testing::TestParamInfo<MediaWindowCase>& info) { return std::string(info.param.name); });

// A suspend made while a sign-in's login is out belongs to the session that sign-in replaces, on
// both sides: the new session, once signed in and registered, is neither suspended nor logged out.
TEST_F(VelmoClientFailedLogoutTest, ASuspendMadeDuringASignInLeavesBothSidesAlike) {
    std::vector<Task> signIns;
    client->auth()->connect(KorKit::Authentication::basic("ann@example.org", "pa55-w0rd-secret"),
                            [&](const Task& task) { signIns.push_back(task); });
    ASSERT_EQ(transport.built.size(), 2u);
    transport.connect(1);
    socket(1)->answerControl(0, R"({"action":"connect","kapiId":"kapi-2"})");
    ASSERT_EQ(socket(1)->requestCount(), 1u) << "the login is out";
    client->suspend();
    const auto controls = socket(1)->controlCount();
    socket(1)->reply(0, kortest::loginReply("u-1", "s-2"));
    socket(1)->reply(1, nlohmann::json::array({kortest::credentialRecord("c-1")}));
    stack_->logoutAnswer.onNext(Unit{});
    stack_->registration.onNext(Unit{});
    ASSERT_EQ(signIns.size(), 1u);
    ASSERT_EQ(signIns[0].kind(), Task::Case::success);
    if (controls > 1) socket(1)->answerControl(controls - 1, R"({"action":"suspend"})");
    const auto calls = stack_->calls(true);
    const bool mediaIn = !calls.empty() && (calls.back() == "register" || calls.back() == "resume");
    const auto state = KorKit::States::sharedInstance().currentState();
    const bool korIn = state == State::connected && !socket(1)->stopped();
    EXPECT_EQ(mediaIn, korIn) << "stack calls " << testing::PrintToString(calls) << "; state "
                              << static_cast<int>(state) << "; socket stopped " << socket(1)->stopped()
                              << "; controls on the new socket " << controls;
}


// A sign-in its caller let go of before its answer is not taken in: its session is deleted, and
// neither side holds it.
TEST_F(VelmoClientFailedLogoutTest, ASignInLetGoOfLeavesBothSidesAlike) {
    auto subscription = client->auth()->reactive().connect(KorKit::Authentication::basic("ann@example.org", "pa55-w0rd-secret"))
                            .subscribe([](Unit) {}, [](platform::rx::Error) {});
    transport.connect(1);
    socket(1)->answerControl(0, R"({"action":"connect","kapiId":"kapi-2"})");
    ASSERT_EQ(socket(1)->requestCount(), 1u) << "the login is out";
    subscription.dispose();
    socket(1)->reply(0, kortest::loginReply("u-1", "s-2"));
    if (socket(1)->requestCount() > 1) socket(1)->reply(1, nlohmann::json::array({kortest::credentialRecord("c-1")}));
    const auto life = kor->session();
    const bool korHasS2 = life.phase == KorKit::SessionLife::Phase::signedIn && life.user && life.user->session.sessionID == "s-2";
    const bool mediaHasIt = !stack_->registeredUsers().empty();
    EXPECT_EQ(korHasS2, mediaHasIt) << "application server: " << (life.user ? life.user->session.sessionID : "none")
                                    << " phase " << static_cast<int>(life.phase) << "; registrations "
                                    << stack_->registeredUsers().size() << "; stack calls "
                                    << testing::PrintToString(stack_->calls(true));
}


// Both sides follow the application's last call: a suspend or resume made and returned while the
// other one's media call is still out (on another thread, or from inside it) is the later call, and
// both sides end as it says.
TEST_F(VelmoClientTest, ASuspendOrResumeMadeInsideTheOthersMediaCallHasTheLastWordOnBothSides) {
    struct Case {
        const char* name;
        bool resumeInsideSuspend;
    };
    for (const auto& c : {Case{"resume inside the suspend", true}, Case{"suspend inside the resume", false}}) {
        SCOPED_TRACE(c.name);
        kor_ = FakeKorClient::make();
        stack_ = std::make_shared<FakeStack>();
        stack_->answersAtOnce = true;
        kor_->setUserSession(kitfakes::signedInUser());
        auto client = configure();
        if (c.resumeInsideSuspend) {
            stack_->inside("logout", [&] { client->resume(); });
            client->suspend();
            EXPECT_EQ(kor_->lifecycle(), (std::vector<std::string>{"suspend", "resume"}));
            EXPECT_EQ(stack_->calls(), (std::vector<std::string>{"logout", "resume"}));
        } else {
            stack_->inside("resume", [&] { client->suspend(); });
            client->resume();
            EXPECT_EQ(kor_->lifecycle(), (std::vector<std::string>{"resume", "suspend"}));
            EXPECT_EQ(stack_->calls(), (std::vector<std::string>{"resume", "logout"}));
        }
    }
}

// The outcome of a media call is a change like any other: a logout's media call that fails once
// the session has ended (the server ended it while the call was out, or the deletion succeeded) is
// made once more, so the media side's last word is a logout that did not fail.
TEST_F(VelmoClientTest, AMediaLogoutFailingAfterTheSessionEndedIsMadeOnceMore) {
    for (const bool serverEnds : {true, false}) {
        SCOPED_TRACE(serverEnds ? "the server ends the session during the call" : "the deletion succeeds first");
        kor_ = FakeKorClient::make();
        stack_ = std::make_shared<FakeStack>();
        kor_->setUserSession(kitfakes::signedInUser());
        auto client = configure();
        if (serverEnds) stack_->inside("logout", [&] { kor_->endSessionAsTheServer(); });
        client->auth()->logout([](const auto&) {});
        if (!serverEnds) kor_->logoutAnswer.onNext(Unit{});
        ASSERT_EQ(kor_->session().phase, KorKit::SessionLife::Phase::ended);
        ASSERT_EQ(stack_->calls(), std::vector<std::string>{"logout"});
        // The second call is answered at once.
        stack_->inside("logout", [&] { stack_->answersAtOnce = true; });
        stack_->logoutAnswer.onError(std::make_exception_ptr(PipeKit::ApiClientError::timeout()));
        EXPECT_EQ(stack_->calls(), (std::vector<std::string>{"logout", "logout"}));
        // Out and told so: a suspend needs no further call.
        const auto before = stack_->calls().size();
        client->suspend();
        EXPECT_EQ(stack_->calls().size(), before) << "the media side is out already";
    }
}

// A suspend made while a sign-in is under way belongs to the session that sign-in replaces, on
// both sides: the application-server client drops it when the sign-in is answered, and the media
// side is registered and stays in. One made once the sign-in is answered logs it out.
TEST_F(VelmoClientTest, ASuspendMadeWhileASignInIsUnderWayIsTheReplacedSessions) {
    for (const bool afterTheAnswer : {false, true}) {
        SCOPED_TRACE(afterTheAnswer ? "after the answer" : "before the answer");
        kor_ = FakeKorClient::make();
        stack_ = std::make_shared<FakeStack>();
        auto client = configure();
        client->auth()->connect(KorKit::Authentication::basic("alice", "pa55word"), {});
        if (!afterTheAnswer) client->suspend();
        kor_->signInOf(0).onNext(kitfakes::signedInUser());
        if (afterTheAnswer) client->suspend();
        stack_->registrationOf(0).onNext(Unit{});
        const auto calls = stack_->calls(true);
        EXPECT_EQ(calls.back(), afterTheAnswer ? "logout" : "register") << testing::PrintToString(calls);
    }
}

// The real application-server client over a scripted transport. A suspend the application makes
// once told that the sign-in is connected (the application server answered it, the registration is
// not asked yet) is the later ask: the media side, registered, ends logged out.
TEST_F(VelmoClientTest, ASuspendMadeOnceTheSignInIsAnsweredIsNotOvertakenByItsRegistration) {
    VelmoKit::ContactCache::sharedInstance().resetForTesting();
    kortest::FakeTransport transport;
    const auto clock = platform::rx::VirtualTimeScheduler::create();
    auto kor = KorKit::KorClient::create("https://kor.example.org/app", false, {transport.maker(), clock, tasks_, clock});
    VelmoClient::configure({}, {kor, stack_, tasks_});
    auto client = VelmoClient::client();
    struct SuspendOnConnected : VelmoKit::ClientStateDelegate {
        std::weak_ptr<VelmoClient> client;
        bool done = false;
        void clientStateChanged(State state) override {
            if (state != State::connected || done) return;
            done = true;
            if (const auto strong = client.lock()) strong->suspend();
        }
    };
    const auto delegate = std::make_shared<SuspendOnConnected>();
    delegate->client = client;
    client->setDelegate(delegate);
    client->auth()->connect(KorKit::Authentication::basic("ann@example.org", "pa55-w0rd-secret"), {});
    transport.connect(0);
    transport.built.at(0).socket->answerControl(0, R"({"action":"connect","kapiId":"kapi-1"})");
    transport.built.at(0).socket->reply(0, kortest::loginReply("u-1", "s-1"));
    transport.built.at(0).socket->reply(1, nlohmann::json::array({kortest::credentialRecord("c-1")}));
    ASSERT_TRUE(delegate->done) << "the application was told connected and suspended";
    EXPECT_EQ(KorKit::States::sharedInstance().currentState(), State::suspending) << "the application server suspends";
    const auto calls = stack_->calls(true);
    EXPECT_EQ(calls.back(), "logout") << testing::PrintToString(calls);
    client.reset();
    VelmoClient::configure({}, {FakeKorClient::make(), std::make_shared<FakeStack>(), tasks_});
    kor.reset();
    VelmoKit::ContactCache::sharedInstance().resetForTesting();
}

// The real application-server client over a scripted transport, signed in and suspended: the
// application comes back (resume) and goes to the background again (suspend) while the resume is
// still in its application-server call, as another thread would. Both sides end alike: the
// application server suspended and the media side out, or both back.
TEST_F(VelmoClientTest, ASuspendInsideTheApplicationServerResumeEndsTheSameOnBothSides) {
    VelmoKit::ContactCache::sharedInstance().resetForTesting();
    kortest::FakeTransport transport;
    std::function<void()> whileMaking;
    const auto clock = platform::rx::VirtualTimeScheduler::create();
    auto maker = transport.maker();
    auto kor = KorKit::KorClient::create(
        "https://kor.example.org/app", false,
        {[&](const std::string& url, const KorKit::KorSocketOptions& options, std::shared_ptr<PipeKit::SocketEventHandler> handler,
             KorKit::SocketBuilder::ConnectionAction action) {
             auto socket = maker(url, options, std::move(handler), std::move(action));
             if (whileMaking) std::exchange(whileMaking, nullptr)();
             return socket;
         },
         clock, tasks_, clock});
    VelmoClient::configure({}, {kor, stack_, tasks_});
    auto client = VelmoClient::client();
    const auto socket = [&](std::size_t i) { return transport.built.at(i).socket; };
    stack_->answersAtOnce = true;
    client->auth()->connect(KorKit::Authentication::basic("ann@example.org", "pa55-w0rd-secret"), {});
    transport.connect(0);
    socket(0)->answerControl(0, R"({"action":"connect","kapiId":"kapi-1"})");
    socket(0)->reply(0, kortest::loginReply("u-1", "s-1"));
    socket(0)->reply(1, nlohmann::json::array({kortest::credentialRecord("c-1")}));
    ASSERT_EQ(KorKit::States::sharedInstance().currentState(), State::connected);
    client->suspend();
    socket(0)->answerControl(socket(0)->controlCount() - 1, R"({"action":"suspend"})");
    ASSERT_EQ(KorKit::States::sharedInstance().currentState(), State::suspend);

    whileMaking = [&] { client->suspend(); };
    client->resume();
    // Whatever the application server asks next is answered.
    for (std::size_t i = 1; i < transport.built.size(); ++i) {
        transport.connect(i);
        for (std::size_t c = 0; c < socket(i)->controlCount(); ++c)
            socket(i)->answerControl(c, c == 0 ? R"({"action":"resume","kapiId":"kapi-1"})" : R"({"action":"suspend"})");
    }
    const auto state = KorKit::States::sharedInstance().currentState();
    const auto calls = stack_->calls(true);
    const bool applicationServerBack = state == State::connected || state == State::resume;
    const bool mediaBack = calls.back() != "logout";
    EXPECT_EQ(applicationServerBack, mediaBack) << "state " << static_cast<int>(state) << ", media calls "
                                                << testing::PrintToString(calls);
    client.reset();
    VelmoClient::configure({}, {FakeKorClient::make(), std::make_shared<FakeStack>(), tasks_});
    kor.reset();
    VelmoKit::ContactCache::sharedInstance().resetForTesting();
}

// Logout, the server's end of the session, suspend, resume and a new sign-in, each on a thread of
// its own, all started together in many rounds and orders: whenever a round leaves the session
// ended (the logout succeeded or the server ended it), the media side's last call is a logout.
// Bounded and fast; it can only pass or catch the fault, never wait.
TEST_F(VelmoClientTest, TheMediaSideFollowsTheSessionWhateverTheThreads) {
    stack_->answersAtOnce = true;
    // Calls that take a while, so that the other threads run inside their windows.
    stack_->slowCalls = 20;
    kor_->duringResume = [] {
        for (int i = 0; i < 20; ++i) std::this_thread::yield();
    };
    auto client = configure();
    auto auth = client->auth();
    const auto signIn = [&](const std::string& session) {
        auto user = kitfakes::signedInUser();
        user.session.sessionID = session;
        const auto answer = static_cast<std::size_t>(kor_->connects);
        auth->connect(KorKit::Authentication::basic("alice", "pa55word"), {});
        kor_->signInOf(answer).onNext(user);
    };
    constexpr int kRounds = 100;
    constexpr int kThreads = 5;
    int ended = 0;
    int lastCallNotLogout = 0;
    for (int round = 0; round < kRounds; ++round) {
        signIn("s-" + std::to_string(round));
        ASSERT_EQ(kor_->session().phase, KorKit::SessionLife::Phase::signedIn) << "round " << round;
        ASSERT_EQ(stack_->calls(true).back(), "register") << "round " << round;
        std::atomic<int> ready{0};
        const auto together = [&ready](int turn) {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            // A different order each round.
            for (int i = 0; i < turn; ++i) std::this_thread::yield();
        };
        std::vector<std::thread> threads;
        for (int who = 0; who < kThreads; ++who) {
            threads.emplace_back([&, who, turn = (who + round) % kThreads] {
                together(turn);
                switch (who) {
                    case 0:
                        auth->logout({});
                        kor_->logoutAnswer.onNext(Unit{});
                        break;
                    case 1: kor_->endSessionAsTheServer(); break;
                    case 2: client->suspend(); break;
                    case 3: client->resume(); break;
                    case 4:
                        if (round % 2 == 1) signIn("t-" + std::to_string(round));
                        break;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        if (kor_->session().phase != KorKit::SessionLife::Phase::ended) continue;
        ++ended;
        if (stack_->calls(true).back() != "logout") ++lastCallNotLogout;
    }
    EXPECT_EQ(lastCallNotLogout, 0) << "of " << ended << " rounds that ended the session";
    EXPECT_GT(ended, kRounds / 2);
}

// A resume racing the successful answer of a logout already under way, on two threads that start
// together: whichever comes first, nothing resumes after the logout (the look at the session and
// the holding back are one step with the logout's outcome). Bounded and fast; it can only pass
// or catch the fault, never wait.
TEST_F(VelmoClientTest, AResumeRacingASuccessfulLogoutNeverResumes) {
    auto client = configure();
    auto auth = client->auth();
    constexpr int kRounds = 500;
    std::atomic<int> go{-1};
    std::atomic<int> answered{-1};
    std::thread answering([&] {
        for (int round = 0; round < kRounds; ++round) {
            while (go.load(std::memory_order_acquire) != round) std::this_thread::yield();
            kor_->logoutAnswer.onNext(Unit{});
            answered.store(round, std::memory_order_release);
        }
    });
    int resumedAfterLogout = 0;
    int wrongOutcomes = 0;
    int notEnded = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto user = kitfakes::signedInUser();
        user.session.sessionID = "session-" + std::to_string(round);
        kor_->setUserSession(user);
        const auto outcomes = std::make_shared<std::atomic<int>>(0);
        auth->logout([outcomes](const auto&) { ++*outcomes; });
        stack_->logoutAnswer.onNext(Unit{});
        const int before = stack_->resumes;
        go.store(round, std::memory_order_release);
        client->resume();
        while (answered.load(std::memory_order_acquire) != round) std::this_thread::yield();
        if (stack_->resumes != before) ++resumedAfterLogout;
        if (outcomes->load() != 1) ++wrongOutcomes;
        if (kor_->session().phase != KorKit::SessionLife::Phase::ended) ++notEnded;
    }
    answering.join();
    EXPECT_EQ(resumedAfterLogout, 0);
    EXPECT_EQ(wrongOutcomes, 0);
    EXPECT_EQ(notEnded, 0);
}

// The application-server socket drops and comes back by itself (no resume() from the
// application): what the server pushed meanwhile was lost, so the cached contacts and presences
// are read again, as after a resume.
TEST_F(VelmoClientTest, TheApplicationServerComingBackByItselfDropsTheCachedContacts) {
    VelmoKit::ContactCache::sharedInstance().resetForTesting();
    kortest::FakeTransport transport;
    const auto clock = platform::rx::VirtualTimeScheduler::create();
    const auto kor = KorKit::KorClient::create("https://kor.example.org/app", false, {transport.maker(), clock, tasks_, clock});
    VelmoClient::configure({}, {kor, stack_, tasks_});
    auto client = VelmoClient::client();
    std::vector<KorKit::User> users;
    kor->connect(KorKit::Authentication::basic("ann@example.org", "pa55-w0rd-secret"))
        .subscribe([&](const KorKit::User& user) { users.push_back(user); }, [](platform::rx::Error) {});
    transport.connect(0);
    const auto socket = transport.built.at(0).socket;
    socket->answerControl(0, R"({"action":"connect","kapiId":"kapi-1"})");
    socket->reply(0, kortest::loginReply("u-1", "s-1"));
    socket->reply(1, nlohmann::json::array({kortest::credentialRecord("c-1")}));
    ASSERT_EQ(users.size(), 1u);

    auto& cache = VelmoKit::ContactCache::sharedInstance();
    cache.setNeedsRemoteContacts(false);
    socket->emit(PipeKit::SocketConnectionEvent::connected());  // the first connection
    socket->emit(PipeKit::SocketConnectionEvent::disconnected());
    socket->emit(PipeKit::SocketConnectionEvent::connected());  // back by itself
    EXPECT_FALSE(cache.needsRemoteContacts()) << "nothing is dropped before the server has the session back";
    ASSERT_EQ(socket->controlCount(), 2u);
    socket->answerControl(1, R"({"action":"resume","kapiId":"kapi-1"})");
    EXPECT_TRUE(cache.needsRemoteContacts());
    // Let go of the client before the transport its sockets came from.
    client.reset();
    VelmoClient::configure({}, {FakeKorClient::make(), stack_, tasks_});
    cache.resetForTesting();
}

TEST_F(VelmoClientTest, AFailedStackResumeIsLoggedAsAnError) {
    velmotest::LogCapture log;
    kor_->setUserSession(kitfakes::signedInUser());
    auto client = configure();
    client->resume();
    EXPECT_EQ(errorLines(log, "Media stack resume failed"), 0u);
    stack_->resumeAnswer.onError(std::make_exception_ptr(PipeKit::ApiClientError::timeout()));
    EXPECT_EQ(errorLines(log, "Media stack resume failed: Request ended due to timeout"), 1u);
}

// A logout that the application server answers (or refuses) while the application still holds
// the services of the session.
class VelmoClientLogoutTest : public VelmoClientTest, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        VelmoClientTest::SetUp();
        VelmoKit::ContactCache::sharedInstance().resetForTesting();
    }
    void TearDown() override {
        VelmoClientTest::TearDown();
        VelmoKit::ContactCache::sharedInstance().resetForTesting();
    }
    static KorKit::User user(const std::string& session) {
        auto user = kitfakes::signedInUser();
        user.session.userDetail.userId = "alice-id";
        user.session.sessionID = session;
        user.capabilities = {KorKit::Capability::domain("contact"), KorKit::Capability::domain("presence")};
        return user;
    }
};

TEST_P(VelmoClientLogoutTest, OnlyADeletedSessionStopsHandingOutItsServicesAndCache) {
    const bool deleted = GetParam();
    kor_->setUserSession(user("session-1"));
    auto client = configure();
    auto auth = client->auth();
    const auto contacts = client->contacts().value();
    const auto groups = client->groups().value();
    const auto presences = client->presences().value();
    ASSERT_TRUE(contacts && groups && presences);
    auto& cache = VelmoKit::ContactCache::sharedInstance();
    cache.save(KorKit::Contact::make("kor", "alice-id", "Bob", "", "", {}, {}, false, "s1"), "alice-id");
    KorKit::Presence presence;
    presence.address = "kor-user:bob";
    cache.save(presence, "alice-id");

    std::vector<VelmoKit::VelmoTask<Unit, VelmoKit::VelmoClientError>> tasks;
    auth->logout([&tasks](const auto& task) { tasks.push_back(task); });
    // Held: until the server has deleted the session it is live, and its services with it.
    EXPECT_EQ(client->contacts().value(), contacts);
    EXPECT_EQ(client->groups().value(), groups);

    if (deleted) {
        kor_->logoutAnswer.onNext(Unit{});
    } else {
        kor_->logoutAnswer.onError(std::make_exception_ptr(PipeKit::ApiClientError::timeout()));
    }
    stack_->logoutAnswer.onNext(Unit{});
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].kind(), deleted ? decltype(tasks)::value_type::Case::success : decltype(tasks)::value_type::Case::error);

    if (deleted) {
        // Refused as before any sign-in, and nothing of the session is served from the cache.
        ASSERT_EQ(client->contacts().kind(), VelmoKit::VelmoService<VelmoKit::Contacts>::Case::error);
        EXPECT_EQ(platform::errorAs<KorKit::CapabilityError>(client->contacts().error())->capability(), "contact");
        EXPECT_EQ(client->groups().kind(), VelmoKit::VelmoService<VelmoKit::Groups>::Case::error);
        EXPECT_EQ(client->presences().kind(), VelmoKit::VelmoService<VelmoKit::Presences>::Case::error);
        EXPECT_TRUE(cache.contacts().empty());
        EXPECT_FALSE(cache.presence("kor-user:bob"));
        // The last user stays known.
        ASSERT_TRUE(auth->user());
        EXPECT_EQ(auth->user()->userId, "alice-id");

        // A new session of the same user gets services of its own.
        kor_->setUserSession(user("session-2"));
        ASSERT_EQ(client->contacts().kind(), VelmoKit::VelmoService<VelmoKit::Contacts>::Case::success);
        EXPECT_NE(client->contacts().value(), contacts);
        EXPECT_NE(client->groups().value(), groups);
    } else {
        EXPECT_EQ(client->contacts().value(), contacts);
        EXPECT_EQ(client->presences().value(), presences);
        EXPECT_EQ(cache.contacts().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Logout, VelmoClientLogoutTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "SessionDeleted" : "DeletionFailed");
                         });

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

namespace {

// The index of the first request of `method` on a socket from `from` on; none: requestCount().
std::size_t firstRequest(const std::shared_ptr<kortest::FakeSocketClient>& s, const std::string& method, std::size_t from = 0) {
    for (auto i = from; i < s->requestCount(); ++i)
        if (s->dictionary(i)["method"] == method) return i;
    return s->requestCount();
}

bool groupsServed(VelmoClient& client) { return client.groups().kind() == VelmoKit::VelmoService<VelmoKit::Groups>::Case::success; }

}  // namespace

// The server's word is final while a logout is out too: "session gone" in answer to the check a
// resume makes after an unknown logout outcome, or to a renewal out when the logout began, signs
// the user out at once and tells the application (disconnected); the deletion's later outcome
// cannot revive the session, and the logout succeeds.
enum class GoneTo { resumesCheck, renewalOutBeforeTheLogout };
struct GoneDuringLogoutCase {
    const char* name;
    GoneTo to;
    bool deletionTimesOut;
};

class VelmoClientGoneDuringLogoutTest : public VelmoClientFailedLogoutTest, public testing::WithParamInterface<GoneDuringLogoutCase> {};

TEST_P(VelmoClientGoneDuringLogoutTest, SignsTheUserOutAndTheLogoutSucceeds) {
    const auto& c = GetParam();
    std::vector<State> told;
    platform::rx::DisposeBag bag;
    client->reactive().state().subscribe([&told](State s) { told.push_back(s); }).disposed(bag);
    auto carrier = socket(0);
    std::size_t asked = 0;
    if (c.to == GoneTo::resumesCheck) {
        logout();
        deletionTimesOut(0, 2);
        stack_->logoutAnswer.onNext(Unit{});
        ASSERT_EQ(tasks.size(), 1u);
        client->suspend();
        suspendAnswered(0);
        client->resume();
        resumeAnswered(1);
        carrier = socket(1);
        ASSERT_EQ(KorKit::States::sharedInstance().currentState(), State::resume);
        asked = firstRequest(carrier, "put");
    } else {
        clock->advanceBy(std::chrono::seconds(20));
        asked = firstRequest(carrier, "put");
    }
    ASSERT_LT(asked, carrier->requestCount());
    tasks.clear();
    logout();
    const auto deletion = firstRequest(carrier, "delete", asked);
    ASSERT_LT(deletion, carrier->requestCount());

    carrier->fail(asked, PipeKit::ApiClientError::badStatus(401));
    EXPECT_EQ(KorKit::States::sharedInstance().currentState(), State::disconnected);
    EXPECT_FALSE(groupsServed(*client));
    if (c.deletionTimesOut)
        carrier->fail(deletion, PipeKit::ApiClientError::timeout());
    else
        carrier->reply(deletion, nlohmann::json::object());
    stack_->logoutAnswer.onNext(Unit{});

    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].kind(), Task::Case::success);
    EXPECT_EQ(KorKit::States::sharedInstance().currentState(), State::disconnected);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), State::disconnected) << "the application is told";
    EXPECT_FALSE(groupsServed(*client));
    const auto sent = carrier->requestCount();
    clock->advanceBy(std::chrono::seconds(60));
    EXPECT_EQ(carrier->requestCount(), sent) << "no renewal of the ended session";
    const int resumesBefore = stack_->resumes;
    client->resume();
    EXPECT_EQ(stack_->resumes, resumesBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, VelmoClientGoneDuringLogoutTest,
    testing::Values(GoneDuringLogoutCase{"CheckGoneThenDeletionAnswered", GoneTo::resumesCheck, false},
                    GoneDuringLogoutCase{"CheckGoneThenDeletionTimesOut", GoneTo::resumesCheck, true},
                    GoneDuringLogoutCase{"RenewalGoneThenDeletionAnswered", GoneTo::renewalOutBeforeTheLogout, false},
                    GoneDuringLogoutCase{"RenewalGoneThenDeletionTimesOut", GoneTo::renewalOutBeforeTheLogout, true}),
    [](const testing::TestParamInfo<GoneDuringLogoutCase>& info) { return std::string(info.param.name); });

// A resume held behind the logout of one session is that session's: a new sign-in made before the
// old deletion's outcome drops it, whatever that outcome and whether or not the new media
// registration has been answered yet, and one asked for while that sign-in is under way is the
// old session's too. Neither side of the new session is resumed by it.
struct HeldResumeNewSignInCase {
    const char* name;
    bool oldDeletionTimesOut;
    bool registrationAnswered;
    bool resumeAskedDuringTheSignIn = false;
};

class VelmoClientHeldResumeNewSignInTest : public VelmoClientFailedLogoutTest, public testing::WithParamInterface<HeldResumeNewSignInCase> {};

TEST_P(VelmoClientHeldResumeNewSignInTest, NeverRunsOnANewSignIn) {
    const auto& c = GetParam();
    {
        logout();
        stack_->logoutAnswer.onNext(Unit{});
        if (!c.resumeAskedDuringTheSignIn) {
            client->suspend();
            client->resume();
        }
        ASSERT_EQ(stack_->resumes, 0);
        std::vector<Task> connects;
        client->auth()->connect(KorKit::Authentication::basic("bob@example.org", "pa55-w0rd-secret"),
                                [&connects](const Task& task) { connects.push_back(task); });
        ASSERT_EQ(transport.built.size(), 2u);
        transport.connect(1);
        socket(1)->answerControl(0, R"({"action":"connect","kapiId":"kapi-2"})");
        if (c.resumeAskedDuringTheSignIn) client->resume();
        ASSERT_EQ(socket(1)->dictionary(0)["method"], "delete") << "the old deletion goes out again on the new socket";
        socket(1)->reply(1, kortest::loginReply("u-2", "s-2"));
        socket(1)->reply(2, nlohmann::json::array({kortest::credentialRecord("c-2")}));
        if (c.registrationAnswered) {
            stack_->registration.onNext(Unit{});
            ASSERT_EQ(connects.size(), 1u);
            ASSERT_EQ(connects[0].kind(), Task::Case::success);
        }
        if (c.oldDeletionTimesOut)
            socket(1)->fail(0, PipeKit::ApiClientError::timeout());
        else
            socket(1)->reply(0, nlohmann::json::object());
        EXPECT_EQ(stack_->resumes, 0);
        EXPECT_EQ(transport.built.size(), 2u) << "no application-server resume";
        EXPECT_EQ(kor->session().phase, KorKit::SessionLife::Phase::signedIn);
        EXPECT_EQ(kor->session().user->session.sessionID, "s-2");
    }
}

INSTANTIATE_TEST_SUITE_P(
    OldDeletion, VelmoClientHeldResumeNewSignInTest,
    testing::Values(HeldResumeNewSignInCase{"Answered", false, true}, HeldResumeNewSignInCase{"TimedOut", true, true},
                    HeldResumeNewSignInCase{"AnsweredWhileTheRegistrationIsOut", false, false},
                    HeldResumeNewSignInCase{"ResumeAskedDuringTheSignInThenTimedOut", true, false, true},
                    HeldResumeNewSignInCase{"ResumeAskedDuringTheSignInThenAnswered", false, true, true}),
    [](const testing::TestParamInfo<HeldResumeNewSignInCase>& info) { return std::string(info.param.name); });

// A resume the application asks for while the suspension is still out is recorded behind it; a
// logout that succeeds before the suspension's answer leaves that resume nothing to resume.
TEST_F(VelmoClientFailedLogoutTest, AResumeRecordedBehindTheSuspensionDoesNothingAfterASuccessfulLogout) {
    client->suspend();
    client->resume();
    logout();
    const auto deletion = firstRequest(socket(0), "delete");
    ASSERT_LT(deletion, socket(0)->requestCount());
    socket(0)->reply(deletion, nlohmann::json::object());
    stack_->logoutAnswer.onNext(Unit{});
    ASSERT_EQ(tasks.size(), 1u);
    ASSERT_EQ(tasks[0].kind(), Task::Case::success);
    suspendAnswered(0);
    EXPECT_EQ(transport.built.size(), 1u) << "no socket for the deleted session";
    EXPECT_NE(KorKit::States::sharedInstance().currentState(), State::resuming);
    EXPECT_NE(KorKit::States::sharedInstance().currentState(), State::connected);
    ASSERT_FALSE(stack_->calls().empty());
    EXPECT_EQ(stack_->calls().back(), "logout") << "the media side, resumed before the logout, ends logged out";
}

// Every order of a logout begun (L) and answered (A: success or failure, always after L), the
// server's end of the session (E), a suspend (S), a resume (R) and a new sign-in (N), from a
// signed-in, registered session; in each order, plainly or with one step (turning with the order)
// inside the first call to the media stack that the step before it makes (while the media side is
// being told). Then:
// - when the session is ended, the media side's last call is a logout;
// - when it is signed in and the application's last ask was a sign-in, or a resume that no
//   suspend, logout or end overtook (a resume held behind a logout that failed included), the media
//   side's last call is the registration or a resume.
TEST_F(VelmoClientTest, TheMediaSideFollowsTheSessionInEveryOrderAndWindow) {
    using Phase = KorKit::SessionLife::Phase;
    std::string steps = "AELNRS";  // sorted: every permutation in turn
    int runs = 0;
    int orders = 0;
    std::vector<std::string> faults;
    do {
        if (steps.find('A') < steps.find('L')) continue;
        // Each order with one step inside its predecessor's first stack call, or none; which one
        // turns with the order, so every window is met across the orders while a run under the
        // thread sanitizer stays short (the session model test plays orders at random besides).
        const int window = orders++ % static_cast<int>(steps.size()) - 1;
        {
            for (const bool deletionFails : {false, true}) {
                ++runs;
                KorKit::States::sharedInstance().setState(State::new_);
                kor_ = FakeKorClient::make();
                stack_ = std::make_shared<FakeStack>();
                stack_->answersAtOnce = true;
                auto client = configure();
                auto auth = client->auth();
                std::size_t signIns = 0;
                const auto signIn = [&](const std::string& session) {
                    auto user = kitfakes::signedInUser();
                    user.session.sessionID = session;
                    auth->connect(KorKit::Authentication::basic("alice", "pa55word"), {});
                    kor_->signInOf(signIns++).onNext(user);
                };
                signIn("s-1");
                // What the application asked last, and whether a resume was held behind the logout.
                char lastAsk = 'N';
                bool heldResume = false;
                const auto run = [&](char step) {
                    const auto phase = kor_->session().phase;
                    switch (step) {
                        case 'L':
                            lastAsk = 'L';
                            auth->logout({});
                            break;
                        case 'A':
                            if (deletionFails && heldResume && lastAsk == 'L') lastAsk = 'R';
                            if (deletionFails)
                                kor_->logoutAnswer.onError(std::make_exception_ptr(PipeKit::ApiClientError::badStatus(500)));
                            else
                                kor_->logoutAnswer.onNext(Unit{});
                            break;
                        case 'E': kor_->endSessionAsTheServer(); break;
                        case 'S':
                            lastAsk = 'S';
                            heldResume = false;
                            client->suspend();
                            break;
                        case 'R':
                            heldResume = phase == Phase::loggingOut;
                            if (phase == Phase::signedIn) lastAsk = 'R';
                            client->resume();
                            break;
                        case 'N':
                            lastAsk = 'N';
                            heldResume = false;
                            signIn("s-2");
                            break;
                    }
                    // An end of the session overtakes every ask made before it.
                    if (kor_->session().phase == Phase::ended) lastAsk = 'E';
                };
                for (int i = 0; i < static_cast<int>(steps.size()); ++i) {
                    if (i != window) {
                        run(steps[i]);
                        continue;
                    }
                    // The next step runs inside the first stack call this one makes, or after it.
                    auto done = std::make_shared<bool>(false);
                    const char next = steps[i + 1];
                    for (const char* call : {"logout", "resume", "register"})
                        stack_->inside(call, [&run, done, next] {
                            if (!std::exchange(*done, true)) run(next);
                        });
                    run(steps[i]);
                    if (!std::exchange(*done, true)) run(next);
                    ++i;
                }
                const auto life = kor_->session();
                const auto calls = stack_->calls(true);
                const std::string last = calls.empty() ? "none" : calls.back();
                const std::string name = steps + (window < 0 ? "" : ", " + std::string(1, steps[window + 1]) + " inside " + steps[window]) +
                                         (deletionFails ? " (deletion fails)" : " (deletion succeeds)");
                if (life.phase == Phase::ended && last != "logout") faults.push_back(name + ": ended, last call " + last);
                if (life.phase == Phase::signedIn && (lastAsk == 'N' || lastAsk == 'R') && last == "logout")
                    faults.push_back(name + ": signed in as " + life.user->session.sessionID + ", last ask " + lastAsk +
                                     ", media side logged out");
            }
        }
    } while (std::next_permutation(steps.begin(), steps.end()));
    EXPECT_EQ(runs, 360 * 2);
    EXPECT_TRUE(faults.empty()) << faults.size() << " of " << runs << " runs:\n" << testing::PrintToString(faults);
}

}  // namespace velmo_client_test
