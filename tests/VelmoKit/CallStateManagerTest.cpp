/*
 * Tests CallStateManager and the action it builds for a call controller. The state changes at
 * once, while the delegate's report is posted to the main queue and delivered in order. Repeating
 * the current state is dropped, and the two-state form changes only from the expected state. A
 * vanished delegate still leaves the change logged. A parameterized suite feeds every call-record
 * state to the action, once with the manager queued and once connected. It checks one effect from
 * a table: nothing, starting a media leg, asking the service to reject the record, or ending the
 * call as unavailable with a given cause. Every test settles the main queue before reading
 * reports.
 */
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CallFakes.hpp"
#include "VelmoKit/Call/Base/Controller/CallController.hpp"
#include "VelmoKit/Call/Base/Controller/CallStateManager.hpp"
#include "VelmoTestSupport.hpp"

namespace call_state_manager_test {

using callfakes::FakeCallService;
using callfakes::FakeStackCall;
using callfakes::RecordingCallDelegate;
using callfakes::record;
using callfakes::settleMainQueue;
using KorKit::CallState;
using VelmoKit::CallStateCode;
using VelmoKit::CallStateManager;
using VelmoKit::StackCallState;

// Prefixes each message with its function name, so expectations also fix which function logged it.
std::vector<std::string> messages(const velmotest::LogCapture& log, platform::log::Level level) {
    std::vector<std::string> lines;
    for (const auto& r : log.records())
        if (r.level == level) lines.push_back(r.function + ": " + r.message);
    return lines;
}

// trying is given no cause, so the first report must carry the default cause {ok, "OK Response"}.
TEST(CallStateManager, ChangesAtOnceAndReportsLaterOnTheMainQueueInOrder) {
    velmotest::LogCapture log;
    auto delegate = std::make_shared<RecordingCallDelegate>();
    auto manager = CallStateManager::create(delegate);
    std::thread background([&] {
        // This runs off the main thread, so the reports can only reach the delegate after being
        // posted to the main queue.
        manager->updateStateAndNotifyDelegate(StackCallState::trying);
        // Visible at once to whoever asks next, before any report has run.
        EXPECT_EQ(manager->callState(), StackCallState::trying);
        manager->updateStateAndNotifyDelegate(StackCallState::queued, {CallStateCode::ringing, "Ringing"});
        manager->updateStateAndNotifyDelegate(StackCallState::queued);  // already queued: dropped
    });
    // Joining first makes sure all three updates have posted before settleMainQueue queues its
    // empty block behind them.
    background.join();
    settleMainQueue();

    const auto reports = delegate->reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].state, StackCallState::trying);
    EXPECT_EQ(reports[0].cause, (VelmoKit::CallStateCause{CallStateCode::ok, "OK Response"}));
    EXPECT_EQ(reports[1].state, StackCallState::queued);
    EXPECT_EQ(reports[1].cause, (VelmoKit::CallStateCause{CallStateCode::ringing, "Ringing"}));
    EXPECT_TRUE(reports[0].onMain && reports[1].onMain);
    EXPECT_EQ(messages(log, platform::log::Level::info),
              (std::vector<std::string>{
                  "updateStateAndNotifyDelegate(): Call state changed to trying",
                  "updateStateAndNotifyDelegate(): Call state changed to queued with casue "
                  "CallStateCause(causeCode: ringing, causeDescription: \"Ringing\")"}));
}

TEST(CallStateManager, ReportsLaterEvenWhenChangedOnTheMainQueue) {
    auto delegate = std::make_shared<RecordingCallDelegate>();
    auto manager = CallStateManager::create(delegate);
    // A non-zero starting value, so the check below fails if the main-queue block never ran.
    std::size_t reportedDuringTheChange = 99;
    platform::dispatch::mainQueue()->sync([&] {
        manager->updateStateAndNotifyDelegate(StackCallState::connecting);
        // The report posted by the change is queued behind this block still running on the main
        // queue, so none can have arrived yet.
        reportedDuringTheChange = delegate->reports().size();
    });
    settleMainQueue();
    EXPECT_EQ(reportedDuringTheChange, 0u);
    EXPECT_EQ(delegate->states(), std::vector<StackCallState>{StackCallState::connecting});
}

TEST(CallStateManager, ExpectedStateChangesAsOneStep) {
    auto manager = CallStateManager::create({});
    manager->updateStateAndNotifyDelegate(StackCallState::connected);
    // The first call succeeds because the state is connected. The second fails because the state
    // is now hold, and hold stays unchanged.
    EXPECT_TRUE(manager->updateStateAndNotifyDelegate(StackCallState::connected, StackCallState::hold));
    EXPECT_FALSE(manager->updateStateAndNotifyDelegate(StackCallState::connected, StackCallState::hold));
    EXPECT_EQ(manager->callState(), StackCallState::hold);
    // Drains the posted report before the manager is destroyed.
    settleMainQueue();
}

