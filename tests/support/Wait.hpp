#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// Waiting helpers of the integration suites: wait for what is expected with a generous deadline,
// but return the moment it is there.
namespace testsupport {

using namespace std::chrono_literals;

// The deadline of a wait that should end in milliseconds: long enough for a loaded CI machine.
inline constexpr std::chrono::milliseconds kDeadline = 15s;

// Collects values handed over by callbacks on other threads. waitFor() takes the first value not
// taken yet that matches, so waits may name events in any order without losing the ones skipped.
template <class T>
class Inbox {
public:
    // Notifies under the lock: a waiter that has what it waited for may destroy the inbox the
    // moment it runs again, which must not be while this thread is still notifying.
    void push(T value) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
        taken_.push_back(false);
        changed_.notify_all();
    }

    std::optional<T> waitFor(const std::function<bool(const T&)>& matches,
                             std::chrono::milliseconds deadline = kDeadline) {
        std::unique_lock lock(mutex_);
        std::optional<T> found;
        changed_.wait_for(lock, deadline, [&] {
            for (std::size_t i = 0; i < items_.size(); ++i) {
                if (!taken_[i] && matches(items_[i])) {
                    taken_[i] = true;
                    found = items_[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::optional<T> waitForNext(std::chrono::milliseconds deadline = kDeadline) {
        return waitFor([](const T&) { return true; }, deadline);
    }

    // Every value received so far, taken or not, in arrival order.
    std::vector<T> all() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

    std::size_t count(const std::function<bool(const T&)>& matches) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& item : items_) n += matches(item) ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
    std::vector<bool> taken_;
};

// Holds whoever passes it (a client's callback, and with it the queue the callback runs on) until
// the test opens it: a moment too short to hit on purpose stays open meanwhile. Each pass is
// announced in `passing`. Opens by itself after `limit`, so that a failed test never leaves a
// thread held; keep it in a shared_ptr that the callback holds too.
class Gate {
public:
    explicit Gate(std::chrono::milliseconds limit = 2 * kDeadline) : limit_(limit) {}

    void pass() {
        passing.push(true);
        std::unique_lock lock(mutex_);
        opened_.wait_for(lock, limit_, [this] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

    Inbox<bool> passing;

private:
    const std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Polls `condition` until it holds or the deadline passes; for state that no callback announces.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = kDeadline);

}  // namespace testsupport
