/*
 * Tests how NimboStack registers a signed-in user, which packages it exposes, how it refuses
 * logout and resume before registration, and how signalling session outages feed the shared client
 * state beside the application-server client. makeStack hands the stack a factory that records
 * every URL it is asked for and returns a FakeGatewayClient for any URL containing "://", or null
 * otherwise. Tests then drive login and logout answers and session events on those fakes. Fixtures
 * that touch KorKit::States reset the shared singleton in both SetUp and TearDown. KitStateTest
 * adds a real KorClient over fake sockets so both sides write the same state, and some tests swap
 * the fake gateway for a ZimClient-backed NimboClient on its own virtual clock.
 */
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KitFakes.hpp"
#include "KorKit/Client/Model/ControlMessage.hpp"
#include "NimboKit/Client/NimboClient.hpp"
#include "ZimKit/ZimClient.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"
#include "tests/KorKit/FakeSocketClient.hpp"
#include "tests/KorKit/KorTestSupport.hpp"
#include "tests/ZimKit/FakeSocketClient.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Invitation/Model/VelmoInvitationRequest.hpp"
#include "VelmoKit/Invitation/Nimbo/NimboInvitationPackage.hpp"
#include "VelmoKit/Stack/Nimbo/NimboStack.hpp"
#include "VelmoTestSupport.hpp"

namespace nimbo_stack_test {

using kitfakes::FakeGatewayClient;
using PipeKit::ApiClientError;
using platform::Unit;
using VelmoKit::NimboStack;
using VelmoKit::PackageType;

// Returns the ApiClientError inside a recorded rx error, or null when the error is of another
// type, which is why tests assert non-null before reading kind() or text().
const ApiClientError* transportError(const platform::rx::Error& error) { return platform::errorAs<ApiClientError>(error); }

class NimboStackTest : public testing::Test {
protected:
    std::shared_ptr<NimboStack> makeStack() {
        // The URL is recorded before it is checked, so an empty urls_ proves registration failed
        // before the factory ever ran.
        return NimboStack::create([this](const std::string& url) -> std::shared_ptr<NimboKit::GatewayClient> {
            urls_.push_back(url);
            // A string such as "not a url" has no scheme separator, so the factory returns null
            // and stores no fake.
            if (url.find("://") == std::string::npos) return nullptr;
            clients_.push_back(std::make_shared<FakeGatewayClient>());
            return clients_.back();
        });
    }

    // Captures log lines so tests can check both what was logged and that no token or secret ever
    // was.
    velmotest::LogCapture log_;
    std::vector<std::string> urls_;
    // Fakes in creation order: index 0 is always the first registration's client, which the
    // replacement and outage tests rely on.
    std::vector<std::shared_ptr<FakeGatewayClient>> clients_;
};

TEST_F(NimboStackTest, AUserWithoutCredentialFailsAndLeavesTheStackUnregistered) {
    auto stack = makeStack();
    auto user = kitfakes::signedInUser();
    // Clearing the credential is the only change from the default user, so the decode failure can
    // be pinned on it.
    user.credential.reset();
    velmotest::Recorder<Unit> recorder(stack->registerFor(user));
    const auto* error = transportError(recorder.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), ApiClientError::Case::couldNotDecodeJSON);
    EXPECT_EQ(error->text(), "Could not decode Session: nil");
    // No URL was requested, so the failure happens before any gateway client exists.
    EXPECT_TRUE(urls_.empty());
    EXPECT_EQ(stack->package(PackageType::invitation), nullptr);
}

// Parameterised over the gateway key to remove before registering.
class NimboStackMissingKeyTest : public NimboStackTest, public testing::WithParamInterface<std::string> {};

TEST_P(NimboStackMissingKeyTest, AGatewayMapWithoutTheKeyFailsWithoutNamingAValue) {
    auto stack = makeStack();
    // A complete gateway map; each instance erases one key from it.
    std::map<std::string, std::string> gateway{{"username", "alice-gw"}, {"authserver", "wss://gateway.test"}, {"secret", "gateway-secret"}};
    gateway.erase(GetParam());
    velmotest::Recorder<Unit> recorder(stack->registerFor(kitfakes::signedInUser(gateway)));
    const auto* error = transportError(recorder.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), ApiClientError::Case::couldNotDecodeJSON);
    for (const auto& [key, value] : gateway) EXPECT_EQ(error->text().find(value), std::string::npos) << error->text();
    EXPECT_TRUE(urls_.empty());
}

