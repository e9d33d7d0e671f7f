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
// - emitting may happen from any thread; each subscriber receives events one at a time and in
//   emission order; an emission made from inside a delivery (re-entrant) is delivered after the
//   current event has reached every subscriber;
// - the emitting thread delivers synchronously, unless another thread is delivering at that
//   moment: then that thread delivers this event too, right after its own (nobody blocks);
// - a subscriber never receives events emitted before it subscribed (apart from the replayed
//   current value of the value-holding kinds).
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
