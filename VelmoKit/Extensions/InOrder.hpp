#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

#include "platform/rx/Observable.hpp"

namespace VelmoKit {

// Like flatMap, but the results leave in the order of the elements they came from, never in the
// order their work finishes: every element's stream is subscribed at once (the lookups run side
// by side), and what a later element's stream delivers is held back until every earlier one has
// completed. The end of `source` (completion or failure) is passed on after the results of every
// element before it. A failure of an element's stream ends everything at once.
//
// Threads: results are delivered on the thread that completed the element they were waiting for
// (the subscribing thread when everything was at hand); one delivery at a time, and no lock is
// held while delivering.
template <class T, class F, class R = std::decay_t<std::invoke_result_t<const F&, const T&>>,
          class U = typename platform::rx::detail::ObservableTraits<R>::Element>
platform::rx::Observable<U> flatMapInSourceOrder(const platform::rx::Observable<T>& source, F transform) {
    using platform::rx::Observer;
    struct Slot {
        std::vector<U> items;
        bool done = false;
    };
    struct End {
        platform::rx::Error error;  // null for a completion
    };
    struct State {
        explicit State(Observer<U> downstream) : observer(std::move(downstream)) {}

        const Observer<U> observer;
        platform::rx::CompositeDisposable group;
        std::mutex mutex;  // guards the members below; never held while delivering
        std::map<std::uint64_t, Slot> slots;
        std::uint64_t nextIndex = 0;
        std::optional<End> end;
        bool draining = false;

        // Delivers everything that is due, in order; one thread at a time does it, the others
        // leave what they added for that thread to find.
        void drain() {
            std::unique_lock lock(mutex);
            if (draining) return;
            draining = true;
            for (;;) {
                if (!slots.empty()) {
                    auto head = slots.begin();
                    if (!head->second.items.empty()) {
                        std::vector<U> due;
                        due.swap(head->second.items);
                        lock.unlock();
                        for (const auto& item : due) observer.onNext(item);
                        lock.lock();
                        continue;
                    }
                    if (head->second.done) {
                        slots.erase(head);
                        continue;
                    }
                    break;
                }
                if (end) {
                    const auto finished = std::exchange(end, std::nullopt);
                    draining = false;
                    lock.unlock();
                    if (finished->error) observer.onError(finished->error);
                    else observer.onCompleted();
                    return;
                }
                break;
            }
            draining = false;
        }
    };

    return platform::rx::Observable<U>::create([source, transform](const Observer<U>& observer) {
        auto state = std::make_shared<State>(observer);
        auto outer = source.subscribe(
            [state, transform](const T& value) {
                std::uint64_t index = 0;
                {
                    std::lock_guard lock(state->mutex);
                    index = state->nextIndex++;
                    state->slots[index];
                }
                const platform::rx::Observable<U> inner = transform(value);
                platform::rx::SerialDisposable slot;
                const auto key = state->group.add(slot);
                slot.set(inner.subscribe(
                    [state, index](const U& item) {
                        {
                            std::lock_guard lock(state->mutex);
                            state->slots[index].items.push_back(item);
                        }
                        state->drain();
                    },
                    [state](platform::rx::Error error) { state->observer.onError(std::move(error)); },
                    [state, index, key] {
                        state->group.erase(key);
                        {
                            std::lock_guard lock(state->mutex);
                            state->slots[index].done = true;
                        }
                        state->drain();
                    }));
            },
            [state](platform::rx::Error error) {
                {
                    std::lock_guard lock(state->mutex);
                    state->end = End{std::move(error)};
                }
                state->drain();
            },
            [state] {
                {
                    std::lock_guard lock(state->mutex);
                    state->end = End{nullptr};
                }
                state->drain();
            });
        state->group.add(outer);
        return platform::rx::Disposable(state->group);
    });
}

// One look-up per reference, all running at once; the answers in the references' order.
template <class F>
platform::rx::Observable<std::vector<std::string>> lookUpInOrder(const std::vector<std::string>& references, F lookUp) {
    return flatMapInSourceOrder(platform::rx::Observable<std::string>::from(references), std::move(lookUp)).toArray();
}

namespace inorder {

// For each element of `source`, the first element of `transform(element)` (a look-up that ends
// empty gives nothing in its place), in the order of the source's elements.
template <class T, class F, class R = std::decay_t<std::invoke_result_t<const F&, const T&>>,
          class U = typename platform::rx::detail::ObservableTraits<R>::Element>
platform::rx::Observable<U> flatMapInOrder(const platform::rx::Observable<T>& source, F transform) {
    return flatMapInSourceOrder(source, [transform](const T& value) { return R(transform(value)).take(1); });
}

// Subscribes every source at once and delivers their first elements as one list in the order of
// `sources` once all have ended (a source that ends empty leaves no place in the list); an empty
// list of sources delivers an empty list at once. The first error ends everything.
template <class T>
platform::rx::Observable<std::vector<T>> allInOrder(std::vector<platform::rx::Observable<T>> sources) {
    using platform::rx::Observable;
    return flatMapInOrder(Observable<Observable<T>>::from(std::move(sources)),
                          [](const Observable<T>& source) { return source; })
        .toArray();
}

}  // namespace inorder

}  // namespace VelmoKit
