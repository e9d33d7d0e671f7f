#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KitFakes.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Client/Auth.hpp"
#include "VelmoTestSupport.hpp"
#include "platform/rx/Trace.hpp"
#include "tests/support/LowerLayerDebug.hpp"

namespace auth_test {

using kitfakes::FakeKorClient;
using kitfakes::FakeStack;
using PipeKit::ApiClientError;
using platform::Unit;
using State = KorKit::States::State;
using Task = VelmoKit::VelmoTask<Unit, VelmoKit::VelmoClientError>;
using VelmoKit::Auth;
using VelmoKit::VelmoClientError;

// --- Adaptation

struct AdaptCase {
    std::string name;
    std::exception_ptr error;
    VelmoClientError expected;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] static void PrintTo(const AdaptCase& c, std::ostream* os) { *os << c.name; }

class AuthAdaptTest : public testing::TestWithParam<AdaptCase> {};

TEST_P(AuthAdaptTest, AdaptsTheFailure) {
    const auto adapted = Auth::adapt(GetParam().error);
    EXPECT_EQ(adapted.kind(), GetParam().expected.kind());
    EXPECT_EQ(adapted.description(), GetParam().expected.description());
}

INSTANTIATE_TEST_SUITE_P(
    Auth, AuthAdaptTest,
    testing::Values(
        AdaptCase{"Unauthorized", std::make_exception_ptr(ApiClientError::badStatus(401)), VelmoClientError::wrongCredential()},
        AdaptCase{"Forbidden", std::make_exception_ptr(ApiClientError::badStatus(403)), VelmoClientError::wrongCredential()},
        // Any other status is the server's fault, not the user's: it is named.
        AdaptCase{"ServerError", std::make_exception_ptr(ApiClientError::badStatus(500)),
                  VelmoClientError::internalError("Response with error code: 500")},
        AdaptCase{"NotFound", std::make_exception_ptr(ApiClientError::badStatus(404)),
                  VelmoClientError::internalError("Response with error code: 404")},
        AdaptCase{"BadRequest", std::make_exception_ptr(ApiClientError::badStatus(400)),
                  VelmoClientError::internalError("Response with error code: 400")},
        AdaptCase{"Timeout", std::make_exception_ptr(ApiClientError::timeout()),
                  VelmoClientError::internalError("Request ended due to timeout")},
        AdaptCase{"InvalidUrl", std::make_exception_ptr(ApiClientError::invalidUrl("::")),
                  VelmoClientError::internalError("Error procesing socket request <-> response")},
        AdaptCase{"ClientNotReady", std::make_exception_ptr(ApiClientError::clientNotReady()),
                  VelmoClientError::internalError("Error procesing socket request <-> response")},
        AdaptCase{"CouldNotDecodeJSON", std::make_exception_ptr(ApiClientError::couldNotDecodeJSON("x")),
                  VelmoClientError::internalError("Error procesing socket request <-> response")},
        AdaptCase{"OwnErrorUnchanged", std::make_exception_ptr(VelmoClientError::forbidden()), VelmoClientError::forbidden()}),
    [](const testing::TestParamInfo<AdaptCase>& info) { return info.param.name; });

TEST(AuthAdaptOther, AnotherErrorIsAnInternalErrorWithItsText) {
    const auto adapted = Auth::adapt(std::make_exception_ptr(std::runtime_error("disk on fire")));
    EXPECT_EQ(adapted.kind(), VelmoClientError::Case::internalError);
    EXPECT_NE(adapted.internalDescription().find("disk on fire"), std::string::npos);
}

// --- Sign-in and logout over fakes

class RecordingDelegate : public VelmoKit::ClientStateDelegate {
public:
    void clientStateChanged(State state) override {
        std::lock_guard lock(mutex_);
        states_.push_back(state);
    }
    std::vector<State> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<State> states_;
};

class AuthTest : public testing::Test {
protected:
    testsupport::LowerLayerDebugOn debugLines_;
    void SetUp() override {
        KorKit::States::sharedInstance().setState(State::new_);
        previousWriter_ = platform::rx::setTraceWriter([this](const std::string& line) {
            std::lock_guard lock(tracesMutex_);
            traces_.push_back(line);
        });
    }
    void TearDown() override {
        platform::rx::setTraceWriter(previousWriter_);
        auth_.reset();
        // No trace or log line shows the user's secrets or the password.
        const auto user = kitfakes::signedInUser();
        std::vector<std::string> lines = log_.lines();
        {
            std::lock_guard lock(tracesMutex_);
            lines.insert(lines.end(), traces_.begin(), traces_.end());
        }
        for (const auto& line : lines)
            for (const auto& secret : {user.token, user.session.token, user.session.sessionID, std::string("gateway-secret"),
                                       std::string("pa55word")})
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
        KorKit::States::sharedInstance().setState(State::new_);
    }

