/*
 * Provides test helpers for the rx tests. makeError wraps a GenericError as an rx::Error. Recorder
 * turns each event it receives into a line and keeps the next values, all under one mutex, and
 * notifies a condition variable so that tests can block until enough events or a terminal event
 * arrive. eventually polls any condition until it holds or a deadline passes.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/Error.hpp"
#include "platform/rx/Rx.hpp"

namespace rxtest {

namespace rx = platform::rx;
using namespace std::chrono_literals;

inline rx::Error makeError(const std::string& text) {
    // The tests expect describe on this error to give back the text alone, as in "error(boom)".
    return std::make_exception_ptr(platform::GenericError("rxtest", 1, text));
}

// Records what a subscription receives as readable lines ("next(1)", "error(boom)",
// "completed") and lets a test wait for them without sleeping.
template <class T>
class Recorder : public std::enable_shared_from_this<Recorder<T>> {
public:
    // Recorders must be owned by a shared_ptr, because observer() calls shared_from_this.
    static std::shared_ptr<Recorder> create() { return std::make_shared<Recorder>(); }

    rx::Observer<T> observer() {
        // Each callback holds a strong reference, so the recorder lives as long as any copy of the
        // observer does.
        auto self = this->shared_from_this();
        return rx::Observer<T>::make([self](const T& value) { self->add("next(" + testing::PrintToString(value) + ")", &value); },
                                     [self](rx::Error error) { self->add("error(" + platform::describe(error) + ")"); },
                                     [self] { self->add("completed"); });
    }

    // The returned disposable ends the subscription; the recorder keeps what it has recorded.
    rx::Disposable subscribeTo(const rx::Observable<T>& stream) { return stream.subscribe(observer()); }

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        // Returns a copy, so callers compare it without holding the lock.
        return events_;
    }
    std::vector<T> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

    // Waits (at most `deadline`) until `n` events have arrived; returns at once when they have.
    bool waitForCount(std::size_t n, std::chrono::milliseconds deadline = 10s) const {
        std::unique_lock lock(mutex_);
        // The predicate is rechecked on each notify, and wait_for returns false if the deadline
        // passes first.
        return changed_.wait_for(lock, deadline, [&] { return events_.size() >= n; });
    }
    bool waitForTerminal(std::chrono::milliseconds deadline = 10s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] {
            // rfind with position 0 is a prefix test: the last line counts as terminal when it is
            // "completed" or starts with "error(".
            return !events_.empty() && (events_.back() == "completed" || events_.back().rfind("error(", 0) == 0);
        });
    }

private:
    // Only next events pass a value, so values_ holds just the elements while events_ holds every
    // line.
    void add(std::string line, const T* value = nullptr) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(line));
            if (value) values_.push_back(*value);
        }
        // Notifying after the lock is released lets woken waiters take the mutex at once.
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<T> values_;
};

using Lines = std::vector<std::string>;

// Waits for `condition` with a generous deadline, polling briefly; returns as soon as it holds.
template <class F>
bool eventually(F condition, std::chrono::milliseconds deadline = 10s) {
    // The steady clock keeps the deadline unaffected by wall-clock changes.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Yielding instead of sleeping lets the loop return as soon as the condition holds.
        std::this_thread::yield();
    }
    return true;
}

}  // namespace rxtest
