#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

namespace detail {

// One subscription of inOrder(): the slots of the elements still owed, in the source's order.
template <class T, class U>
class InOrderState : public std::enable_shared_from_this<InOrderState<T, U>> {
public:
    explicit InOrderState(platform::rx::Observer<U> observer) : observer_(std::move(observer)) {}

    platform::rx::CompositeDisposable group;

    // A new element of the source: its slot is taken now, so its result waits for those before it.
    std::uint64_t open() {
        std::lock_guard lock(mutex_);
        slots_.push_back(Slot{});
        return base_ + slots_.size() - 1;
    }
    void deliver(std::uint64_t index, const U& value) {
        {
            std::lock_guard lock(mutex_);
            if (auto* slot = at(index)) slot->values.push_back(value);
        }
    }
    // The inner stream of `index` ended: what it delivered may go out once those before it have.
    void close(std::uint64_t index) {
        {
            std::lock_guard lock(mutex_);
            if (auto* slot = at(index)) slot->closed = true;
        }
        drain();
    }
    void sourceCompleted() {
        {
            std::lock_guard lock(mutex_);
            sourceDone_ = true;
        }
        drain();
    }
    void fail(const platform::rx::Error& error) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            ended_ = true;
        }
        group.dispose();
        observer_.onError(error);
    }

private:
    struct Slot {
        std::vector<U> values;
        bool closed = false;
    };

    Slot* at(std::uint64_t index) {
        if (index < base_ || index - base_ >= slots_.size()) return nullptr;
        return &slots_[index - base_];
    }

    // Hands on every closed slot at the head, in order. One thread drains at a time, and never
    // under the lock: a thread that finds a drain under way leaves its slot to that drain, which
    // looks again before it stops.
    void drain() {
        {
            std::lock_guard lock(mutex_);
            if (draining_) {
                more_ = true;
                return;
            }
            draining_ = true;
        }
        for (;;) {
            std::vector<U> ready;
            bool complete = false;
            {
                std::lock_guard lock(mutex_);
                more_ = false;
                while (!slots_.empty() && slots_.front().closed) {
                    for (auto& value : slots_.front().values) ready.push_back(std::move(value));
                    slots_.pop_front();
                    ++base_;
                }
                if (ready.empty()) {
                    if (sourceDone_ && slots_.empty() && !ended_) {
                        ended_ = true;
                        complete = true;
                    }
                    if (!complete && !more_) {
                        draining_ = false;
                        return;
                    }
                }
            }
            for (const auto& value : ready) {
                if (observer_.isDisposed()) break;
                observer_.onNext(value);
            }
            if (complete) {
                observer_.onCompleted();
                {
                    std::lock_guard lock(mutex_);
                    draining_ = false;
                }
                // Lets go of the subscriptions, and with them of the handlers that hold this state.
                group.dispose();
                return;
            }
        }
    }

    const platform::rx::Observer<U> observer_;
    std::mutex mutex_;  // guards the members below
    std::deque<Slot> slots_;
    std::uint64_t base_ = 0;  // the source index of slots_.front()
    bool sourceDone_ = false;
    bool ended_ = false;
    bool draining_ = false;
    bool more_ = false;
};

}  // namespace detail

// Like flatMap, every element's inner stream runs at once, side by side with the others, but
// their results go out in the order of the elements that started them, each element's results
// once its inner stream has completed: a quick answer for a later element waits for the slower
// ones before it. Events the server sent in one order thus
// reach the application in that order whatever their own look-ups take. Completes once the source
// and every inner stream have completed; the first failure ends everything.
//
// Threads: elements go out on the thread that completed the slot at the head of the queue (the
// subscribing thread when every inner stream answers during its subscription); never two at once.
template <class T, class F, class U = typename platform::rx::detail::ObservableTraits<
                                std::decay_t<std::invoke_result_t<const F&, const T&>>>::Element>
platform::rx::Observable<U> inOrder(const platform::rx::Observable<T>& source, F transform) {
    return platform::rx::Observable<U>::create([source, transform](const platform::rx::Observer<U>& observer) {
        auto state = std::make_shared<detail::InOrderState<T, U>>(observer);
        auto outer = source.subscribe(
            [state, transform](const T& value) {
                const auto index = state->open();
                platform::rx::SerialDisposable slot;
                const auto key = state->group.add(slot);
                std::weak_ptr<detail::InOrderState<T, U>> weak = state;
                slot.set(transform(value).subscribe(
                    [weak, index](const U& item) {
                        if (auto s = weak.lock()) s->deliver(index, item);
                    },
                    [weak](platform::rx::Error error) {
                        if (auto s = weak.lock()) s->fail(error);
                    },
                    [weak, index, key] {
                        if (auto s = weak.lock()) {
                            s->group.erase(key);
                            s->close(index);
                        }
                    }));
            },
            [state](platform::rx::Error error) { state->fail(error); }, [state] { state->sourceCompleted(); });
        state->group.add(outer);
        // The state lives while its subscriptions do: the group holds the handlers that hold it.
        return platform::rx::Disposable::create([state] { state->group.dispose(); });
    });
}

// One look-up per reference, all running at once; the answers in the references' order.
template <class F>
platform::rx::Observable<std::vector<std::string>> lookUpInOrder(const std::vector<std::string>& references, F lookUp) {
    return inOrder(platform::rx::Observable<std::string>::from(references), std::move(lookUp)).toArray();
}

}  // namespace VelmoKit
