/*
 * A test scheduler whose clock moves only while advanceBy, advanceTo or start runs due work.
 * Scheduled actions sit in a heap ordered by Later, each stamped with a sequence number in
 * scheduling order. next pops under the lock, drops disposed items and moves the clock to the
 * popped item's due time. The action then runs outside the lock, so it can schedule more work. The
 * running_ flag rejects advancing from inside a running action.
 */
#include "platform/rx/VirtualTimeScheduler.hpp"

#include <algorithm>
#include <stdexcept>

namespace platform::rx {

VirtualTimeScheduler::VirtualTimeScheduler(TimePoint start) : clock_(start) {}

VirtualTimeScheduler::~VirtualTimeScheduler() {
    std::vector<Item> pending;
    {
        std::lock_guard lock(mutex_);
        pending.swap(heap_);
    }
    // Disposal happens after the lock is released, so captures whose destruction calls back into
    // the scheduler do not deadlock.
    for (auto& item : pending) item.action->dispose();
}

std::shared_ptr<VirtualTimeScheduler> VirtualTimeScheduler::create(TimePoint start) {
    return std::make_shared<VirtualTimeScheduler>(start);
}

VirtualTimeScheduler::TimePoint VirtualTimeScheduler::now() const {
    std::lock_guard lock(mutex_);
    return clock_;
}

Disposable VirtualTimeScheduler::schedule(Action action) { return scheduleAfter(Duration::zero(), std::move(action)); }

Disposable VirtualTimeScheduler::scheduleAfter(Duration delay, Action action) {
    auto item = std::make_shared<detail::ScheduledAction>(std::move(action));
    std::lock_guard lock(mutex_);
    // A negative delay is clamped, so nothing is due before now. For example, with the clock at 10
    // s, a delay of -3 s is due at 10 s.
    heap_.push_back({clock_ + std::max(delay, Duration::zero()), sequence_++, item});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    return item;
}

std::shared_ptr<detail::ScheduledAction> VirtualTimeScheduler::next(TimePoint limit, bool bounded) {
    std::lock_guard lock(mutex_);
    while (!heap_.empty()) {
        // start passes bounded=false and so drains everything, however far ahead it is due.
        if (bounded && heap_.front().due > limit) return nullptr;
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        Item item = std::move(heap_.back());
        heap_.pop_back();
        if (item.action->isDisposed()) continue;
        // max keeps the clock from ever moving backwards.
        clock_ = std::max(clock_, item.due);
        return item.action;
    }
    return nullptr;
}

void VirtualTimeScheduler::enterRun() {
    std::lock_guard lock(mutex_);
    // Advancing from inside an action would run later work before the current one finished.
    if (running_) throw std::logic_error("VirtualTimeScheduler: advancing the clock from inside a scheduled action");
    running_ = true;
}

void VirtualTimeScheduler::advanceBy(Duration delta) { advanceTo(now() + delta); }

void VirtualTimeScheduler::advanceTo(TimePoint target) {
    enterRun();
    while (auto action = next(target, true)) action->run();
    std::lock_guard lock(mutex_);
    // The clock ends at the target even when no work was due. For example, advanceBy(5 s) from 0
    // with nothing scheduled leaves the clock at 5 s.
    clock_ = std::max(clock_, target);
    running_ = false;
}

void VirtualTimeScheduler::start(std::size_t maxActions) {
    enterRun();
    std::size_t count = 0;
    while (auto action = next(TimePoint{}, false)) {
        // Periodic work never drains. Clearing running_ before the throw lets the scheduler be
        // advanced again afterwards.
        if (++count > maxActions) {
            std::lock_guard lock(mutex_);
            running_ = false;
            throw std::logic_error("VirtualTimeScheduler: work still scheduled after the action limit (periodic work?)");
        }
        action->run();
    }
    std::lock_guard lock(mutex_);
    running_ = false;
}

std::size_t VirtualTimeScheduler::pendingCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(heap_.begin(), heap_.end(), [](const Item& item) { return !item.action->isDisposed(); }));
}

}  // namespace platform::rx
