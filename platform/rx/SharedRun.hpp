#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"

namespace platform::rx {

// One run of a cold stream shared by every subscriber, the late ones included: the first
// subscription starts it, later ones join it and first receive the elements it has delivered so
// far, and once it has ended they receive its outcome (its elements, then its terminal event) at
// once. A subscriber that joins between an element and the end therefore never sees an end
// without that element. Disposing one subscriber stops deliveries to it only; once the last one
// is gone before the end, the run stops, and a later subscriber starts it anew.
//
// Threads: every member is safe from any thread. Elements and the terminal event reach the
// subscribers present at that moment on the thread the source delivers on; a late subscriber
// receives what it missed on its subscribing thread, in order, before any later element. No
// lock is held while calling out.
template <class T>
class SharedRun : public std::enable_shared_from_this<SharedRun<T>> {
public:
    explicit SharedRun(Observable<T> source) : source_(std::move(source)) {}

    Observable<T> stream() {
        auto self = this->shared_from_this();
        return Observable<T>::create([self](const Observer<T>& observer) -> Disposable {
            auto subscriber = std::make_shared<Subscriber>(observer);
            bool start = false;
            std::size_t id = 0;
            {
                std::lock_guard lock(self->mutex_);
                id = self->nextId_++;
                // Joining a run that has delivered elements (or ended): those elements are
                // replayed below before it hears anything live.
                subscriber->catchingUp = self->ended_ || !self->values_.empty();
                if (!self->ended_) {
                    self->subscribers_.emplace(id, subscriber);
                    start = !self->started_;
                    self->started_ = true;
                }
            }
            if (subscriber->catchingUp) self->catchUp(*subscriber);
            if (start) {
                auto upstream = self->source_.subscribe([self](const T& value) { self->next(value); },
                                                        [self](Error e) { self->end(std::move(e)); },
                                                        [self] { self->end(nullptr); });
                std::lock_guard lock(self->mutex_);
                if (!self->ended_) self->upstream_ = upstream;
            }
            return Disposable::create([weak = std::weak_ptr<SharedRun>(self), subscriber, id] {
                auto run = weak.lock();
                if (!run) return;
                Disposable upstream;
                {
                    std::lock_guard lock(run->mutex_);
                    subscriber->disposed = true;
                    run->subscribers_.erase(id);
                    // Nobody waits any more: the run stops (and a later subscriber starts it anew),
                    // which also frees the run its own upstream holds.
                    if (run->subscribers_.empty() && !run->ended_) {
                        upstream = std::exchange(run->upstream_, Disposable());
                        run->started_ = false;
                        run->values_.clear();
                    }
                }
                upstream.dispose();
            });
        });
    }

    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    struct Subscriber {
        explicit Subscriber(Observer<T> o) : observer(std::move(o)) {}
        Observer<T> observer;
        std::size_t seen = 0;     // elements delivered to it
        bool catchingUp = false;  // live deliveries skip it until it has caught up
        bool disposed = false;
    };

    // Delivers what the subscriber missed, in order, until it has caught up with the live run;
    // from then on the run's own deliveries reach it (or, once ended, the outcome here).
    void catchUp(Subscriber& subscriber) {
        for (;;) {
            std::vector<T> missed;
            bool terminal = false;
            Error error;
            {
                std::lock_guard lock(mutex_);
                if (subscriber.disposed) return;
                if (subscriber.seen < values_.size()) {
                    missed.assign(values_.begin() + static_cast<std::ptrdiff_t>(subscriber.seen), values_.end());
                    subscriber.seen = values_.size();
                } else if (ended_) {
                    terminal = true;
                    error = error_;
                } else {
                    subscriber.catchingUp = false;
                    return;
                }
            }
            for (const auto& value : missed) subscriber.observer.onNext(value);
            if (terminal) {
                if (error) subscriber.observer.onError(error);
                else subscriber.observer.onCompleted();
                return;
            }
        }
    }
    std::vector<std::shared_ptr<Subscriber>> live() const {
        std::vector<std::shared_ptr<Subscriber>> subscribers;
        for (const auto& [id, subscriber] : subscribers_)
            if (!subscriber->catchingUp) subscribers.push_back(subscriber);
        return subscribers;
    }
    void next(const T& value) {
        std::vector<std::shared_ptr<Subscriber>> subscribers;
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            values_.push_back(value);
            subscribers = live();
            for (const auto& subscriber : subscribers) subscriber->seen = values_.size();
        }
        for (const auto& subscriber : subscribers) subscriber->observer.onNext(value);
    }
    void end(Error error) {
        std::vector<std::shared_ptr<Subscriber>> subscribers;
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            ended_ = true;
            error_ = error;
            // One still catching up delivers the end itself, after what it missed.
            subscribers = live();
            subscribers_.clear();
            upstream_ = Disposable();
        }
        for (const auto& subscriber : subscribers) {
            if (error) subscriber->observer.onError(error);
            else subscriber->observer.onCompleted();
        }
    }

    const Observable<T> source_;
    mutable std::mutex mutex_;
    bool started_ = false;
    bool ended_ = false;
    std::vector<T> values_;
    Error error_;
    std::map<std::size_t, std::shared_ptr<Subscriber>> subscribers_;
    std::size_t nextId_ = 0;
    Disposable upstream_;
};

}  // namespace platform::rx
