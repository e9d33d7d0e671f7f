/*
 * Logs an exception a gated function threw, and drains a Gate's queue in batches until it is
 * empty, then marks the gate free.
 */
#include "platform/rx/detail/Gate.hpp"

#include "platform/core/Error.hpp"
#include "platform/log/Log.hpp"

namespace platform::rx::detail {

void Gate::reportGateException() {
    const auto what = describe(std::current_exception());
    log::platformLogger().error([&] { return "Stream operator threw: " + what; });
}

void Gate::drain() {
    std::vector<std::function<void()>> batch;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) {
                busy_ = false;
                return;
            }
            // Takes the whole queue at once; functions queued while this batch runs wait for the
            // next round, which keeps arrival order.
            batch.swap(pending_);
        }
        for (auto& function : batch) guarded(function);
        batch.clear();
    }
}

}  // namespace platform::rx::detail