// Only "username" and "authserver" are erased; the "secret" key is not one of the cases.
INSTANTIATE_TEST_SUITE_P(Keys, NimboStackMissingKeyTest, testing::Values("username", "authserver"));

TEST_F(NimboStackTest, AnUnusableAddressFailsWithInvalidUrlAndLogsIt) {
    auto stack = makeStack();
    velmotest::Recorder<Unit> recorder(
        stack->registerFor(kitfakes::signedInUser({{"username", "alice-gw"}, {"authserver", "not a url"}})));
    const auto* error = transportError(recorder.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), ApiClientError::Case::invalidUrl);
    // The error text carries the rejected address itself.
    EXPECT_EQ(error->text(), "not a url");
    bool logged = false;
    // Any captured line containing the message is enough; other lines may come before or after it.
    for (const auto& line : log_.lines()) logged = logged || line.find("Invalid URL: not a url") != std::string::npos;
    EXPECT_TRUE(logged);
    // A null from the factory leaves the stack without a client.
    EXPECT_EQ(stack->nimboClient(), nullptr);
}

TEST_F(NimboStackTest, RegistrationLogsInWithTheGatewayNameAndSessionToken) {
    auto stack = makeStack();
    const auto user = kitfakes::signedInUser();
    velmotest::Recorder<Unit> recorder(stack->registerFor(user));
    // The stack asks for exactly the default user's authserver value, once.
    EXPECT_EQ(urls_, std::vector<std::string>{"wss://gateway.test"});
    ASSERT_EQ(clients_.size(), 1u);
    // Login pairs the gateway username with the session token, not with the user token.
    EXPECT_EQ(clients_[0]->logins, (std::vector<std::pair<std::string, std::string>>{{"alice-gw", "session-token-456"}}));
    // The registration result stays pending until the fake's login answer emits, so the recorder
    // holds a value only after this step.
    clients_[0]->loginAnswer.onNext(Unit{});
    EXPECT_EQ(recorder.values().size(), 1u);

    // The invitation package wraps the very client the factory returned; every other package type
    // listed below is absent.
    const auto package = std::dynamic_pointer_cast<VelmoKit::NimboInvitationPackage>(stack->package(PackageType::invitation));
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(package->client, clients_[0]);
    for (auto type : {PackageType::call, PackageType::callControl, PackageType::incomingCall, PackageType::contact})
        EXPECT_EQ(stack->package(type), nullptr);
    // Every captured line is checked against the user token, the session token and the gateway
    // secret.
    for (const auto& line : log_.lines())
        for (const auto& secret : {user.token, user.session.token, std::string("gateway-secret")})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(NimboStackTest, ARefusedLoginStillLeavesTheClientInPlace) {
    auto stack = makeStack();
    velmotest::Recorder<Unit> recorder(stack->registerFor(kitfakes::signedInUser()));
    // A 400 status fails the registration, yet the stack keeps the client, so the invitation
    // package is still there.
    clients_[0]->loginAnswer.onError(std::make_exception_ptr(ApiClientError::badStatus(400)));
    ASSERT_NE(transportError(recorder.error()), nullptr);
    EXPECT_NE(stack->package(PackageType::invitation), nullptr);
}

TEST_F(NimboStackTest, ASecondRegistrationLogsTheReplacedClientOut) {
    auto stack = makeStack();
    velmotest::Recorder<Unit> first(stack->registerFor(kitfakes::signedInUser()));
    velmotest::Recorder<Unit> second(stack->registerFor(kitfakes::signedInUser()));
    ASSERT_EQ(clients_.size(), 2u);
    // A second registration logs the first client out once and leaves the new one logged in and
    // current.
    EXPECT_EQ(clients_[0]->logouts, 1);
    EXPECT_EQ(clients_[1]->logouts, 0);
    EXPECT_EQ(stack->nimboClient(), clients_[1]);
    // The replaced client is kept until its logout ends.
    std::weak_ptr<FakeGatewayClient> replaced = clients_[0];
    // After this erase, only the stack's own reference keeps the replaced fake alive.
    clients_.erase(clients_.begin());
    EXPECT_FALSE(replaced.expired());
    // The stack holds the replaced client until its logout both emits and completes; only then
    // does the weak pointer expire.
    replaced.lock()->logoutAnswer.onNext(Unit{});
    replaced.lock()->logoutAnswer.onCompleted();
    EXPECT_TRUE(replaced.expired());
}

// With no client registered yet, both calls fail with clientNotReady.
TEST_F(NimboStackTest, LogoutAndResumeBeforeRegistrationFailWithClientNotReady) {
    auto stack = makeStack();
    velmotest::Recorder<Unit> logout(stack->logout());
    velmotest::Recorder<Unit> resume(stack->resume());
    ASSERT_NE(transportError(logout.error()), nullptr);
    EXPECT_EQ(transportError(logout.error())->kind(), ApiClientError::Case::clientNotReady);
    ASSERT_NE(transportError(resume.error()), nullptr);
    EXPECT_EQ(transportError(resume.error())->kind(), ApiClientError::Case::clientNotReady);
}

TEST(VelmoInvitationRequestTest, ReadsIdAndMediaFromTheRecord) {
    // The invitation id and media map come from the ZimKit record, not from the "alice" and "bob"
    // names passed beside it.
    const VelmoKit::VelmoInvitationRequest request{"alice", "bob", ZimKit::InvitationRequest("req-1", "a-gw", "b-gw", {{"video", true}, {"audio", false}})};
    EXPECT_EQ(request.invitationID(), "req-1");
    EXPECT_EQ(request.mediaTypes(), (std::map<std::string, bool>{{"video", true}, {"audio", false}}));
}

}  // namespace nimbo_stack_test

