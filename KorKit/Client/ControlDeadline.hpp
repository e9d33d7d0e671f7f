#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/rx/Disposable.hpp"
#include "platform/rx/Scheduler.hpp"

namespace KorKit {

// The time limit of one control exchange (suspend, resume) or of the wait for a new socket's
// handshake: whichever of its answer and its expiry comes first wins, the other one then counts
// for nothing. Without a scheduler it never expires.
//
// Threads: answer() and arm() may be called from any thread; the expiry action runs once, on the
// scheduler's thread, with no lock held.
class ControlDeadline {
public:
    using Duration = platform::rx::Scheduler::Duration;

    static std::shared_ptr<ControlDeadline> create(platform::rx::SchedulerPtr scheduler, Duration timeout);

    // Starts the clock: `onExpiry` runs when no answer has come within the time-out. Does nothing
    // once the exchange is answered or already armed.
    void arm(std::function<void()> onExpiry);
    // The answer arrived: true when it counts (it came before the expiry, which is then dropped),
    // false when the exchange had already expired.
    bool answer();
    bool isSettled() const;

private:
    // Whether the exchange is settled: shared with the scheduled expiry, which must not hold the
    // deadline (the deadline holds it, to cancel it).
    struct Outcome {
        std::mutex mutex;  // guards `settled`; never held while calling out
        bool settled = false;
        // Marks the exchange settled; true for the first caller only.
        bool settle();
    };

    ControlDeadline(platform::rx::SchedulerPtr scheduler, Duration timeout)
        : scheduler_(std::move(scheduler)), timeout_(timeout), outcome_(std::make_shared<Outcome>()) {}

    const platform::rx::SchedulerPtr scheduler_;
    const Duration timeout_;
    const std::shared_ptr<Outcome> outcome_;

    mutable std::mutex mutex_;  // guards the members below; never held while calling out
    bool armed_ = false;
    platform::rx::Disposable timer_;
};

}  // namespace KorKit
