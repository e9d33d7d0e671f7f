#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace platform::rx {

// Errors travel through streams as exception pointers (usually to a platform::Error).
using Error = std::exception_ptr;

// One event of a stream: an element, or one of the two terminal events.
template <class T>
class Event {
public:
    enum class Kind { next, error, completed };

    static Event next(T value) { return Event(Kind::next, std::move(value), nullptr); }
    static Event error(Error error) { return Event(Kind::error, std::nullopt, std::move(error)); }
    static Event completed() { return Event(Kind::completed, std::nullopt, nullptr); }

    Kind kind() const { return kind_; }
    bool isNext() const { return kind_ == Kind::next; }
    bool isTerminal() const { return kind_ != Kind::next; }
    // Valid for next events only.
    const T& value() const { return *value_; }
    const Error& error() const { return error_; }

private:
    Event(Kind kind, std::optional<T> value, Error error)
        : kind_(kind), value_(std::move(value)), error_(std::move(error)) {}

    Kind kind_;
    std::optional<T> value_;
    Error error_;
};

template <class T>
class ObserverBase {
public:
    virtual ~ObserverBase() = default;
    virtual void on(const Event<T>& event) = 0;
    // True once nothing more will be delivered (the subscription ended or was disposed);
    // lets a producer stop early.
    virtual bool isDisposed() const { return false; }
};

namespace detail {
// An error reached a subscriber that gave no error handler: logged at error level.
void reportUnhandledError(const Error& error);
// A terminal handler threw: the exception has nowhere to go but the log.
void reportHandlerException(const Error& error);
}  // namespace detail

// Receives the events of a stream. A cheap shared handle; copies deliver to the same receiver.
// The Observer handed to Observable::create's function is the subscription itself: calls on it
// are serialised, anything after a terminal event or after dispose is dropped.
template <class T>
class Observer {
public:
    using NextHandler = std::function<void(const T&)>;
    using ErrorHandler = std::function<void(Error)>;
    using CompletedHandler = std::function<void()>;

    Observer() = default;
    explicit Observer(std::shared_ptr<ObserverBase<T>> impl) : impl_(std::move(impl)) {}

    // An observer made of handlers; any may be empty. An error arriving while there is no
    // error handler is logged (never thrown or left to terminate the process).
    static Observer make(NextHandler onNext, ErrorHandler onError = {}, CompletedHandler onCompleted = {});

    void on(const Event<T>& event) const {
        if (impl_) impl_->on(event);
    }
    void onNext(const T& value) const { on(Event<T>::next(value)); }
    void onError(Error error) const { on(Event<T>::error(std::move(error))); }
    void onCompleted() const { on(Event<T>::completed()); }
    bool isDisposed() const { return !impl_ || impl_->isDisposed(); }

    const std::shared_ptr<ObserverBase<T>>& impl() const { return impl_; }

private:
    std::shared_ptr<ObserverBase<T>> impl_;
};

namespace detail {

template <class T>
class HandlerObserver final : public ObserverBase<T> {
public:
    HandlerObserver(typename Observer<T>::NextHandler onNext, typename Observer<T>::ErrorHandler onError,
                    typename Observer<T>::CompletedHandler onCompleted, std::function<bool()> isDisposed = {})
        : onNext_(std::move(onNext)),
          onError_(std::move(onError)),
          onCompleted_(std::move(onCompleted)),
          isDisposed_(std::move(isDisposed)) {}

    bool isDisposed() const override { return isDisposed_ && isDisposed_(); }

    void on(const Event<T>& event) override {
        switch (event.kind()) {
            case Event<T>::Kind::next:
                if (onNext_) onNext_(event.value());
                break;
            case Event<T>::Kind::error:
                if (onError_)
                    onError_(event.error());
                else
                    reportUnhandledError(event.error());
                break;
            case Event<T>::Kind::completed:
                if (onCompleted_) onCompleted_();
                break;
        }
    }

private:
    typename Observer<T>::NextHandler onNext_;
    typename Observer<T>::ErrorHandler onError_;
    typename Observer<T>::CompletedHandler onCompleted_;
    std::function<bool()> isDisposed_;
};

// An observer made of handlers that reports itself disposed once `downstream` is: an operator's
// observer of its source, so that a producer emitting during subscribe (a long `from`) can stop
// as soon as the subscriber at the end of the chain has gone.
template <class T, class U>
Observer<T> linked(const Observer<U>& downstream, typename Observer<T>::NextHandler onNext,
                   typename Observer<T>::ErrorHandler onError, typename Observer<T>::CompletedHandler onCompleted) {
    return Observer<T>(std::make_shared<HandlerObserver<T>>(std::move(onNext), std::move(onError), std::move(onCompleted),
                                                            [downstream] { return downstream.isDisposed(); }));
}

}  // namespace detail

template <class T>
Observer<T> Observer<T>::make(NextHandler onNext, ErrorHandler onError, CompletedHandler onCompleted) {
    return Observer(std::make_shared<detail::HandlerObserver<T>>(std::move(onNext), std::move(onError),
                                                                 std::move(onCompleted)));
}

}  // namespace platform::rx
