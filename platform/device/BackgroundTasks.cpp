/*
 * Keeps a mutex-guarded record of named background tasks. begin() hands out an increasing
 * identifier and appends a record, end() marks it ended and prunes old ended records, and the
 * readers copy the records out under the same lock. Records stay in the order begun, so the oldest
 * ended ones are at the front.
 */
#include "platform/device/BackgroundTasks.hpp"

#include <algorithm>

#include "platform/log/Log.hpp"

namespace platform::device {

std::shared_ptr<BackgroundTasks> BackgroundTasks::create() { return std::shared_ptr<BackgroundTasks>(new BackgroundTasks()); }

std::shared_ptr<BackgroundTasks> BackgroundTasks::shared() {
    static const std::shared_ptr<BackgroundTasks> instance = create();
    return instance;
}

BackgroundTaskIdentifier BackgroundTasks::begin(std::string name) {
    BackgroundTaskIdentifier identifier;
    {
        std::lock_guard lock(mutex_);
        // next_ starts at 1 and only grows, so 0, the invalid identifier, is never handed out.
        identifier = next_++;
        records_.push_back({identifier, std::move(name), false});
    }
    // Logged after the lock is let go, so logging never holds up other callers.
    log::platformLogger().debug([identifier] { return "Background task " + std::to_string(identifier) + " begun"; });
    return identifier;
}

void BackgroundTasks::end(BackgroundTaskIdentifier identifier) {
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(records_.begin(), records_.end(),
                                     [&](const BackgroundTaskRecord& r) { return r.identifier == identifier; });
        if (it != records_.end() && !it->ended) {
            it->ended = true;
            ended = true;
            // Forget the oldest ended tasks beyond what is kept.
            const auto endedCount = std::count_if(records_.begin(), records_.end(), [](const auto& r) { return r.ended; });
            // With 64 kept, a 65th ended task gives a surplus of 1: the loop erases the first
            // ended record from the front and skips running ones, which are never dropped.
            auto surplus = endedCount - static_cast<std::ptrdiff_t>(kEndedKept);
            for (auto r = records_.begin(); surplus > 0 && r != records_.end();) {
                if (r->ended) {
                    r = records_.erase(r);
                    --surplus;
                } else {
                    ++r;
                }
            }
        }
    }
    log::platformLogger().debug([identifier, ended] {
        return "Background task " + std::to_string(identifier) + (ended ? " ended" : " not running: end ignored");
    });
}

std::vector<BackgroundTaskRecord> BackgroundTasks::tasks() const {
    std::lock_guard lock(mutex_);
    return {records_.begin(), records_.end()};
}

std::vector<BackgroundTaskRecord> BackgroundTasks::runningTasks() const {
    std::lock_guard lock(mutex_);
    std::vector<BackgroundTaskRecord> out;
    for (const auto& r : records_)
        if (!r.ended) out.push_back(r);
    return out;
}

}  // namespace platform::device
