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
// subscription starts it, later ones join it, and once it has ended they receive its outcome
// (its elements, then its terminal event) at once. Disposing one subscriber stops deliveries to
// it only; once the last one is gone before the end, the run stops, and a later subscriber
// starts it anew.
//
// Threads: every member is safe from any thread. Elements and the terminal event reach the
// subscribers present at that moment on the thread the source delivers on; a late subscriber
// receives the outcome on its subscribing thread. No lock is held while calling out.
template <class T>
class SharedRun : public std::enable_shared_from_this<SharedRun<T>> {
public:
    explicit SharedRun(Observable<T> source) : source_(std::move(source)) {}

    Observable<T> stream() {
        auto self = this->shared_from_this();
        return Observable<T>::create([self](const Observer<T>& observer) -> Disposable {
            std::vector<T> values;
            Error error;
            bool ended = false;
            bool start = false;
            std::size_t id = 0;
            {
                std::lock_guard lock(self->mutex_);
                if (self->ended_) {
                    ended = true;
                    values = self->values_;
                    error = self->error_;
                } else {
                    id = self->nextId_++;
                    self->observers_.emplace(id, observer);
                    start = !self->started_;
                    self->started_ = true;
                }
            }
            if (ended) {
                for (const auto& value : values) observer.onNext(value);
                if (error) observer.onError(error);
                else observer.onCompleted();
                return Disposable();
            }
            if (start) {
                auto upstream = self->source_.subscribe([self](const T& value) { self->next(value); },
                                                        [self](Error e) { self->end(std::move(e)); },
                                                        [self] { self->end(nullptr); });
                std::lock_guard lock(self->mutex_);
                if (!self->ended_) self->upstream_ = upstream;
            }
            return Disposable::create([weak = std::weak_ptr<SharedRun>(self), id] {
                auto run = weak.lock();
                if (!run) return;
                Disposable upstream;
                {
                    std::lock_guard lock(run->mutex_);
                    run->observers_.erase(id);
                    // Nobody waits any more: the run stops (and a later subscriber starts it anew),
                    // which also frees the run its own upstream holds.
                    if (run->observers_.empty() && !run->ended_) {
                        upstream = std::exchange(run->upstream_, Disposable());
                        run->started_ = false;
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
    std::vector<Observer<T>> snapshot() const {
        std::vector<Observer<T>> observers;
        for (const auto& [id, observer] : observers_) observers.push_back(observer);
        return observers;
    }
    void next(const T& value) {
        std::vector<Observer<T>> observers;
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            values_.push_back(value);
            observers = snapshot();
        }
        for (const auto& observer : observers) observer.onNext(value);
    }
    void end(Error error) {
        std::vector<Observer<T>> observers;
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            ended_ = true;
            error_ = error;
            observers = snapshot();
            observers_.clear();
            upstream_ = Disposable();
        }
        for (const auto& observer : observers) {
            if (error) observer.onError(error);
            else observer.onCompleted();
        }
    }

    const Observable<T> source_;
    mutable std::mutex mutex_;
    bool started_ = false;
    bool ended_ = false;
    std::vector<T> values_;
    Error error_;
    std::map<std::size_t, Observer<T>> observers_;
    std::size_t nextId_ = 0;
    Disposable upstream_;
};

}  // namespace platform::rx
