#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"

// Lookups that run side by side while their results keep the order of what they were made for:
// a user-name lookup that needs the server must not let a later, cached one overtake it, or the
// application sees conferences and log entries in another order than the server sent them.
//
// Threads: the returned streams deliver on the thread of the lookup that completed the next
// result in order (often not the one that finished last). Their state has a lock of its own,
// never held while delivering; one thread delivers at a time, so results never interleave.
namespace VelmoKit::inorder {

namespace detail {

// Results by position, released strictly in position order.
template <class U>
class OrderedRelease {
public:
    explicit OrderedRelease(platform::rx::Observer<U> observer) : observer_(std::move(observer)) {}

    std::size_t open() {
        std::lock_guard lock(mutex_);
        ++active_;
        return next_++;
    }
    // The result at `position` (none: that position gives nothing).
    void settle(std::size_t position, std::optional<U> result) {
        {
            std::lock_guard lock(mutex_);
            // Only the first outcome of a position counts (a value, then its completion).
            if (position < released_ || !ready_.emplace(position, std::move(result)).second) return;
            --active_;
        }
        drain();
    }
    void sourceEnded() {
        {
            std::lock_guard lock(mutex_);
            sourceEnded_ = true;
        }
        drain();
    }

private:
    void drain() {
        std::unique_lock lock(mutex_);
        if (draining_) return;
        draining_ = true;
        for (;;) {
            const auto it = ready_.find(released_);
            if (it == ready_.end()) break;
            auto result = std::move(it->second);
            ready_.erase(it);
            ++released_;
            lock.unlock();
            if (result) observer_.onNext(*result);
            lock.lock();
        }
        const bool finished = sourceEnded_ && active_ == 0 && ready_.empty();
        draining_ = false;
        lock.unlock();
        if (finished) observer_.onCompleted();
    }

    const platform::rx::Observer<U> observer_;
    std::mutex mutex_;  // guards the members below
    std::size_t next_ = 0;
    std::size_t released_ = 0;
    std::size_t active_ = 0;
    bool sourceEnded_ = false;
    bool draining_ = false;
    std::map<std::size_t, std::optional<U>> ready_;
};

}  // namespace detail

// For each element of `source`, the first element of `transform(element)`, subscribed at once so
// the lookups run side by side, delivered in the order of the source's elements. A lookup that
// completes without an element gives nothing in its place; the first error ends everything.
// Completes once the source and every lookup have ended.
template <class T, class F, class R = std::decay_t<std::invoke_result_t<const F&, const T&>>,
          class U = typename platform::rx::detail::ObservableTraits<R>::Element>
platform::rx::Observable<U> flatMapInOrder(const platform::rx::Observable<T>& source, F transform) {
    using platform::rx::Observable;
    using platform::rx::Observer;
    return Observable<U>::create([source, transform](const Observer<U>& observer) {
        auto release = std::make_shared<detail::OrderedRelease<U>>(observer);
        platform::rx::CompositeDisposable group;
        group.add(source.subscribe(
            [observer, transform, release, group](const T& value) {
                const auto position = release->open();
                Observable<U> lookup = transform(value);
                platform::rx::SerialDisposable slot;
                group.add(slot);
                // One result per element: the first one settles the position.
                slot.set(lookup.take(1).subscribe([release, position](const U& result) { release->settle(position, result); },
                                                  [observer](platform::rx::Error error) { observer.onError(std::move(error)); },
                                                  [release, position] { release->settle(position, std::nullopt); }));
            },
            [observer](platform::rx::Error error) { observer.onError(std::move(error)); },
            [release] { release->sourceEnded(); }));
        return platform::rx::Disposable(group);
    });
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

}  // namespace VelmoKit::inorder