namespace nimbo_stack_test {

// The signalling session of the current media client drops and comes back: the client state
// shows the outage as it shows the application server's, and leaves alone what is not its own.
struct OutageCase {
    std::string name;
    // The state set just before the drop, after registration has finished.
    KorKit::States::State before;
    bool replacedClient;  // the drop is the first registration's, a second one replaced it
    // The state expected once the first client reports its session dropped.
    KorKit::States::State afterDrop;
    // The state expected once that same client reports its session restored.
    KorKit::States::State afterRestore;
};
// Makes gtest print a case by its name rather than by its raw bytes.
[[maybe_unused]] static void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

class NimboStackOutageTest : public NimboStackTest, public testing::WithParamInterface<OutageCase> {
protected:
    // States is a process-wide singleton, so it is reset at both ends to keep one case's state out
    // of the next.
    void SetUp() override { KorKit::States::sharedInstance().resetForTesting(); }
    void TearDown() override { KorKit::States::sharedInstance().resetForTesting(); }
};

TEST_P(NimboStackOutageTest, TheClientStateShowsTheSignallingOutage) {
    using Event = ZimKit::ZimClient::SessionEvent;
    const auto& c = GetParam();
    auto& states = KorKit::States::sharedInstance();
    auto stack = makeStack();
    velmotest::Recorder<Unit> first(stack->registerFor(kitfakes::signedInUser()));
    // The second Recorder is destroyed at the end of this statement; only the replacement it
    // triggers matters here.
    if (c.replacedClient) velmotest::Recorder<Unit> second(stack->registerFor(kitfakes::signedInUser()));
    // Set after registration, so nothing done during registration can overwrite the starting
    // state.
    states.setState(c.before);

    // Events always come from the first client; with replacedClient that client is no longer the
    // stack's current one.
    clients_.front()->sessionEvents.onNext(Event::dropped);
    EXPECT_EQ(states.currentState(), c.afterDrop);
    clients_.front()->sessionEvents.onNext(Event::restored);
    EXPECT_EQ(states.currentState(), c.afterRestore);
}

using S = KorKit::States::State;
// For example, "Connected" goes connected, then disconnected on drop, then resume on restore
// rather than straight back to connected; "ReplacedClient" stays connected throughout because the
// drop belongs to the replaced client.
INSTANTIATE_TEST_SUITE_P(
    States, NimboStackOutageTest,
    testing::Values(OutageCase{"Connected", S::connected, false, S::disconnected, S::resume},
                    OutageCase{"Resumed", S::resume, false, S::disconnected, S::resume},
                    // A suspension owns the state; a disconnection already there is not ended by
                    // the signalling side coming back.
                    OutageCase{"Suspended", S::suspend, false, S::suspend, S::suspend},
                    OutageCase{"AlreadyDisconnected", S::disconnected, false, S::disconnected, S::disconnected},
                    OutageCase{"ReplacedClient", S::connected, true, S::connected, S::connected}),
    [](const testing::TestParamInfo<OutageCase>& info) { return info.param.name; });

}  // namespace nimbo_stack_test