    std::shared_ptr<Auth> makeAuth(std::weak_ptr<VelmoKit::ClientStateDelegate> delegate = {}) {
        sides_ = VelmoKit::SessionSides::create(kor_, stack_);
        auth_ = Auth::create(kor_, sides_, std::move(delegate));
        return auth_;
    }
    Auth::Completion recordInto(std::vector<Task>& tasks) {
        return [&tasks](const Task& task) { tasks.push_back(task); };
    }

    velmotest::LogCapture log_;
    std::shared_ptr<FakeKorClient> kor_ = FakeKorClient::make();
    std::shared_ptr<FakeStack> stack_ = std::make_shared<FakeStack>();
    std::shared_ptr<VelmoKit::SessionSides> sides_;
    std::shared_ptr<Auth> auth_;
    const KorKit::Authentication password_ = KorKit::Authentication::basic("alice", "pa55word");
    platform::rx::TraceWriter previousWriter_;
    std::mutex tracesMutex_;
    std::vector<std::string> traces_;
};

TEST_F(AuthTest, ConnectForwardsTheStateSignsInThenRegistersAndAnswersOnce) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto auth = makeAuth(delegate);
    std::vector<Task> tasks;
    auth->connect(password_, recordInto(tasks));
    EXPECT_EQ(delegate->states(), std::vector<State>{State::new_});
    EXPECT_TRUE(stack_->registeredUsers().empty());

    kor_->signIn.onNext(kitfakes::signedInUser());
    KorKit::States::sharedInstance().setState(State::connected);
    EXPECT_EQ(stack_->registeredUsers(), std::vector<std::string>{"alice"});
    EXPECT_TRUE(tasks.empty());

    stack_->registration.onNext(Unit{});
    stack_->registration.onCompleted();
    kor_->signIn.onCompleted();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].kind(), Task::Case::success);
    EXPECT_EQ(delegate->states(), (std::vector<State>{State::new_, State::connected}));
    ASSERT_TRUE(auth->user());
    EXPECT_EQ(auth->user()->username, "alice");
}

TEST_F(AuthTest, ASecondConnectKeepsOneStateForwarding) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto auth = makeAuth(delegate);
    std::vector<Task> tasks;
    auth->connect(password_, recordInto(tasks));
    auth->connect(password_, recordInto(tasks));
    KorKit::States::sharedInstance().setState(State::connected);
    EXPECT_EQ(delegate->states(), (std::vector<State>{State::new_, State::connected}));
}

struct RefusalCase {
    std::string name;
    int status;
    VelmoClientError expected;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] static void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class AuthRefusalTest : public AuthTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(AuthRefusalTest, ARefusedSignInRegistersNothingAndAnswersOnce) {
    auto auth = makeAuth();
    std::vector<Task> tasks;
    auth->connect(password_, recordInto(tasks));
    kor_->signIn.onError(std::make_exception_ptr(ApiClientError::badStatus(GetParam().status)));
    ASSERT_EQ(tasks.size(), 1u);
    ASSERT_TRUE(tasks[0].error());
    EXPECT_EQ(tasks[0].error()->description(), GetParam().expected.description());
    EXPECT_TRUE(stack_->registeredUsers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Auth, AuthRefusalTest,
    testing::Values(RefusalCase{"Unauthorized", 401, VelmoClientError::wrongCredential()},
                    RefusalCase{"Forbidden", 403, VelmoClientError::wrongCredential()},
                    RefusalCase{"ServerError", 500, VelmoClientError::internalError("Response with error code: 500")}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(AuthTest, AFailedRegistrationUndoesTheSignIn) {
    auto auth = makeAuth();
    std::vector<Task> tasks;
    auth->connect(password_, recordInto(tasks));
    kor_->signIn.onNext(kitfakes::signedInUser());
    ASSERT_TRUE(auth->user());

    stack_->registration.onError(std::make_exception_ptr(ApiClientError::badStatus(401)));
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].error()->kind(), VelmoClientError::Case::wrongCredential);
    // The application-server session was ended (which stops its renewal) and is forgotten.
    EXPECT_EQ(kor_->logouts, 1);
    EXPECT_FALSE(kor_->userSession());
    EXPECT_FALSE(auth->user());

    // A later logout answers at once, and a later sign-in works as on a fresh client.
    std::vector<Task> logouts;
    auth->logout(recordInto(logouts));
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].kind(), Task::Case::error);
}

