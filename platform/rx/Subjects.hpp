#pragma once

#include <memory>
#include <utility>

#include "platform/rx/Observable.hpp"
#include "platform/rx/detail/SubjectCore.hpp"

// Hot streams. Subjects are value handles: a copy refers to the same subject (like a
// shared_ptr), so they can be kept as plain members and captured by value; streams obtained from
// asObservable() keep the subject's state alive while subscribed.
//
// For all three kinds:
// - emitting (onNext, accept, ...) is safe from any thread and delivers synchronously, on the
//   calling thread: the value has reached every subscriber when the call returns;
// - an emission from another thread while one is being delivered waits for its turn (the
//   subject's delivery turn, held only while one value is delivered), then is delivered on its
//   own thread; each subscriber receives events one at a time, all in the same order;
// - an emission made from inside a delivery, on the delivering thread (re-entrant), is queued and
//   delivered after the current event has reached every subscriber;
// - a subscriber never receives events emitted before it subscribed; the value-holding kinds
//   have delivered the current value to a new subscriber when subscribe() returns (on the
//   subscribing thread, after any delivery under way on another thread);
// - disposing a subscription is safe from anywhere and never waits.
//
// The one rule the delivery turn brings: a subscriber must never block waiting for another
// thread that emits to the same subject (or subscribes to a BehaviorSubject or BehaviorRelay's
// value): that thread waits for the subscriber's delivery to finish, so both would wait for ever.
// Hand such work to a queue instead (observeOn). The turn is held while subscribers run, but it
// guards no data and is re-entrant on its own thread: subscribers may emit, subscribe and dispose.
namespace platform::rx {

// Forwards every event to its subscribers. The terminal event is sticky: it ends the subject,
// and a later subscriber receives it at once.
template <class T>
class PublishSubject {
public:
    PublishSubject() : core_(std::make_shared<detail::SubjectCore<T>>(false)) {}

    void on(const Event<T>& event) const { core_->on(event); }
    void onNext(const T& value) const { core_->on(Event<T>::next(value)); }
    void onError(Error error) const { core_->on(Event<T>::error(std::move(error))); }
    void onCompleted() const { core_->on(Event<T>::completed()); }

    Observable<T> asObservable() const {
        return Observable<T>::create([core = core_](const Observer<T>& observer) { return core->subscribe(observer); });
    }
    // An observer feeding this subject, e.g. to subscribe it to another stream.
    Observer<T> asObserver() const { return detail::subjectObserver(core_); }

    bool hasObservers() const { return core_->hasObservers(); }
    bool isStopped() const { return core_->isStopped(); }

private:
    std::shared_ptr<detail::SubjectCore<T>> core_;
};

// Holds a current value: a new subscriber first receives it, then every later event. Can end
// with an error or completion like PublishSubject (a later subscriber then gets only that).
template <class T>
class BehaviorSubject {
public:
    explicit BehaviorSubject(T initial) : core_(std::make_shared<detail::SubjectCore<T>>(true, std::move(initial))) {}

    void on(const Event<T>& event) const { core_->on(event); }
    void onNext(const T& value) const { core_->on(Event<T>::next(value)); }
    void onError(Error error) const { core_->on(Event<T>::error(std::move(error))); }
    void onCompleted() const { core_->on(Event<T>::completed()); }

    // The latest element (also after the subject has ended).
    T value() const { return *core_->value(); }

    Observable<T> asObservable() const {
        return Observable<T>::create([core = core_](const Observer<T>& observer) { return core->subscribe(observer); });
    }
    Observer<T> asObserver() const { return detail::subjectObserver(core_); }

    bool hasObservers() const { return core_->hasObservers(); }
    bool isStopped() const { return core_->isStopped(); }

private:
    std::shared_ptr<detail::SubjectCore<T>> core_;
};

// The value holder with a change stream: reading gives the current value; every assignment
// (also of the value already held) stores it and publishes it; a new subscriber first receives
// the current value, then every later assignment. Never ends.
template <class T>
class BehaviorRelay {
public:
    explicit BehaviorRelay(T initial) : core_(std::make_shared<detail::SubjectCore<T>>(true, std::move(initial))) {}

    T value() const { return *core_->value(); }
    void accept(const T& value) const { core_->on(Event<T>::next(value)); }

    Observable<T> asObservable() const {
        return Observable<T>::create([core = core_](const Observer<T>& observer) { return core->subscribe(observer); });
    }

    bool hasObservers() const { return core_->hasObservers(); }

private:
    std::shared_ptr<detail::SubjectCore<T>> core_;
};

}  // namespace platform::rx
