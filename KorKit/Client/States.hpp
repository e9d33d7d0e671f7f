#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "PipeKit/SocketConnectionEvent.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Subjects.hpp"

namespace KorKit {

// The process-wide state of the application-server client, shared by every KorClient, with the
// one suspend or resume request that waits while the opposite transition is under way. The state
// also stands for the media stack's signalling connection: each connection's outage is kept on
// its own, and a disconnection made by outages ends only once every connection is back.
//
// Threads: every call is safe from any thread. The state stream delivers each assignment on the
// assigning thread; the waiting request is kept on a serial queue of its own, the followed
// sockets' handles and the outages under a lock, never held while calling out.
class States {
public:
    enum class State { new_, connected, disconnected, resume, resuming, suspend, suspending };
    // The connections whose outages the state shows.
    enum class Link { applicationServer, signalling };

    static States& sharedInstance();

    // The value holder: current value first to a new subscriber, then every assignment (also of
    // the value already held), delivered on the assigning thread.
    platform::rx::BehaviorRelay<State> state() const;
    State currentState() const { return state().value(); }
    // Any state set here, a disconnection included, is no longer one that outages made.
    void setState(State state) const;

    // Records that `link` is out; with `disconnect`, the state becomes disconnected for it.
    void linkLost(Link link, bool disconnect) const;
    // Records that `link` is back. When outages alone made the state disconnected and none is
    // left, the state becomes resume (which the client turns into connected); returns whether
    // it did.
    bool linkRestored(Link link) const;
    // Records `link` as back without touching the state: a new connection or client whose own
    // success sets the state.
    void forgetLinkOutage(Link link) const;
    // The application server answered a resume: its own outage is over. The state becomes resume
    // (which the client turns into connected); while another connection is still out, it becomes
    // a disconnection that outages made instead, which ends once that connection is back. A
    // suspension asked for during the resume goes through resume either way, so that it goes out.
    void resumeAnswered() const;
    // Whether the state is disconnected by the outage of `link` alone: the other connections are
    // up.
    bool disconnectedOnlyBy(Link link) const;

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

    mutable std::mutex mutex_;  // guards the handles and outages below, never held while calling out
    platform::rx::BehaviorRelay<State> state_;
    std::shared_ptr<platform::rx::DisposeBag> bag_;
    // The connections that are out.
    mutable std::set<Link> outages_;
    // Whether the latest state set is a disconnection that outages made.
    mutable bool disconnectedByOutage_ = false;

    platform::dispatch::QueuePtr stateQueue_;  // "Kor state": guards pendingState_
    std::optional<State> pendingState_;
};

const char* toString(States::State state);
// The case name, for reflective descriptions.
inline std::string caseName(States::State state) { return toString(state); }
inline std::string_view qualifiedTypeName(States::State) { return "KorKit.States.State"; }

}  // namespace KorKit