namespace nimbo_stack_test {

// The real application-server client over fake sockets beside the stack: the client state comes
// from both sides as it does in the kit.
class KitStateTest : public NimboStackTest {
protected:
    using State = KorKit::States::State;

    void SetUp() override {
        // Reset before the client is created, so whatever state it sets up lands on a fresh
        // singleton.
        KorKit::States::sharedInstance().resetForTesting();
        korClient_ = KorKit::KorClient::create("https://kor.example.org/app", false, {transport_.maker(), clock_, tasks_, clock_});
    }
    void TearDown() override {
        // The client is released first, and then the shared state is reset, the reverse of SetUp.
        korClient_.reset();
        KorKit::States::sharedInstance().resetForTesting();
    }

    static State state() { return KorKit::States::sharedInstance().currentState(); }

    // The socket of the most recently built transport; a resume can build a new one, so this
    // always gives the current socket.
    std::shared_ptr<kortest::FakeSocketClient> korSocket() const { return transport_.built.back().socket; }

    // The whole application-server sign-in; its socket's first connection is reported.
    void signIn() {
        // The result is ignored; bag_ keeps the subscription alive for as long as the fixture
        // lives.
        korClient_->connect(KorKit::Authentication::basic("ann@example.org", "pa55-w0rd-secret"))
            .subscribe([](const KorKit::User&) {}, [](platform::rx::Error) {})
            .disposed(bag_);
        // Connect the transport the sign-in just built.
        const auto index = transport_.built.size() - 1;
        transport_.connect(index);
        korSocket()->emit(PipeKit::SocketConnectionEvent::connected());
        // Control 0 is answered as a connect carrying kapiId "kapi-1", the id a later resume has
        // to present.
        korSocket()->answerControl(0, R"({"action":"connect","kapiId":"kapi-1"})");
        // With n requests sent so far, n-1 is the login; the credential fetch goes out only after
        // the login reply, so it takes index n.
        const auto first = korSocket()->requestCount();
        korSocket()->reply(first - 1, kortest::loginReply("u-1", "s-1"));
        korSocket()->reply(first, nlohmann::json::array({kortest::credentialRecord("c-1")}));
        ASSERT_EQ(state(), State::connected);
    }
    // Only the current application-server socket drops; the signalling side is left untouched.
    void serverDrops() const { korSocket()->emit(PipeKit::SocketConnectionEvent::disconnected()); }
    // The socket connects again by itself and presents the connection id; the server answers.
    void serverComesBack() const {
        korSocket()->emit(PipeKit::SocketConnectionEvent::connected());
        // The newest control on the reconnected socket must be the resume for "kapi-1" from
        // signIn.
        const auto resume = korSocket()->controlCount() - 1;
        ASSERT_EQ(korSocket()->control(resume).action, KorKit::ControlMessage::resume("kapi-1"));
        korSocket()->answerControl(resume, R"({"action":"resume","kapiId":"kapi-1"})");
    }

