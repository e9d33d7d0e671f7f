#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/rx/Scheduler.hpp"

namespace platform::rx {

// A scheduler whose clock moves only when told, for tests: intervals, timers, delayed
// subscriptions and time-outs run deterministically on the thread that advances the clock.
// Actions due at the same time run in the order they were scheduled. Work scheduled with
// schedule() is due "now" and runs at the next advance (advanceBy(0) runs it).
class VirtualTimeScheduler final : public Scheduler {
public:
    explicit VirtualTimeScheduler(TimePoint start = TimePoint{});
    // Cancels what is still scheduled, releasing what it holds.
    ~VirtualTimeScheduler() override;
    VirtualTimeScheduler(const VirtualTimeScheduler&) = delete;
    VirtualTimeScheduler& operator=(const VirtualTimeScheduler&) = delete;
    static std::shared_ptr<VirtualTimeScheduler> create(TimePoint start = TimePoint{});

    TimePoint now() const override;
    Disposable schedule(Action action) override;
    Disposable scheduleAfter(Duration delay, Action action) override;

    // Runs every action due up to now() + delta (including those they schedule within that
    // window), moving the clock to each action's time, and leaves the clock at the target.
    void advanceBy(Duration delta);
    void advanceTo(TimePoint target);

    // Runs everything scheduled until nothing is left. Periodic work never runs out: after
    // `maxActions` actions it throws std::logic_error rather than spin forever.
    void start(std::size_t maxActions = 100000);

    // Actions scheduled and not yet run or cancelled.
    std::size_t pendingCount() const;

private:
    struct Item {
        TimePoint due;
        std::uint64_t sequence;
        std::shared_ptr<detail::ScheduledAction> action;
    };
    struct Later {
        bool operator()(const Item& a, const Item& b) const {
            return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
        }
    };

    // Pops the next live action due no later than `limit`, moving the clock to it.
    std::shared_ptr<detail::ScheduledAction> next(TimePoint limit, bool bounded);
    void enterRun();

    mutable std::mutex mutex_;
    TimePoint clock_;
    std::uint64_t sequence_ = 0;
    std::vector<Item> heap_;
    bool running_ = false;
};

}  // namespace platform::rx