TEST(CallStateManager, WithoutDelegateTheStateStillChangesAndIsLogged) {
    velmotest::LogCapture log;
    auto manager = CallStateManager::create({});
    {
        // The delegate is destroyed when the block ends, so the manager is left with a reference
        // to an object that no longer exists.
        auto gone = std::make_shared<RecordingCallDelegate>();
        manager->setDelegate(gone);
    }
    manager->updateStateAndNotifyDelegate(StackCallState::disconnected);
    settleMainQueue();
    EXPECT_EQ(manager->callState(), StackCallState::disconnected);
    EXPECT_EQ(messages(log, platform::log::Level::info),
              std::vector<std::string>{"updateStateAndNotifyDelegate(): Call state changed to disconnected"});
}

// --- What a call record does to a controller, in each situation.

enum class Effect { nothing, initializeCall, rejectRecord, unavailableTimeout, unavailableServer, unavailableCallee };

// One case of the table: the record state given to the action, the manager state before it, and
// the expected effect.
struct RecordRow {
    std::string name;
    CallState recordState;
    // False means the manager starts in connected.
    bool managerQueued;  // else connected
    Effect effect;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const RecordRow& c, std::ostream* os) { *os << c.name; }

class CallRecordAction : public testing::TestWithParam<RecordRow> {};

TEST_P(CallRecordAction, ActsAsTheTableSays) {
    const auto& row = GetParam();
    velmotest::LogCapture log;
    auto delegate = std::make_shared<RecordingCallDelegate>();
    auto manager = CallStateManager::create(delegate);
    auto service = std::make_shared<FakeCallService>();
    std::vector<std::string> legsMade;
    // The factory records each callee asked of it and returns a fresh FakeStackCall. The record
    // update stream never emits, so only the records the test feeds reach the controller.
    auto controller = VelmoKit::CallController::create(
        VelmoKit::CallType::outgoing, VelmoKit::CallConfig("bob", VelmoKit::MediaDirection::none, VelmoKit::MediaDirection::all),
        manager, service, platform::rx::Observable<KorKit::Call>::never(),
        [&](const std::string& callee) {
            legsMade.push_back(callee);
            return std::make_shared<FakeStackCall>();
        },
        "alice-id");
    // The starting state is set and settled first, and its reports are counted, so the checks
    // below measure only what the record caused.
    const auto before = row.managerQueued ? StackCallState::queued : StackCallState::connected;
    manager->updateStateAndNotifyDelegate(before);
    settleMainQueue();
    const auto reportsBefore = delegate->reports().size();

    // The record's callee "carol" differs from the config's "bob", so initializeCall proves the
    // leg is made for the record's callee.
    manager->action(controller)(record("call-1", row.recordState, "carol"));
    settleMainQueue();
    const auto reports = delegate->reports();
    const auto errors = messages(log, platform::log::Level::error);

    // Set only by the three unavailable effects. The other effects return early from their own
    // case.
    std::optional<VelmoKit::CallStateCause> unavailable;
    switch (row.effect) {
        case Effect::nothing:
            EXPECT_EQ(manager->callState(), before);
            EXPECT_EQ(reports.size(), reportsBefore);
            EXPECT_TRUE(legsMade.empty());
            EXPECT_EQ(service->count(), 0u);
            EXPECT_TRUE(errors.empty());
            return;
        case Effect::initializeCall:
            EXPECT_EQ(legsMade, std::vector<std::string>{"carol"});
            EXPECT_EQ(manager->callState(), StackCallState::trying);
            EXPECT_TRUE(errors.empty());
            return;
        case Effect::rejectRecord:
            ASSERT_EQ(service->count(), 1u);
            EXPECT_EQ(service->request(0).state, CallState::rejected);
            EXPECT_EQ(manager->callState(), StackCallState::queued);  // until the server confirms
            // The expected line embeds the record's raw state, for example "received finished
            // state".
            EXPECT_EQ(errors, std::vector<std::string>{"action(): Expected routed state, received " +
                                                       std::string(KorKit::rawValue(row.recordState)) + " state"});
            return;
        case Effect::unavailableTimeout:
            unavailable = VelmoKit::CallStateCause{CallStateCode::timeout, "Call exceeded max time in the queue"};
            break;
        case Effect::unavailableServer:
            unavailable = VelmoKit::CallStateCause{CallStateCode::servererror, "Call could not be initiated due a server error"};
            break;
        case Effect::unavailableCallee:
            unavailable = VelmoKit::CallStateCause{
                CallStateCode::temporarilyUnavailable,
                "The callee's end system was contacted successfully but the callee is currently unavailable"};
            break;
    }
    EXPECT_EQ(manager->callState(), StackCallState::unavailable);
    ASSERT_EQ(reports.size(), reportsBefore + 1);
    EXPECT_EQ(reports.back().state, StackCallState::unavailable);
    EXPECT_EQ(reports.back().cause, *unavailable);
    EXPECT_EQ(service->count(), 0u);  // nothing to reject
    EXPECT_TRUE(legsMade.empty());
}