// The user of sign-in `n`: each sign-in makes a session of its own.
KorKit::User userOfSignIn(int n) {
    auto user = kitfakes::signedInUser();
    user.session.sessionID = "session-" + std::to_string(n);
    user.session.token = "session-token-" + std::to_string(n);
    return user;
}

// An older sign-in whose registration fails once a newer one has begun: whatever it undoes must
// be its own. While the newer sign-in is under way the older session is still the client's: it is
// ended (it was reported as failed); once the newer one finished, nothing of it is left to undo.
enum class NewerSignIn { finished, underWay };
[[maybe_unused]] static void PrintTo(NewerSignIn newer, std::ostream* os) {
    *os << (newer == NewerSignIn::finished ? "finished" : "underWay");
}

class AuthOlderFailureTest : public AuthTest, public testing::WithParamInterface<NewerSignIn> {};

TEST_P(AuthOlderFailureTest, AnOlderSignInsFailureLeavesTheNewerSessionAlone) {
    auto auth = makeAuth();
    std::vector<Task> first;
    std::vector<Task> second;
    auth->connect(password_, recordInto(first));
    kor_->signInOf(0).onNext(userOfSignIn(1));
    // The first registration is held; the second sign-in begins.
    auth->connect(password_, recordInto(second));
    if (GetParam() == NewerSignIn::finished) {
        kor_->signInOf(1).onNext(userOfSignIn(2));
        stack_->registrationOf(1).onNext(Unit{});
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(second[0].kind(), Task::Case::success);
    }

    // With the real stack the second registration logs the first media client out, which ends
    // the first login without an answer.
    stack_->registrationOf(0).onError(std::make_exception_ptr(ApiClientError::clientNotReady()));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].kind(), Task::Case::error);
    const int undone = GetParam() == NewerSignIn::underWay ? 1 : 0;
    EXPECT_EQ(kor_->logouts, undone);

    if (GetParam() == NewerSignIn::underWay) {
        kor_->signInOf(1).onNext(userOfSignIn(2));
        stack_->registrationOf(1).onNext(Unit{});
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(second[0].kind(), Task::Case::success);
    }
    ASSERT_TRUE(kor_->userSession());
    EXPECT_EQ(kor_->userSession()->session.sessionID, "session-2");
    EXPECT_EQ(kor_->logouts, undone);
}

INSTANTIATE_TEST_SUITE_P(Auth, AuthOlderFailureTest, testing::Values(NewerSignIn::finished, NewerSignIn::underWay),
                         [](const testing::TestParamInfo<NewerSignIn>& info) {
                             return std::string(info.param == NewerSignIn::finished ? "NewerFinished" : "NewerUnderWay");
                         });

// A logout that begins while a sign-in is under way: the sign-in never reports success, and
// nothing it made outlives the logout.
struct OvertakeCase {
    std::string name;
    bool duringRegistration;     // else while the application server is still signing in
    bool registrationSucceeds;   // how the registration answers afterwards (when it runs)
    int korLogouts;              // the application's, plus one when the sign-in had to end its own
    bool registers;
    bool sessionKept;            // the ended session stays the last user (Auth::user())
};
[[maybe_unused]] static void PrintTo(const OvertakeCase& c, std::ostream* os) { *os << c.name; }

class AuthOvertakenTest : public AuthTest, public testing::WithParamInterface<OvertakeCase> {};