    kortest::FakeTransport transport_;
    std::shared_ptr<platform::rx::VirtualTimeScheduler> clock_ = platform::rx::VirtualTimeScheduler::create();
    std::shared_ptr<platform::device::BackgroundTasks> tasks_ = platform::device::BackgroundTasks::create();
    std::shared_ptr<KorKit::KorClient> korClient_;
    platform::rx::DisposeBag bag_;
};

// Both sides drop, then come back one after the other, in each of the four orders: the state is
// connected only once both are back.
struct TwoOutagesCase {
    std::string name;
    // When true, the signalling session drops before the application-server socket does.
    bool signallingDropsFirst;
    // When true, the signalling session is restored before the application server answers its
    // resume.
    bool signallingComesBackFirst;
};
[[maybe_unused]] static void PrintTo(const TwoOutagesCase& c, std::ostream* os) { *os << c.name; }

class KitStateTwoOutagesTest : public KitStateTest, public testing::WithParamInterface<TwoOutagesCase> {};

TEST_P(KitStateTwoOutagesTest, TheStateIsConnectedOnlyOnceBothSidesAreBack) {
    using Event = ZimKit::ZimClient::SessionEvent;
    const auto& c = GetParam();
    // The application server signs in before the stack exists, so the state is already connected
    // when the outages start.
    signIn();
    auto stack = makeStack();
    velmotest::Recorder<Unit> registered(stack->registerFor(kitfakes::signedInUser()));
    // Held by copy, so the lambdas below keep the first client alive.
    const auto signalling = clients_.front();
    const auto signallingDrops = [&] { signalling->sessionEvents.onNext(Event::dropped); };
    const auto signallingComesBack = [&] { signalling->sessionEvents.onNext(Event::restored); };

    if (c.signallingDropsFirst) {
        signallingDrops();
        serverDrops();
    } else {
        serverDrops();
        signallingDrops();
    }
    // Once both sides are down the state is disconnected, whichever dropped first.
    EXPECT_EQ(state(), State::disconnected);
    if (c.signallingComesBackFirst) {
        signallingComesBack();
        EXPECT_EQ(state(), State::disconnected) << "the application-server socket is still down";
        serverComesBack();
    } else {
        serverComesBack();
        EXPECT_EQ(state(), State::disconnected) << "the signalling session is still down";
        signallingComesBack();
    }
    // Connected only after the second side is back, in all four orders.
    EXPECT_EQ(state(), State::connected);
}

INSTANTIATE_TEST_SUITE_P(Orders, KitStateTwoOutagesTest,
                         testing::Values(TwoOutagesCase{"SignallingDropsFirstAndComesBackFirst", true, true},
                                         TwoOutagesCase{"SignallingDropsFirstServerComesBackFirst", true, false},
                                         TwoOutagesCase{"ServerDropsFirstSignallingComesBackFirst", false, true},
                                         TwoOutagesCase{"ServerDropsFirstAndComesBackFirst", false, false}),
                         [](const testing::TestParamInfo<TwoOutagesCase>& info) { return info.param.name; });

// With only the signalling side out the application server is still there: a suspension goes out
// and is answered, and the resume brings the state back.
TEST_F(KitStateTest, ASuspensionAskedForWhileOnlyTheSignallingSideIsOutStillWorks) {
    signIn();
    auto stack = makeStack();
    velmotest::Recorder<Unit> registered(stack->registerFor(kitfakes::signedInUser()));
    // Only the signalling side drops; the application-server socket stays connected.
    clients_.front()->sessionEvents.onNext(ZimKit::ZimClient::SessionEvent::dropped);
    ASSERT_EQ(state(), State::disconnected);

    // The suspend control will take the index equal to the current control count.
    const auto controls = korSocket()->controlCount();
    korClient_->suspend();
    // The client shows suspending until the answer arrives, then suspend, even with the signalling
    // side out.
    EXPECT_EQ(state(), State::suspending);
    ASSERT_EQ(korSocket()->controlCount(), controls + 1);
    EXPECT_EQ(korSocket()->control(controls).action, KorKit::ControlMessage::suspend());
    korSocket()->answerControl(controls, R"({"action":"suspend"})");
    EXPECT_EQ(state(), State::suspend);

    korClient_->resume();
    // Resume builds a new transport; connecting it makes control 0 on the new socket the resume to
    // answer.
    transport_.connect(transport_.built.size() - 1);
    korSocket()->answerControl(0, R"({"action":"resume","kapiId":"kapi-1"})");
    // The application server is back, but the signalling outage still holds the state at
    // disconnected.
    EXPECT_EQ(state(), State::disconnected) << "the signalling side is still out";
    clients_.front()->sessionEvents.onNext(ZimKit::ZimClient::SessionEvent::restored);
    EXPECT_EQ(state(), State::connected);
}

// The signalling login again fails once on a connection that came back, with a failure another
// attempt may change; the attempt after the delay is answered: the state comes back.
TEST_F(KitStateTest, AFailedSignallingLoginAgainIsTriedAgainUntilTheStateIsConnected) {
    signIn();
    // A separate clock, so signalling retries and timeouts move independently of the application
    // server's clock.
    const auto zimClock = platform::rx::VirtualTimeScheduler::create();
    std::shared_ptr<zimtest::FakeSocketClient> signalling;
    // A real ZimClient over a fake socket; the captured pointer receives the socket the client
    // builds.
    auto stack = NimboStack::create([&](const std::string& url) -> std::shared_ptr<NimboKit::GatewayClient> {
        auto zim = ZimKit::ZimClient::create(
            url,
            [&](const std::string&, const std::shared_ptr<PipeKit::SocketEventHandler>& handler) {
                signalling = std::make_shared<zimtest::FakeSocketClient>(handler);
                return std::static_pointer_cast<PipeKit::SocketClient>(signalling);
            },
            zimClock);
        // No conference here: no media socket either.
        return NimboKit::NimboClient::create(zim, NimboKit::NimboClient::SocketMaker{});
    });
    velmotest::Recorder<Unit> registered(stack->registerFor(kitfakes::signedInUser()));
    ASSERT_NE(signalling, nullptr);
    // The login reply used for every signalling login answered in this test.
    const zimtest::Json session{{"token", "signalling-session"}, {"username", "alice-gw"}, {"id", "peer-1"}};
    signalling->emit(PipeKit::SocketConnectionEvent::connected());
    // Answers the pending login, which completes the registration.
    signalling->replyToLast(session);
    ASSERT_EQ(registered.values().size(), 1u);

    signalling->emit(PipeKit::SocketConnectionEvent::disconnected());
    EXPECT_EQ(state(), State::disconnected);
    // On reconnecting, the client logs in again by itself; answering that login with error 503
    // keeps the state disconnected.
    signalling->emit(PipeKit::SocketConnectionEvent::connected());
    const auto failed = signalling->lastRequestID();
    signalling->reply(failed, {{"requestID", failed}, {"error", 503}});
    EXPECT_EQ(state(), State::disconnected);

    // Advancing by the first retry delay must send a new request, and it must be a login.
    zimClock->advanceBy(ZimKit::ZimClient::loginRetryFirstDelay);
    ASSERT_NE(signalling->lastRequestID(), failed) << "no second attempt";
    EXPECT_EQ(signalling->lastRequest()["request"], "login");
    signalling->replyToLast(session);
    EXPECT_EQ(state(), State::connected);
}

// The resume at foreground fails on the signalling side (its connection does not open in time),
// before or after the application server answers its own, or a resume of a session that was never
// suspended fails (whose old connection went with the socket the resume replaced). The state does
// not say connected while the signalling side is out; the signalling client logs in by itself
// once its connection opens, and the state comes back.
struct ResumeOrderCase {
    std::string name;
    // When true, the signalling connection timeout fires before the application server answers its
    // resume.
    bool signallingFailsFirst;
    // False means neither side was suspended before the resume.
    bool suspended = true;
};
[[maybe_unused]] static void PrintTo(const ResumeOrderCase& c, std::ostream* os) { *os << c.name; }

class KitStateFailedResumeTest : public KitStateTest, public testing::WithParamInterface<ResumeOrderCase> {};

TEST_P(KitStateFailedResumeTest, ASignallingResumeThatFailsIsTriedAgainAndTheStateWaitsForIt) {
    signIn();
    const auto zimClock = platform::rx::VirtualTimeScheduler::create();
    // A vector, because the stack's resume builds a second socket; back() is always the current
    // one.
    std::vector<std::shared_ptr<zimtest::FakeSocketClient>> signalling;
    auto stack = NimboStack::create([&](const std::string& url) -> std::shared_ptr<NimboKit::GatewayClient> {
        auto zim = ZimKit::ZimClient::create(
            url,
            [&](const std::string&, const std::shared_ptr<PipeKit::SocketEventHandler>& handler) {
                signalling.push_back(std::make_shared<zimtest::FakeSocketClient>(handler));
                return std::static_pointer_cast<PipeKit::SocketClient>(signalling.back());
            },
            zimClock);
        return NimboKit::NimboClient::create(zim, NimboKit::NimboClient::SocketMaker{});
    });
    velmotest::Recorder<Unit> registered(stack->registerFor(kitfakes::signedInUser()));
    ASSERT_EQ(signalling.size(), 1u);
    const zimtest::Json session{{"token", "signalling-session"}, {"username", "alice-gw"}, {"id", "peer-1"}};
    signalling.back()->emit(PipeKit::SocketConnectionEvent::connected());
    signalling.back()->replyToLast(session);
    ASSERT_EQ(registered.values().size(), 1u);

    const bool suspended = GetParam().suspended;
    if (suspended) {
        // To the background: both sides suspend; the signalling side logs out.
        const auto controls = korSocket()->controlCount();
        korClient_->suspend();
        korSocket()->answerControl(controls, R"({"action":"suspend"})");
        ASSERT_EQ(state(), State::suspend);
        velmotest::Recorder<Unit> loggedOut(stack->logout());
        // An empty object answers the signalling logout so that it completes.
        signalling.back()->replyToLast(zimtest::Json::object());
        ASSERT_EQ(loggedOut.values().size(), 1u);
    }

    // Back to the foreground.
    korClient_->resume();
    // The stack's resume builds a fresh signalling socket, as the size check below confirms.
    velmotest::Recorder<Unit> resumed(stack->resume());
    ASSERT_EQ(signalling.size(), 2u);
    const auto applicationServerAnswers = [&] {
        transport_.connect(transport_.built.size() - 1);
        korSocket()->answerControl(0, R"({"action":"resume","kapiId":"kapi-1"})");
    };
    // Without a suspension the application server has nothing to resume and stays connected, until
    // the signalling connection timeout fails the stack's resume.
    if (!suspended) {
        EXPECT_EQ(state(), State::connected) << "nothing to resume on the application server";
        zimClock->advanceBy(ZimKit::ZimClient::connectionTimeout);
        ASSERT_TRUE(resumed.error());
    } else if (GetParam().signallingFailsFirst) {
        // The signalling resume times out before the application server answers its own.
        zimClock->advanceBy(ZimKit::ZimClient::connectionTimeout);
        ASSERT_TRUE(resumed.error());
        applicationServerAnswers();
    } else {
        // The application server answers first; the state reads connected until the signalling
        // timeout fires.
        applicationServerAnswers();
        EXPECT_EQ(state(), State::connected);
        zimClock->advanceBy(ZimKit::ZimClient::connectionTimeout);
        ASSERT_TRUE(resumed.error());
    }
    // In every case, the failed signalling resume leaves the state at disconnected.
    EXPECT_EQ(state(), State::disconnected) << "the signalling side is out";

    const auto socket = signalling.back();
    const auto requests = socket->requests().size();
    // Opening the socket later makes the client send exactly one request, a login, without being
    // asked.
    socket->emit(PipeKit::SocketConnectionEvent::connected());
    ASSERT_EQ(socket->requests().size(), requests + 1);
    EXPECT_EQ(socket->lastRequest()["request"], "login");
    socket->replyToLast(session);
    // Answering that login brings the state back to connected.
    EXPECT_EQ(state(), State::connected);
}

// "ALiveSessionsResume" skips the suspension, so its signallingFailsFirst value is never read.
INSTANTIATE_TEST_SUITE_P(Orders, KitStateFailedResumeTest,
                         testing::Values(ResumeOrderCase{"TheSignallingSideFailsFirst", true},
                                         ResumeOrderCase{"TheApplicationServerAnswersFirst", false},
                                         ResumeOrderCase{"ALiveSessionsResume", true, false}),
                         [](const testing::TestParamInfo<ResumeOrderCase>& info) { return info.param.name; });

}  // namespace nimbo_stack_test