// Each table entry yields two rows, one per starting state. For example, timeout gives
// Queued_timeout expecting rejectRecord and Connected_timeout expecting unavailableTimeout. The 13
// entries give 26 rows.
std::vector<RecordRow> recordRows() {
    std::vector<RecordRow> rows;
    const std::vector<std::pair<CallState, std::pair<Effect, Effect>>> table = {
        {CallState::queued, {Effect::nothing, Effect::nothing}},
        {CallState::routed, {Effect::initializeCall, Effect::nothing}},
        {CallState::rejected, {Effect::rejectRecord, Effect::nothing}},
        {CallState::finished, {Effect::rejectRecord, Effect::nothing}},
        {CallState::active, {Effect::rejectRecord, Effect::nothing}},
        {CallState::notallowed, {Effect::rejectRecord, Effect::nothing}},
        {CallState::unavailable, {Effect::rejectRecord, Effect::nothing}},
        {CallState::inactive, {Effect::rejectRecord, Effect::nothing}},
        {CallState::badrequest, {Effect::rejectRecord, Effect::nothing}},
        {CallState::timeout, {Effect::rejectRecord, Effect::unavailableTimeout}},
        // A server error while waiting for the routing ends the call too, instead of leaving it queued.
        {CallState::servererror, {Effect::unavailableServer, Effect::unavailableServer}},
        {CallState::noattended, {Effect::rejectRecord, Effect::unavailableCallee}},
        {CallState::missed, {Effect::rejectRecord, Effect::unavailableCallee}},
    };
    for (const auto& [state, effects] : table) {
        const std::string name(KorKit::rawValue(state));
        rows.push_back(RecordRow{"Queued_" + name, state, true, effects.first});
        rows.push_back(RecordRow{"Connected_" + name, state, false, effects.second});
    }
    return rows;
}

// Each row's name becomes the test's name, so failures read like Queued_routed.
INSTANTIATE_TEST_SUITE_P(EveryRecordState, CallRecordAction, testing::ValuesIn(recordRows()),
                         [](const auto& info) { return info.param.name; });

// servererror while queued both logs the unexpected-state error and ends the call. The delegate
// must see queued, then unavailable, and no rejection is checked here.
TEST(CallRecordAction, ServerErrorWhileQueuedIsLoggedAndEndsTheCall) {
    velmotest::LogCapture log;
    auto delegate = std::make_shared<RecordingCallDelegate>();
    auto manager = CallStateManager::create(delegate);
    auto service = std::make_shared<FakeCallService>();
    // Uses the create overload with no leg factory and no caller argument.
    auto controller = VelmoKit::CallController::create(
        VelmoKit::CallConfig(VelmoKit::MediaDirection::none, VelmoKit::MediaDirection::all), VelmoKit::CallType::outgoing,
        manager, service, platform::rx::Observable<KorKit::Call>::never());
    manager->updateStateAndNotifyDelegate(StackCallState::queued);
    manager->action(controller)(record("call-1", CallState::servererror));
    settleMainQueue();
    EXPECT_EQ(messages(log, platform::log::Level::error),
              std::vector<std::string>{"action(): Expected routed state, received servererror state"});
    EXPECT_EQ(delegate->states(), (std::vector<StackCallState>{StackCallState::queued, StackCallState::unavailable}));
}

// The controller belongs to a throwaway manager, while the action comes from a second manager that
// is then released.
TEST(CallRecordAction, DoesNothingOnceTheManagerIsGone) {
    auto service = std::make_shared<FakeCallService>();
    auto controller = VelmoKit::CallController::create(
        VelmoKit::CallConfig(VelmoKit::MediaDirection::none, VelmoKit::MediaDirection::all), VelmoKit::CallType::outgoing,
        CallStateManager::create({}), service, platform::rx::Observable<KorKit::Call>::never());
    auto manager = CallStateManager::create({});
    manager->updateStateAndNotifyDelegate(StackCallState::queued);
    auto action = manager->action(controller);
    manager.reset();  // the action holds it weakly
    // Drains the queued report so that nothing from the released manager is pending when the
    // action runs.
    settleMainQueue();
    // finished while queued would normally send a reject request (see the table), so zero requests
    // shows the action stopped early.
    action(record("call-1", CallState::finished));
    EXPECT_EQ(service->count(), 0u);
}

}  // namespace call_state_manager_test
