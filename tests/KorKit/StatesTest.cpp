/*
 * Unit tests for the client state holder, which takes its `States` instance from `KorFixture`. The
 * tests watch the observable state, fill and drain the one-slot pending state, and feed connection
 * events in from fake sockets. Each case sets a state first and then checks what an emit or a
 * pending query leaves behind, so the order of `setState`, `emit` and `currentState` matters.
 * Socket channels are attached with `setSocketEvents`. The last test shows that attaching a newer
 * channel, or none, leaves earlier ones followed until their socket stops.
 */
#include <gtest/gtest.h>

#include <vector>

#include "FakeSocketClient.hpp"
#include "KorKit/Client/States.hpp"
#include "KorTestSupport.hpp"
#include "PipeKit/ApiClientError.hpp"

namespace {

using KorKit::States;
using State = States::State;
using PipeKit::SocketConnectionEvent;

// Fixture that records every state the `States` observable emits; the subscription lives in
// `bag_`, so it lasts for the whole test.
class StatesTest : public kortest::KorFixture {
protected:
    // Subscribes once and appends each emission to `seen_`. The returned vector is a copy taken at
    // subscription time, so the tests read later emissions from `seen_` directly.
    std::vector<State> record() {
        states().state().asObservable().subscribe([this](State s) { seen_.push_back(s); }).disposed(bag_);
        return seen_;
    }
    std::vector<State> seen_;
    platform::rx::DisposeBag bag_;
};

// The first recorded value is `new_`, delivered on subscription with no assignment made. The two
// equal assignments give two emissions, so the stream does not drop repeats.
TEST_F(StatesTest, AFreshInstanceReportsNewAndRepeatsEveryAssignment) {
    record();
    states().setState(State::connected);
    states().setState(State::connected);
    EXPECT_EQ(seen_, (std::vector<State>{State::new_, State::connected, State::connected}));
    EXPECT_EQ(states().currentState(), State::connected);
}

// The slot holds one state. Adding `connected` after `suspend` leaves `suspend` stored, and a
// query consumes the slot.
TEST_F(StatesTest, PendingSlotKeepsOnlySuspendOrResume) {
    states().addPendingState(State::suspend);
    states().addPendingState(State::connected);
    // Asking from a state other than suspend or resume takes nothing.
    EXPECT_EQ(states().nextPendingStateFrom(State::connected), std::nullopt);
    // From `resume` the stored `suspend` comes out once; the second query finds the slot empty.
    EXPECT_EQ(states().nextPendingStateFrom(State::resume), State::suspend);
    EXPECT_EQ(states().nextPendingStateFrom(State::resume), std::nullopt);

    // Adding `resume` after `suspend` replaces it, since only `resume` comes out and then nothing.
    states().addPendingState(State::suspend);
    states().addPendingState(State::resume);
    EXPECT_EQ(states().nextPendingStateFrom(State::suspend), State::resume);
    EXPECT_EQ(states().nextPendingStateFrom(State::suspend), std::nullopt);
}

// A drop or an error moves `connected`, `suspending`, `resuming` and `resume` to `disconnected`,
// while `suspend` stays and logs that it ignored the drop. A `connected` event leaves `connected`
// alone.
TEST_F(StatesTest, DropsAndErrorsSetDisconnectedExceptWhileSuspended) {
    auto socket = kortest::FakeSocketClient::create();
    states().setSocketEvents(socket->socketConnectionEventChannel());

    struct Case {
        State before;
        SocketConnectionEvent event;
        State after;
    };
    // One timeout error event is reused by both a `resuming` case and a `suspend` case.
    const auto error = SocketConnectionEvent::error(std::make_exception_ptr(PipeKit::ApiClientError::timeout()));
    const std::vector<Case> cases = {
        {State::connected, SocketConnectionEvent::disconnected(), State::disconnected},
        {State::suspending, SocketConnectionEvent::disconnected(), State::disconnected},
        {State::resuming, error, State::disconnected},
        {State::resume, SocketConnectionEvent::disconnected(), State::disconnected},
        {State::connected, SocketConnectionEvent::connected(), State::connected},
        {State::suspend, SocketConnectionEvent::disconnected(), State::suspend},
        {State::suspend, error, State::suspend},
    };
    for (const auto& c : cases) {
        // Each case sets its own before-state, so no case depends on the previous case's result.
        states().setState(c.before);
        socket->emit(c.event);
        // The streamed before-state names the failing case in the test output.
        EXPECT_EQ(states().currentState(), c.after) << KorKit::toString(c.before);
    }
    EXPECT_TRUE(logged("Ignore socket disconnect state to preserve suspend session state"));
}

// Attaching `second` and then `nullopt` does not detach `first`: its drop still lands. Only
// `first->stop()` ends following it, and `second` is still followed afterwards.
TEST_F(StatesTest, EarlierSocketsStayFollowedUntilTheyStop) {
    auto first = kortest::FakeSocketClient::create();
    auto second = kortest::FakeSocketClient::create();
    states().setSocketEvents(first->socketConnectionEventChannel());
    states().setSocketEvents(second->socketConnectionEventChannel());
    states().setSocketEvents(std::nullopt);

    states().setState(State::connected);
    first->emit(SocketConnectionEvent::disconnected());
    EXPECT_EQ(states().currentState(), State::disconnected);

    // After stop, `first`'s emit no longer changes the state, so `connected` survives.
    first->stop();
    states().setState(State::connected);
    first->emit(SocketConnectionEvent::disconnected());
    EXPECT_EQ(states().currentState(), State::connected);
    second->emit(SocketConnectionEvent::disconnected());
    EXPECT_EQ(states().currentState(), State::disconnected);
}

}  // namespace
