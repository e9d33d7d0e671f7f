#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observer.hpp"

namespace platform::rx::detail {

// The shared state of a hot stream: its subscribers, the sticky terminal event and, for the
// value-holding kinds, the current value.
//
// Delivery goes through a per-subject turn: the thread that emits takes the turn, stores the
// value, fixes the subscribers it goes to, delivers it to each of them on its own thread, and
// passes the turn on. So:
// - an emission has reached every subscriber when the call returns;
// - an emission from another thread while one is being delivered waits for the turn, then is
//   delivered by its own thread; turns are taken one at a time, so all subscribers see the
//   events in one order, the order in which the value was stored;
// - an emission made from inside a delivery, on the delivering thread (re-entrant), cannot wait
//   for itself: it is queued and delivered by that thread once the current event has reached
//   every subscriber (a trampoline);
// - a new subscriber of a value-holding subject takes the turn as well (or uses the one its
//   thread holds) and receives the current value before subscribe() returns; it never receives
//   an event emitted before it subscribed, and nothing is replayed twice or missed.
// The turn guards no data (a plain mutex does, never held while a subscriber runs) and is
// re-entrant on its own thread. The one rule it brings: a subscriber never blocks waiting for
// another thread that emits to, or subscribes to the value of, the same subject.
template <class T>
class SubjectCore final : public std::enable_shared_from_this<SubjectCore<T>> {
public:
    // `replayValue`: a new subscriber first gets the current value (which `initial` sets).
    explicit SubjectCore(bool replayValue, std::optional<T> initial = std::nullopt)
        : replay_(replayValue), value_(std::move(initial)) {}

    void on(const Event<T>& event) {
        std::unique_lock lock(mutex_);
        if (terminal_) return;
        if (turn_ == std::this_thread::get_id()) {
            enqueue(event);  // re-entrant: delivered by the loop below this call on the stack
            return;
        }
        takeTurn(lock);
        enqueue(event);
        deliverAndPassTurn(lock);
    }

    Disposable subscribe(const Observer<T>& observer) {
        std::unique_lock lock(mutex_);
        if (terminal_) return endAtOnce(lock, observer);
        if (!replay_) return add(observer);  // nothing owed: no need to wait for a delivery
        const bool reentrant = turn_ == std::this_thread::get_id();
        if (!reentrant) {
            takeTurn(lock);
            if (terminal_) {
                passTurn(lock);
                lock.lock();
                return endAtOnce(lock, observer);
            }
        }
        // Holding the turn: no assignment is being delivered, so the current value is exactly
        // what this subscriber is owed, and every later one reaches it through the list.
        auto subscription = add(observer);
        const auto current = value_;
        lock.unlock();
        if (current) deliver(observer, Event<T>::next(*current));
        lock.lock();
        if (reentrant)
            lock.unlock();
        else
            deliverAndPassTurn(lock);  // also what the new subscriber emitted re-entrantly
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

    // Called with the lock held.
    Disposable add(const Observer<T>& observer) {
        const auto id = nextId_++;
        observers_.emplace_back(id, observer);
        return Disposable::create([weak = this->weak_from_this(), id] {
            if (auto core = weak.lock()) core->remove(id);
        });
    }

    // Called with the lock held; returns with it released. A subject that has ended has only its
    // terminal event for a late subscriber, and nothing can follow it.
    Disposable endAtOnce(std::unique_lock<std::mutex>& lock, const Observer<T>& observer) {
        const auto terminal = *terminal_;
        lock.unlock();
        deliver(observer, terminal);
        return Disposable();
    }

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

    // Called with the lock held, by the thread holding the turn: stores the event's effect and
    // fixes who receives it.
    void enqueue(const Event<T>& event) {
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
    }

    void takeTurn(std::unique_lock<std::mutex>& lock) {
        turnFree_.wait(lock, [this] { return turn_ == std::thread::id(); });
        turn_ = std::this_thread::get_id();
    }

    // Called with the lock held and returns with it released.
    void passTurn(std::unique_lock<std::mutex>& lock) {
        turn_ = std::thread::id();
        lock.unlock();
        turnFree_.notify_all();
    }

    // Called with the lock held, holding the turn; returns with the lock released and the turn
    // passed on, once every queued event has reached its subscribers.
    void deliverAndPassTurn(std::unique_lock<std::mutex>& lock) {
        std::vector<Item> batch;
        while (!pending_.empty()) {
            batch.swap(pending_);
            lock.unlock();
            for (const auto& item : batch)
                for (const auto& target : item.targets) deliver(target, item.event);
            batch.clear();
            lock.lock();
        }
        passTurn(lock);
    }

    // Subscribers are subscriptions (they catch what their handlers throw); anything escaping
    // anyway must not leave the turn taken for ever.
    static void deliver(const Observer<T>& target, const Event<T>& event) {
        try {
            target.on(event);
        } catch (...) {
            reportHandlerException(std::current_exception());
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable turnFree_;
    // The thread delivering, if any.
    std::thread::id turn_;
    const bool replay_;
    std::optional<T> value_;
    std::optional<Event<T>> terminal_;
    std::vector<std::pair<std::uint64_t, Observer<T>>> observers_;
    std::uint64_t nextId_ = 1;
    // Re-entrant emissions of the thread holding the turn.
    std::vector<Item> pending_;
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
