#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/rx/Observable.hpp"

namespace testsupport {

// What one subscription received. Thread-safe: results may come on another thread. What it
// received lives in a shared state that the handlers hold: disposing does not wait for a delivery
// already under way on another thread, which may still run after the recorder is gone.
template <class T>
class Recorder {
public:
    explicit Recorder(const platform::rx::Observable<T>& stream) {
        subscription_ = stream.subscribe(
            [state = state_](const T& value) {
                std::lock_guard lock(state->mutex);
                state->values.push_back(value);
            },
            [state = state_](platform::rx::Error error) {
                std::lock_guard lock(state->mutex);
                state->error = std::move(error);
            },
            [state = state_] {
                std::lock_guard lock(state->mutex);
                state->completed = true;
            });
    }
    ~Recorder() { subscription_.dispose(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::vector<T> values() const {
        std::lock_guard lock(state_->mutex);
        return state_->values;
    }
    bool completed() const {
        std::lock_guard lock(state_->mutex);
        return state_->completed;
    }
    platform::rx::Error error() const {
        std::lock_guard lock(state_->mutex);
        return state_->error;
    }
    void dispose() { subscription_.dispose(); }

private:
    struct State {
        std::mutex mutex;
        std::vector<T> values;
        platform::rx::Error error;
        bool completed = false;
    };
    const std::shared_ptr<State> state_ = std::make_shared<State>();
    platform::rx::Disposable subscription_;
};

}  // namespace testsupport
