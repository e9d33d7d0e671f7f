/*
 * Checks how the call entry object builds calls and incoming-call listening from the packages a
 * media stack offers. A fixture wires a fake stack whose package map the test fills, a fake client
 * whose user session the test sets, and a recording delegate, while the fake call and incoming
 * packages record what they are asked. createCall gives null until a signed-in user with a
 * credential exists, a call gets a leg only when a call package is present, and listening attaches
 * only to an incoming package the stack offered. TearDown drains the main queue so reports already
 * posted finish before the fixture's objects go.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CallFakes.hpp"
#include "KitFakes.hpp"
#include "VelmoKit/Call/Base/CallPackage.hpp"
#include "VelmoKit/Call/Base/IncomingCallPackage.hpp"
#include "VelmoKit/Call/Calls.hpp"
#include "VelmoTestSupport.hpp"

namespace calls_test {

using callfakes::FakeStackCall;
using callfakes::RecordingCallDelegate;
using VelmoKit::CallConfig;
using VelmoKit::MediaDirection;
using VelmoKit::PackageType;

// Call package fake: each request records "callee/flags" and the delegate it got, and returns a
// fresh fake leg that it also keeps in leg, so the latest leg can be compared with the
// controller's.
class FakeCallPackage : public VelmoKit::CallPackage {
public:
    std::shared_ptr<VelmoKit::StackCall> call(const std::string& callee, int flags,
                                              std::weak_ptr<VelmoKit::StackCallDelegate> delegate) override {
        asked.push_back(callee + "/" + std::to_string(flags));
        // Kept as a weak pointer, so recording it does not extend the delegate's life, which the
        // use-count check below depends on.
        delegates.push_back(delegate);
        leg = std::make_shared<FakeStackCall>();
        return leg;
    }
    std::vector<std::string> asked;
    std::vector<std::weak_ptr<VelmoKit::StackCallDelegate>> delegates;
    std::shared_ptr<FakeStackCall> leg;
};

// Incoming package fake that stores what it is handed and counts start and stop calls.
class FakeIncomingPackage : public VelmoKit::IncomingCallPackage {
public:
    void setListener(std::weak_ptr<VelmoKit::IncomingCallListener> l) override { listener = std::move(l); }
    void setCallDelegate(std::weak_ptr<VelmoKit::StackCallDelegate> d) override { delegate = std::move(d); }
    void setCallService(std::shared_ptr<KorKit::CallService> s) override { service = std::move(s); }
    void startListening() override { ++starts; }
    void stopListening() override { ++stops; }

    std::weak_ptr<VelmoKit::IncomingCallListener> listener;
    std::weak_ptr<VelmoKit::StackCallDelegate> delegate;
    std::shared_ptr<KorKit::CallService> service;
    int starts = 0;
    int stops = 0;
};

// A media stack that serves the packages the test gives it.
class PackageStack : public kitfakes::FakeStack {
public:
    // Gives null for a type the test has not put in the map, which is how the tests model a stack
    // without that package.
    std::shared_ptr<VelmoKit::Package> package(PackageType type) const override {
        const auto found = packages.find(type);
        return found == packages.end() ? nullptr : found->second;
    }
    std::map<PackageType, std::shared_ptr<VelmoKit::Package>> packages;
};

class Listener : public VelmoKit::IncomingCallListener {
public:
    void incomingCall(std::shared_ptr<VelmoKit::CallController>) override {}
};

class CallsTest : public testing::Test {
protected:
    // Reports posted to the main queue may still hold fixture objects; settling here lets them run
    // before the members are destroyed.
    void TearDown() override { callfakes::settleMainQueue(); }

    std::shared_ptr<kitfakes::FakeKorClient> kor = kitfakes::FakeKorClient::make();
    std::shared_ptr<PackageStack> stack = std::make_shared<PackageStack>();
    // Members initialise in declaration order, so stack and kor already exist when calls is
    // created from them.
    std::shared_ptr<VelmoKit::Calls> calls = VelmoKit::Calls::create(stack, kor);
    std::shared_ptr<RecordingCallDelegate> delegate = std::make_shared<RecordingCallDelegate>();
    const CallConfig config{"bob", MediaDirection::all, MediaDirection::all};
};

// Both with no session and with a signed-in user whose credential was reset, createCall returns
// null.
TEST_F(CallsTest, NoCallWithoutASignedInUserWithCredential) {
    EXPECT_EQ(calls->createCall(config, delegate), nullptr);
    auto user = kitfakes::signedInUser();
    user.credential.reset();
    kor->setUserSession(user);
    EXPECT_EQ(calls->createCall(config, delegate), nullptr);
}

// No call package is in the map, so initializing the call moves it to trying yet leaves stackCall
// null.
TEST_F(CallsTest, WithThisStackARoutedCallGetsNoLeg) {
    kor->setUserSession(kitfakes::signedInUser());
    auto call = calls->createCall(config, delegate);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->callType(), VelmoKit::CallType::outgoing);
    EXPECT_EQ(call->callState(), VelmoKit::StackCallState::unconnected);
    EXPECT_EQ(call->callConfig(), config);
    call->initializeCall("bob", "call-1");
    EXPECT_EQ(call->stackCall(), nullptr);
    EXPECT_EQ(call->callState(), VelmoKit::StackCallState::trying);
}

TEST_F(CallsTest, ACallPackageMakesTheLegWithoutHoldingTheDelegate) {
    auto package = std::make_shared<FakeCallPackage>();
    stack->packages[PackageType::call] = package;
    kor->setUserSession(kitfakes::signedInUser());
    auto call = calls->createCall(config, delegate);
    call->initializeCall("bob", "call-1");
    // Flags are passed as 0, so the package records "bob/0".
    EXPECT_EQ(package->asked, std::vector<std::string>{"bob/0"});
    EXPECT_EQ(package->delegates.at(0).lock(), delegate);
    EXPECT_EQ(call->stackCall(), package->leg);
    // The leg is started once with the call's config, which the fake records as "start " followed
    // by the config's description.
    EXPECT_EQ(package->leg->calls(), std::vector<std::string>{"start " + config.description()});
    callfakes::settleMainQueue();        // a report under way holds it while it runs
    EXPECT_EQ(delegate.use_count(), 1);  // neither the controller nor its leg factory keeps it
}

// Listening without an incoming package stores none; stopping then only writes one info log line.
TEST_F(CallsTest, IncomingCallsNeedAnIncomingPackage) {
    velmotest::LogCapture log;
    auto listener = std::make_shared<Listener>();
    calls->startListeningForIncomingCalls(listener, delegate);
    EXPECT_EQ(calls->incomingCallPackage(), nullptr);
    calls->stopListeningForIncomingCalls();
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, "Stop listening for incoming calls");
    EXPECT_EQ(log.records()[0].level, platform::log::Level::info);

    auto package = std::make_shared<FakeIncomingPackage>();
    stack->packages[PackageType::incomingCall] = package;
    calls->startListeningForIncomingCalls(listener, delegate);
    EXPECT_EQ(calls->incomingCallPackage(), package);
    EXPECT_NE(package->service, nullptr);
    EXPECT_EQ(package->delegate.lock(), delegate);
    EXPECT_EQ(package->listener.lock(), listener);
    // Listening hands over the listener, delegate and service, but the package's startListening is
    // expected not to have been called yet.
    EXPECT_EQ(package->starts, 0);

    // A stack that stops offering it leaves the stored package as it is.
    stack->packages.clear();
    calls->startListeningForIncomingCalls(listener, delegate);
    calls->stopListeningForIncomingCalls();
    EXPECT_EQ(calls->incomingCallPackage(), package);
    // Stopping still reaches the stored package though the stack no longer offers it, so stops is
    // 1.
    EXPECT_EQ(package->stops, 1);
}

}  // namespace calls_test