TEST_P(AuthOvertakenTest, ASignInOvertakenByALogoutFailsAndLeavesNothingRegistered) {
    const auto& c = GetParam();
    kor_->setUserSession(userOfSignIn(0));  // an earlier session, still signed in
    auto auth = makeAuth();
    std::vector<Task> signIn;
    std::vector<Task> logout;
    auth->connect(password_, recordInto(signIn));
    if (c.duringRegistration) kor_->signInOf(0).onNext(userOfSignIn(1));

    auth->logout(recordInto(logout));
    kor_->logoutAnswer.onNext(Unit{});
    stack_->logoutAnswer.onNext(Unit{});
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(logout[0].kind(), Task::Case::success);

    if (!c.duringRegistration) kor_->signInOf(0).onNext(userOfSignIn(1));
    if (!stack_->registeredUsers().empty()) {
        if (c.registrationSucceeds)
            stack_->registrationOf(0).onNext(Unit{});
        else
            stack_->registrationOf(0).onError(std::make_exception_ptr(ApiClientError::timeout()));
    }

    ASSERT_EQ(signIn.size(), 1u);
    EXPECT_EQ(signIn[0].kind(), Task::Case::error);
    EXPECT_EQ(kor_->logouts, c.korLogouts);
    EXPECT_EQ(stack_->registeredUsers().size(), c.registers ? 1u : 0u);
    // The stack was logged out after the registration began, or never registered.
    EXPECT_EQ(stack_->logouts, 1);
    if (c.sessionKept) {
        ASSERT_TRUE(auth->user());
    } else {
        EXPECT_FALSE(kor_->userSession());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Auth, AuthOvertakenTest,
    testing::Values(OvertakeCase{"DuringRegistrationThenRegistered", true, true, 1, true, true},
                    OvertakeCase{"DuringRegistrationThenRegistrationFailed", true, false, 1, true, true},
                    // The logout ended the earlier session; the new one is ended by the sign-in.
                    OvertakeCase{"DuringApplicationServerSignIn", false, true, 2, false, false}),
    [](const testing::TestParamInfo<OvertakeCase>& info) { return info.param.name; });

// A logout belongs to the sign-in it was made for: one built while the first session is signed in
// (before the second sign-in, or while it is under way) and subscribed only once the second
// sign-in has gone through deletes the first session and succeeds, and touches nothing of the
// second: it is still signed in, the media side's last call is still its registration, and both
// sides agree.
TEST_F(AuthTest, ALogoutMadeForAnOlderSignInTouchesNothingOfTheNewer) {
    for (const bool builtDuringTheSecond : {false, true}) {
        SCOPED_TRACE(builtDuringTheSecond ? "built during the second sign-in" : "built before the second sign-in");
        kor_ = FakeKorClient::make();
        stack_ = std::make_shared<FakeStack>();
        auto auth = makeAuth();
        std::vector<Task> signIns;
        auth->connect(password_, recordInto(signIns));
        kor_->signInOf(0).onNext(userOfSignIn(1));
        stack_->registrationOf(0).onNext(Unit{});
        std::optional<platform::rx::Observable<Unit>> madeForTheFirst;
        if (!builtDuringTheSecond) madeForTheFirst = auth->reactive().logout();
        auth->connect(password_, recordInto(signIns));
        if (builtDuringTheSecond) madeForTheFirst = auth->reactive().logout();
        kor_->signInOf(1).onNext(userOfSignIn(2));
        stack_->registrationOf(1).onNext(Unit{});
        ASSERT_EQ(signIns.size(), 2u);
        const int stackLogoutsBefore = stack_->logouts;

        velmotest::Recorder<Unit> logout(*madeForTheFirst);
        kor_->logoutAnswer.onNext(Unit{});
        stack_->logoutAnswer.onNext(Unit{});
        EXPECT_EQ(logout.values().size(), 1u);
        EXPECT_FALSE(logout.error());
        const auto life = kor_->session();
        EXPECT_EQ(life.phase, KorKit::SessionLife::Phase::signedIn);
        EXPECT_EQ(life.user->session.sessionID, "session-2");
        const auto calls = stack_->calls(true);
        EXPECT_EQ(calls.back(), "register") << testing::PrintToString(calls);
        for (const auto& task : signIns) EXPECT_EQ(task.kind(), Task::Case::success);
        const bool applicationServerIn = life.phase == KorKit::SessionLife::Phase::signedIn;
        const bool mediaIn = stack_->logouts == stackLogoutsBefore;
        EXPECT_EQ(applicationServerIn, mediaIn) << "the two sides disagree";
    }
}

TEST_F(AuthTest, AnUnusableServerUrlAnswersInsideTheCall) {
    auto auth = makeAuth();
    kor_->signIn.onError(std::make_exception_ptr(ApiClientError::invalidUrl("::")));
    std::vector<Task> tasks;
    auth->connect(password_, recordInto(tasks));
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].error()->description(),
              VelmoClientError::internalError("Error procesing socket request <-> response").description());
}

