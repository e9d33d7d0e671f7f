#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "PipeKit/SocketConnectionEvent.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Subjects.hpp"

namespace KorKit {

// The process-wide state of the application-server client, shared by every KorClient, with the
// one suspend or resume request that waits while the opposite transition is under way.
//
// Threads: every call is safe from any thread. The state stream delivers each assignment on the
// assigning thread; the waiting request is kept on a serial queue of its own and the followed
// sockets' handles under a lock, never held while calling out.
class States {
public:
    enum class State { new_, connected, disconnected, resume, resuming, suspend, suspending };

    static States& sharedInstance();

    // The value holder: current value first to a new subscriber, then every assignment (also of
    // the value already held), delivered on the assigning thread.
    platform::rx::BehaviorRelay<State> state() const;
    State currentState() const { return state().value(); }
    void setState(State state) const { this->state().accept(state); }

    // Follows the connection events of a newly built socket: a drop or an error sets
    // disconnected, except while suspended. Earlier sockets' streams stay followed until they
    // complete (at their stop()). Nothing given changes nothing.
    void setSocketEvents(const std::optional<platform::rx::Observable<PipeKit::SocketConnectionEvent>>& events);

    // Records suspend or resume as the waiting request, replacing what was there; anything else
    // is ignored.
    void addPendingState(State state);
    // For suspend or resume: takes the waiting request out and returns it. Otherwise nothing.
    std::optional<State> nextPendingStateFrom(State state);
    // Drops the waiting request: a new sign-in or a lost connection ends any suspension or
    // resume that was under way, so nothing is left for a later one to wait behind.
    void clearPendingState();

    // Test support: back to the state of a fresh process (new, nothing waiting, no socket
    // followed). Subscribers of the old state stream keep the old stream.
    void resetForTesting();

private:
    States();

    mutable std::mutex mutex_;  // guards the handles below, never held while calling out
    platform::rx::BehaviorRelay<State> state_;
    std::shared_ptr<platform::rx::DisposeBag> bag_;

    platform::dispatch::QueuePtr stateQueue_;  // "Kor state": guards pendingState_
    std::optional<State> pendingState_;
};

const char* toString(States::State state);
// The case name, for reflective descriptions.
inline std::string caseName(States::State state) { return toString(state); }
inline std::string_view qualifiedTypeName(States::State) { return "KorKit.States.State"; }

}  // namespace KorKit
