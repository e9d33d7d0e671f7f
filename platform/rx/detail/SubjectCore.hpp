#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observer.hpp"

namespace platform::rx::detail {

// The shared state of a hot stream: its subscribers, the sticky terminal event and, for the
// value-holding kinds, the current value.
//
// Delivery goes through one queue per subject. Each queued event carries the subscribers it is
// meant for, fixed when it was queued, so that:
// - a subscriber never sees an event emitted before it subscribed, and a replayed current value
//   always comes before any later assignment;
// - an emission made from inside a delivery (re-entrant) waits until the current event has
//   reached every subscriber, so all subscribers see events in emission order;
// - the thread that emits delivers, unless another thread is delivering already: then that
//   thread delivers it too, right after what it is doing (nobody blocks, no lock is held while
//   a subscriber runs).
template <class T>
class SubjectCore final : public std::enable_shared_from_this<SubjectCore<T>> {
public:
    // `replayValue`: a new subscriber first gets the current value (which `initial` sets).
    explicit SubjectCore(bool replayValue, std::optional<T> initial = std::nullopt)
        : replay_(replayValue), value_(std::move(initial)) {}

    void on(const Event<T>& event) {
        std::unique_lock lock(mutex_);
        if (terminal_) return;
        std::vector<Observer<T>> targets;
        targets.reserve(observers_.size());
        for (const auto& entry : observers_) targets.push_back(entry.second);
        if (event.isNext()) {
            if (replay_) value_ = event.value();
        } else {
            terminal_ = event;
            observers_.clear();
        }
        pending_.push_back(Item{event, std::move(targets)});
        drainIfIdle(lock);
    }

    Disposable subscribe(const Observer<T>& observer) {
        std::unique_lock lock(mutex_);
        Disposable subscription;
        if (terminal_) {
            pending_.push_back(Item{*terminal_, {observer}});
        } else {
            const auto id = nextId_++;
            observers_.emplace_back(id, observer);
            if (replay_ && value_) pending_.push_back(Item{Event<T>::next(*value_), {observer}});
            subscription = Disposable::create([weak = this->weak_from_this(), id] {
                if (auto core = weak.lock()) core->remove(id);
            });
        }
        drainIfIdle(lock);
        return subscription;
    }

    std::optional<T> value() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    bool hasObservers() const {
        std::lock_guard lock(mutex_);
        return !observers_.empty();
    }

    bool isStopped() const {
        std::lock_guard lock(mutex_);
        return terminal_.has_value();
    }

private:
    struct Item {
        Event<T> event;
        std::vector<Observer<T>> targets;
    };

    void remove(std::uint64_t id) {
        Observer<T> removed;  // released outside the lock
        std::lock_guard lock(mutex_);
        for (auto it = observers_.begin(); it != observers_.end(); ++it) {
            if (it->first == id) {
                removed = std::move(it->second);
                observers_.erase(it);
                return;
            }
        }
    }

    // Called with the lock held. Delivers unless another call is delivering already.
    void drainIfIdle(std::unique_lock<std::mutex>& lock) {
        if (delivering_) return;
        delivering_ = true;
        std::vector<Item> batch;
        while (!pending_.empty()) {
            batch.swap(pending_);
            lock.unlock();
            for (const auto& item : batch)
                for (const auto& target : item.targets) target.on(item.event);
            batch.clear();
            lock.lock();
        }
        delivering_ = false;
        lock.unlock();
    }

    mutable std::mutex mutex_;
    const bool replay_;
    std::optional<T> value_;
    std::optional<Event<T>> terminal_;
    std::vector<std::pair<std::uint64_t, Observer<T>>> observers_;
    std::uint64_t nextId_ = 1;
    std::vector<Item> pending_;
    bool delivering_ = false;
};

// An observer that feeds `core`, so that a subject can subscribe to another stream.
template <class T>
Observer<T> subjectObserver(const std::shared_ptr<SubjectCore<T>>& core) {
    class Feed final : public ObserverBase<T> {
    public:
        explicit Feed(std::shared_ptr<SubjectCore<T>> core) : core_(std::move(core)) {}
        void on(const Event<T>& event) override { core_->on(event); }
        bool isDisposed() const override { return core_->isStopped(); }

    private:
        std::shared_ptr<SubjectCore<T>> core_;
    };
    return Observer<T>(std::make_shared<Feed>(core));
}

}  // namespace platform::rx::detail
