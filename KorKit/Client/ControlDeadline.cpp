#include "KorKit/Client/ControlDeadline.hpp"

namespace KorKit {

std::shared_ptr<ControlDeadline> ControlDeadline::create(platform::rx::SchedulerPtr scheduler, Duration timeout) {
    return std::shared_ptr<ControlDeadline>(new ControlDeadline(std::move(scheduler), timeout));
}

bool ControlDeadline::Outcome::settle() {
    std::lock_guard lock(mutex);
    return !std::exchange(settled, true);
}

void ControlDeadline::arm(std::function<void()> onExpiry) {
    if (!scheduler_) return;
    {
        std::lock_guard lock(mutex_);
        if (armed_) return;
        armed_ = true;
    }
    if (isSettled()) return;
    // The expiry runs even when nobody holds the deadline any more: it still ends the exchange.
    auto timer = scheduler_->scheduleAfter(timeout_, [outcome = outcome_, onExpiry = std::move(onExpiry)] {
        if (outcome->settle() && onExpiry) onExpiry();
    });
    {
        std::lock_guard lock(mutex_);
        timer_ = timer;
    }
    // Answered meanwhile: the expiry is dropped (its action would find the exchange settled).
    if (isSettled()) timer.dispose();
}

bool ControlDeadline::answer() {
    if (!outcome_->settle()) return false;
    platform::rx::Disposable timer;
    {
        std::lock_guard lock(mutex_);
        timer = std::exchange(timer_, platform::rx::Disposable());
    }
    timer.dispose();
    return true;
}

bool ControlDeadline::isSettled() const {
    std::lock_guard lock(outcome_->mutex);
    return outcome_->settled;
}

}  // namespace KorKit
