#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::rx::detail {

// Runs functions one at a time, in the order they arrive: a function arriving while another
// runs (from another thread, or from inside it) is queued and run by the thread already running,
// so no lock is held while it runs and nobody waits. Guards the state of operators fed by several
// sources. The functions must not throw (an exception is logged and dropped).
class Gate {
public:
    template <class F>
    void run(F&& function) {
        std::unique_lock lock(mutex_);
        if (busy_) {
            pending_.emplace_back(std::forward<F>(function));
            return;
        }
        busy_ = true;
        lock.unlock();
        guarded(function);
        drain();
    }

private:
    template <class F>
    static void guarded(F& function) {
        try {
            function();
        } catch (...) {
            reportGateException();
        }
    }
    static void reportGateException();
    void drain();

    std::mutex mutex_;
    bool busy_ = false;
    std::vector<std::function<void()>> pending_;
};

}  // namespace platform::rx::detail
