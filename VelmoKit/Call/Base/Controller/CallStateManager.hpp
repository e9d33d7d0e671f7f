#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "KorKit/Call/Model/Call.hpp"
#include "VelmoKit/Call/Base/CallStateCause.hpp"
#include "VelmoKit/Call/Base/StackCallDelegate.hpp"
#include "VelmoKit/Call/Base/StackCallState.hpp"
#include "platform/dispatch/Dispatch.hpp"

namespace VelmoKit {

class CallController;

// Keeps the state of one call controller and reports each change to the application's call
// delegate (held weakly). Kit-internal; one per controller, owned by it.
//
// A change takes effect at once, so the next operation on the call, on any thread, already sees
// it and a second connect or hold is refused; its log line and its delegate call follow on the
// main queue, always later (also when the change was made there), one at a time and in the order
// the changes were made. A change to the state the call already has is dropped silently.
// Threads: every member is safe from any thread; the delegate is called on the main queue only,
// never under the manager's lock.
class CallStateManager : public std::enable_shared_from_this<CallStateManager> {
public:
    // What a call record does to the controller it is applied to.
    using Action = std::function<void(const KorKit::Call& record)>;

    static std::shared_ptr<CallStateManager> create(std::weak_ptr<StackCallDelegate> delegate,
                                                    platform::dispatch::QueuePtr mainQueue = platform::dispatch::mainQueue());

    StackCallState callState() const;
    std::shared_ptr<StackCallDelegate> delegate() const;
    void setDelegate(std::weak_ptr<StackCallDelegate> delegate);

    // Changes the state; the delegate receives the cause (ok, "OK Response").
    void updateStateAndNotifyDelegate(StackCallState state);
    void updateStateAndNotifyDelegate(StackCallState state, const CallStateCause& stateCause);
    // Changes the state only while it is `expected`, as one step; false (and nothing changes)
    // otherwise. Lets an operation check its state and claim the next one without a race.
    bool updateStateAndNotifyDelegate(StackCallState expected, StackCallState state);

    // The reaction of `controller`'s call to one of its call records. It holds this manager
    // weakly (and does nothing once it is gone) and the controller strongly.
    Action action(std::shared_ptr<CallController> controller);

private:
    struct Change {
        StackCallState state;
        std::optional<CallStateCause> cause;  // none: the plain change
    };

    CallStateManager(std::weak_ptr<StackCallDelegate> delegate, platform::dispatch::QueuePtr mainQueue)
        : delegate_(std::move(delegate)), mainQueue_(std::move(mainQueue)) {}

    bool change(std::optional<StackCallState> expected, StackCallState state, std::optional<CallStateCause> cause);
    // On the main queue: reports the oldest change not yet reported.
    void reportNext();

    mutable std::mutex mutex_;  // guards the members below; never held while calling out
    StackCallState callState_ = StackCallState::unconnected;
    std::weak_ptr<StackCallDelegate> delegate_;
    std::deque<Change> unreported_;

    const platform::dispatch::QueuePtr mainQueue_;
};

}  // namespace VelmoKit