TEST_F(AuthTest, LogoutAnswersOnceAfterBothSides) {
    kor_->setUserSession(kitfakes::signedInUser());
    auto auth = makeAuth();
    std::vector<Task> tasks;
    auth->logout(recordInto(tasks));
    EXPECT_EQ(kor_->logouts, 1);
    EXPECT_EQ(stack_->logouts, 1);
    kor_->logoutAnswer.onNext(Unit{});
    EXPECT_TRUE(tasks.empty());
    stack_->logoutAnswer.onNext(Unit{});
    kor_->logoutAnswer.onCompleted();
    stack_->logoutAnswer.onCompleted();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].kind(), Task::Case::success);
}

TEST_F(AuthTest, LogoutFailsWithTheFirstFailure) {
    kor_->setUserSession(kitfakes::signedInUser());
    auto auth = makeAuth();
    std::vector<Task> tasks;
    auth->logout(recordInto(tasks));
    stack_->logoutAnswer.onError(std::make_exception_ptr(ApiClientError::timeout()));
    kor_->logoutAnswer.onNext(Unit{});
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].error()->description(), VelmoClientError::internalError("Request ended due to timeout").description());
}

// A logout made when nobody is signed in fails as the application server's does, whenever it is
// subscribed, and touches nothing on either side: built before the sign-in and subscribed once the
// user is signed in, it neither logs the media side out nor stops the session.
TEST_F(AuthTest, ALogoutMadeWhenNobodyIsSignedInTouchesNothingWheneverSubscribed) {
    auto auth = makeAuth();
    const auto early = auth->reactive().logout();
    std::vector<Task> signedIn;
    auth->connect(password_, recordInto(signedIn));
    kor_->signIn.onNext(kitfakes::signedInUser());
    stack_->registration.onNext(Unit{});
    ASSERT_EQ(signedIn.size(), 1u);
    ASSERT_EQ(signedIn[0].kind(), Task::Case::success);

    platform::rx::Error error;
    early.subscribe({}, [&](platform::rx::Error e) { error = e; });
    const auto* failure = platform::errorAs<VelmoClientError>(error);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->description(), Auth::adapt(std::make_exception_ptr(ApiClientError::clientNotReady())).description());
    EXPECT_EQ(stack_->logouts, 0) << "the media side stays logged in";
    EXPECT_EQ(kor_->logouts, 0);
    EXPECT_EQ(kor_->session().phase, KorKit::SessionLife::Phase::signedIn);
    EXPECT_EQ(stack_->calls(), std::vector<std::string>{});
}

// A sign-in that a logout of its own session overtook during its registration is signed out at
// once: when that logout's deletion then fails, the client does not hold the session it told the
// application had failed.
TEST_F(AuthTest, ASignInOvertakenByItsOwnLogoutStaysSignedOutWhenThatLogoutFails) {
    auto auth = makeAuth();
    std::vector<Task> signedIn;
    std::vector<Task> loggedOut;
    auth->connect(password_, recordInto(signedIn));
    kor_->signIn.onNext(kitfakes::signedInUser());
    auth->logout(recordInto(loggedOut));
    ASSERT_EQ(kor_->session().phase, KorKit::SessionLife::Phase::loggingOut);
    stack_->registration.onNext(Unit{});
    ASSERT_EQ(signedIn.size(), 1u);
    EXPECT_EQ(signedIn[0].kind(), Task::Case::error);
    kor_->logoutAnswer.onError(std::make_exception_ptr(ApiClientError::badStatus(500)));
    EXPECT_NE(kor_->session().phase, KorKit::SessionLife::Phase::signedIn);
    EXPECT_FALSE(kor_->session().live());
    const auto calls = stack_->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "logout");
}

TEST_F(AuthTest, NoCompletionOnceAuthIsGone) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto auth = makeAuth(delegate);
    std::vector<Task> tasks;
    auth->connect(password_, recordInto(tasks));
    auth.reset();
    auth_.reset();
    kor_->signIn.onNext(kitfakes::signedInUser());
    KorKit::States::sharedInstance().setState(State::connected);
    EXPECT_TRUE(tasks.empty());
    EXPECT_TRUE(stack_->registeredUsers().empty());
    EXPECT_EQ(delegate->states(), std::vector<State>{State::new_});
}

TEST_F(AuthTest, TheStreamFormDoesNotForwardStates) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto auth = makeAuth(delegate);
    velmotest::Recorder<Unit> recorder(auth->reactive().connect(password_));
    kor_->signIn.onNext(kitfakes::signedInUser());
    stack_->registration.onNext(Unit{});
    EXPECT_EQ(recorder.values().size(), 1u);
    EXPECT_TRUE(delegate->states().empty());
}

}  // namespace auth_test
