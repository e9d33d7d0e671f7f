#include "KorKit/Client/ControlDeadline.hpp"

namespace KorKit {

std::shared_ptr<ControlDeadline> ControlDeadline::create(platform::rx::SchedulerPtr scheduler, Duration timeout) {
    return std::shared_ptr<ControlDeadline>(new ControlDeadline(std::move(scheduler), timeout));
}

void ControlDeadline::arm(std::function<void()> onExpiry) {
    if (!scheduler_) return;
    {
        std::lock_guard lock(mutex_);
        if (settled_ || armed_) return;
        armed_ = true;
    }
    // The scheduled action holds the deadline until it runs or the answer cancels it.
    auto self = shared_from_this();
    auto timer = scheduler_->scheduleAfter(timeout_, [self, onExpiry = std::move(onExpiry)] {
        if (self->settle() && onExpiry) onExpiry();
    });
    bool answered = false;
    {
        std::lock_guard lock(mutex_);
        answered = settled_;
        if (!answered) timer_ = timer;
    }
    if (answered) timer.dispose();
}

bool ControlDeadline::answer() {
    if (!settle()) return false;
    platform::rx::Disposable timer;
    {
        std::lock_guard lock(mutex_);
        timer = std::exchange(timer_, platform::rx::Disposable());
    }
    timer.dispose();
    return true;
}

bool ControlDeadline::isSettled() const {
    std::lock_guard lock(mutex_);
    return settled_;
}

bool ControlDeadline::settle() {
    std::lock_guard lock(mutex_);
    return !std::exchange(settled_, true);
}

}  // namespace KorKit
