#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "platform/rx/Observable.hpp"

namespace testsupport {

// What one subscription received. Thread-safe: results may come on another thread.
template <class T>
class Recorder {
public:
    explicit Recorder(const platform::rx::Observable<T>& stream) {
        subscription_ = stream.subscribe(
            [this](const T& value) {
                std::lock_guard lock(mutex_);
                values_.push_back(value);
            },
            [this](platform::rx::Error error) {
                std::lock_guard lock(mutex_);
                error_ = std::move(error);
            },
            [this] {
                std::lock_guard lock(mutex_);
                completed_ = true;
            });
    }
    ~Recorder() { subscription_.dispose(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::vector<T> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    bool completed() const {
        std::lock_guard lock(mutex_);
        return completed_;
    }
    platform::rx::Error error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }
    void dispose() { subscription_.dispose(); }

private:
    mutable std::mutex mutex_;
    std::vector<T> values_;
    platform::rx::Error error_;
    bool completed_ = false;
    platform::rx::Disposable subscription_;
};

}  // namespace testsupport
