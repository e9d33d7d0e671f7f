#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observer.hpp"
#include "platform/rx/Scheduler.hpp"
#include "platform/rx/Trace.hpp"
#include "platform/rx/detail/Gate.hpp"
#include "platform/rx/detail/Sink.hpp"
#include "platform/rx/detail/SubjectCore.hpp"

// Observable streams.
//
// An Observable<T> is a cheap, copyable handle to a subscribe function; it does nothing until
// subscribed. Cold streams (create, just, the operators) do their work once per subscription;
// hot streams come from subjects (Subjects.hpp) and from share().
//
// Contract of every subscription (enforced by detail::Sink, whatever the producer does):
// - events are serialised and arrive in order; a call made while another delivery runs (from
//   another thread, or re-entrantly) is delivered right after it by the delivering thread;
// - at most one terminal event (error or completed), after which the subscription is disposed;
// - nothing is delivered once dispose() has returned (except a delivery that was already running
//   on another thread), and dispose() is safe from any thread and from inside a handler;
// - emission during subscribe() is fine (just(), answers from a cache);
// - an exception thrown by a handler or an operator's function (map, filter, flatMap, ...)
//   becomes an error event of that subscription; an error reaching a subscriber without an error
//   handler is logged at error level through platform::log::platformLogger(), never thrown.
namespace platform::rx {

// The element of streams that only signal that something happened.
using platform::Unit;

template <class T>
class Observable;

namespace detail {

template <class R>
struct ObservableTraits : std::false_type {};
template <class U>
struct ObservableTraits<Observable<U>> : std::true_type {
    using Element = U;
};

template <class R>
struct OptionalTraits : std::false_type {};
template <class U>
struct OptionalTraits<std::optional<U>> : std::true_type {
    using Value = U;
};

template <class U>
auto forwardError(const Observer<U>& observer) {
    return [observer](Error error) { observer.onError(std::move(error)); };
}

template <class U>
auto forwardCompleted(const Observer<U>& observer) {
    return [observer] { observer.onCompleted(); };
}

// An observer that passes every event on unchanged.
template <class U>
Observer<U> forwardAll(const Observer<U>& observer) {
    return detail::linked<U>(observer, [observer](const U& value) { observer.onNext(value); }, forwardError(observer),
                             forwardCompleted(observer));
}

template <class T>
class ObserveOnState;
template <class T>
class ConcatState;
template <class T>
class ShareState;

}  // namespace detail

template <class T>
class Observable {
public:
    using Element = T;
    using SubscribeFunction = std::function<Disposable(const Observer<T>&)>;

    // --- Creation

    // `subscribe` runs once per subscription with the subscription's observer and returns what
    // to dispose when the subscription ends (or an empty Disposable). It may emit at once. The
    // producer keeps the observer (a copy) for as long as it may emit: once it has let go of every
    // copy without ending the stream, the subscription is disposed, since nothing can come any more.
    // That disposal (and the teardown it runs) happens shortly afterwards on the kit's release
    // queue, never inside the code that let go, which may hold locks the teardown needs.
    static Observable create(SubscribeFunction subscribe) {
        return Observable(std::make_shared<const SubscribeFunction>(std::move(subscribe)));
    }

    // Calls `factory` at each subscription and subscribes to what it returns.
    static Observable deferred(std::function<Observable()> factory) {
        return create([factory](const Observer<T>& observer) { return factory().subscribe(observer); });
    }

    static Observable just(T value) {
        return create([value](const Observer<T>& observer) {
            observer.onNext(value);
            observer.onCompleted();
            return Disposable();
        });
    }

    static Observable from(std::vector<T> values) {
        return create([values](const Observer<T>& observer) {
            for (const auto& value : values) {
                if (observer.isDisposed()) return Disposable();
                observer.onNext(value);
            }
            observer.onCompleted();
            return Disposable();
        });
    }

    static Observable empty() {
        return create([](const Observer<T>& observer) {
            observer.onCompleted();
            return Disposable();
        });
    }

    // Never emits and never ends: the subscription stays undisposed until disposed.
    static Observable never() {
        return create([](const Observer<T>& observer) {
            if (auto emitter = std::dynamic_pointer_cast<detail::Emitter<T>>(observer.impl())) emitter->keepOpen();
            return Disposable();
        });
    }

    static Observable error(Error error) {
        return create([error](const Observer<T>& observer) {
            observer.onError(error);
            return Disposable();
        });
    }

    template <class E>
        requires std::derived_from<std::decay_t<E>, std::exception>
    static Observable error(E&& error) {
        return Observable::error(std::make_exception_ptr(std::forward<E>(error)));
    }

    // --- Subscribing

    Disposable subscribe(const Observer<T>& observer) const {
        auto sink = std::make_shared<detail::Sink<T>>(observer);
        const Observer<T> emitter(std::make_shared<detail::Emitter<T>>(sink));
        Disposable upstream;
        try {
            upstream = (*subscribe_)(emitter);
        } catch (...) {
            sink->on(Event<T>::error(std::current_exception()));
        }
        sink->setUpstream(std::move(upstream));
        return Disposable(sink);
    }

    Disposable subscribe(typename Observer<T>::NextHandler onNext = {}, typename Observer<T>::ErrorHandler onError = {},
                         typename Observer<T>::CompletedHandler onCompleted = {}) const {
        return subscribe(Observer<T>::make(std::move(onNext), std::move(onError), std::move(onCompleted)));
    }

    Observable asObservable() const { return *this; }

    // --- Transforming

    template <class F, class U = std::decay_t<std::invoke_result_t<const F&, const T&>>>
    Observable<U> map(F transform) const {
        return lift<U>([transform](const Observer<U>& observer) {
            return detail::linked<T>(observer, [observer, transform](const T& value) { observer.onNext(transform(value)); },
                                     detail::forwardError(observer), detail::forwardCompleted(observer));
        });
    }

    // `transform` returns an optional: elements mapped to nothing are dropped.
    template <class F, class R = std::decay_t<std::invoke_result_t<const F&, const T&>>,
              class U = typename detail::OptionalTraits<R>::Value>
    Observable<U> compactMap(F transform) const {
        return lift<U>([transform](const Observer<U>& observer) {
            return detail::linked<T>(observer, 
                [observer, transform](const T& value) {
                    if (auto result = transform(value)) observer.onNext(std::move(*result));
                },
                detail::forwardError(observer), detail::forwardCompleted(observer));
        });
    }

    template <class F>
    Observable filter(F predicate) const {
        return lift<T>([predicate](const Observer<T>& observer) {
            return detail::linked<T>(observer, 
                [observer, predicate](const T& value) {
                    if (predicate(value)) observer.onNext(value);
                },
                detail::forwardError(observer), detail::forwardCompleted(observer));
        });
    }

    // Subscribes to the stream `transform` returns for each element and merges them all; completes
    // once this stream and every inner stream have completed; the first error ends everything.
    template <class F, class R = std::decay_t<std::invoke_result_t<const F&, const T&>>,
              class U = typename detail::ObservableTraits<R>::Element>
    Observable<U> flatMap(F transform) const {
        auto source = *this;
        return Observable<U>::create([source, transform](const Observer<U>& observer) {
            struct State {
                CompositeDisposable group;
                std::atomic<std::size_t> active{1};
            };
            auto state = std::make_shared<State>();
            auto finishOne = [observer, state] {
                if (state->active.fetch_sub(1) == 1) observer.onCompleted();
            };
            auto outer = source.subscribe(detail::linked<T>(observer, 
                [observer, transform, state, finishOne](const T& value) {
                    Observable<U> inner = transform(value);
                    state->active.fetch_add(1);
                    SerialDisposable slot;
                    const auto key = state->group.add(slot);
                    slot.set(inner.subscribe(detail::linked<U>(observer, [observer](const U& item) { observer.onNext(item); },
                                                               detail::forwardError(observer),
                                                               [state, key, finishOne] {
                                                                   state->group.erase(key);
                                                                   finishOne();
                                                               })));
                },
                detail::forwardError(observer), finishOne));
            state->group.add(outer);
            return Disposable(state->group);
        });
    }

    // Accumulates every element; emits the result when this stream completes.
    template <class A, class F>
    Observable<A> reduce(A seed, F accumulator) const {
        auto source = *this;
        return Observable<A>::create([source, seed, accumulator](const Observer<A>& observer) {
            auto total = std::make_shared<A>(seed);
            return source.subscribe(detail::linked<T>(observer, 
                [total, accumulator](const T& value) { *total = accumulator(*total, value); },
                detail::forwardError(observer), [observer, total] {
                    observer.onNext(*total);
                    observer.onCompleted();
                }));
        });
    }

    // Emits every element in one list when this stream completes.
    Observable<std::vector<T>> toArray() const {
        auto source = *this;
        return Observable<std::vector<T>>::create([source](const Observer<std::vector<T>>& observer) {
            auto items = std::make_shared<std::vector<T>>();
            return source.subscribe(detail::linked<T>(observer, [items](const T& value) { items->push_back(value); },
                                                      detail::forwardError(observer), [observer, items] {
                                                          observer.onNext(*items);
                                                          observer.onCompleted();
                                                      }));
        });
    }

    // --- Combining

    // Elements of all sources as they arrive; completes when all have completed; the first error
    // ends everything. An empty list completes at once.
    static Observable merge(std::vector<Observable> sources) {
        return create([sources](const Observer<T>& observer) {
            if (sources.empty()) {
                observer.onCompleted();
                return Disposable();
            }
            CompositeDisposable group;
            auto active = std::make_shared<std::atomic<std::size_t>>(sources.size());
            for (const auto& source : sources) {
                if (observer.isDisposed()) break;
                group.add(source.subscribe(detail::linked<T>(observer, [observer](const T& value) { observer.onNext(value); },
                                                             detail::forwardError(observer), [observer, active] {
                                                                 if (active->fetch_sub(1) == 1) observer.onCompleted();
                                                             })));
            }
            return Disposable(group);
        });
    }

    Observable mergeWith(Observable other) const { return merge({*this, std::move(other)}); }

    // The sources one after the other: each is subscribed once the previous one has completed.
    static Observable concat(std::vector<Observable> sources);

    Observable concatWith(Observable other) const { return concat({*this, std::move(other)}); }

    // Subscribes to all sources; the first to deliver any event (element, error or completion)
    // wins and is followed alone, the others are disposed. An empty list completes at once.
    static Observable amb(std::vector<Observable> sources) {
        return create([sources](const Observer<T>& observer) {
            if (sources.empty()) {
                observer.onCompleted();
                return Disposable();
            }
            struct State {
                std::atomic<std::ptrdiff_t> winner{-1};
                std::vector<SerialDisposable> slots;
            };
            auto state = std::make_shared<State>();
            state->slots.resize(sources.size());
            CompositeDisposable group;
            for (const auto& slot : state->slots) group.add(slot);
            for (std::size_t i = 0; i < sources.size(); ++i) {
                if (state->winner.load() != -1) break;
                const auto index = static_cast<std::ptrdiff_t>(i);
                auto wins = [state, index] {
                    std::ptrdiff_t expected = -1;
                    if (state->winner.compare_exchange_strong(expected, index)) {
                        for (std::size_t j = 0; j < state->slots.size(); ++j)
                            if (static_cast<std::ptrdiff_t>(j) != index) state->slots[j].dispose();
                        return true;
                    }
                    return expected == index;
                };
                state->slots[i].set(sources[i].subscribe(detail::linked<T>(observer, 
                    [observer, wins](const T& value) {
                        if (wins()) observer.onNext(value);
                    },
                    [observer, wins](Error error) {
                        if (wins()) observer.onError(std::move(error));
                    },
                    [observer, wins] {
                        if (wins()) observer.onCompleted();
                    })));
            }
            return Disposable(group);
        });
    }

    Observable ambWith(Observable other) const { return amb({*this, std::move(other)}); }

    // --- Filtering and ending

    Observable take(std::size_t count) const {
        if (count == 0) return empty();
        return lift<T>([count](const Observer<T>& observer) {
            auto remaining = std::make_shared<std::size_t>(count);
            return detail::linked<T>(observer, 
                [observer, remaining](const T& value) {
                    if (*remaining == 0) return;
                    --*remaining;
                    observer.onNext(value);
                    if (*remaining == 0) observer.onCompleted();
                },
                detail::forwardError(observer), detail::forwardCompleted(observer));
        });
    }

    // Elements while `predicate` holds; completes at the first element for which it does not.
    template <class F>
    Observable takeWhile(F predicate) const {
        return lift<T>([predicate](const Observer<T>& observer) {
            return detail::linked<T>(observer, 
                [observer, predicate](const T& value) {
                    if (predicate(value))
                        observer.onNext(value);
                    else
                        observer.onCompleted();
                },
                detail::forwardError(observer), detail::forwardCompleted(observer));
        });
    }

    // Elements until `other` delivers an element (then completes) or fails (then fails with it);
    // `other` completing changes nothing.
    template <class U>
    Observable takeUntil(const Observable<U>& other) const {
        auto source = *this;
        return create([source, other](const Observer<T>& observer) {
            CompositeDisposable group;
            group.add(other.subscribe(
                detail::linked<U>(observer, [observer](const U&) { observer.onCompleted(); }, detail::forwardError(observer), [] {})));
            if (!observer.isDisposed()) group.add(source.subscribe(detail::forwardAll(observer)));
            return Disposable(group);
        });
    }

    Observable skip(std::size_t count) const {
        return lift<T>([count](const Observer<T>& observer) {
            auto remaining = std::make_shared<std::size_t>(count);
            return detail::linked<T>(observer, 
                [observer, remaining](const T& value) {
                    if (*remaining > 0) {
                        --*remaining;
                        return;
                    }
                    observer.onNext(value);
                },
                detail::forwardError(observer), detail::forwardCompleted(observer));
        });
    }

    // --- Errors and empty streams

    // On error, continues with the stream `handler` returns for it (a throwing handler fails
    // the stream with what it threw).
    template <class F>
    Observable catchError(F handler) const {
        auto source = *this;
        return create([source, handler](const Observer<T>& observer) {
            CompositeDisposable group;
            SerialDisposable first;
            group.add(first);
            first.set(source.subscribe(detail::linked<T>(observer, 
                [observer](const T& value) { observer.onNext(value); },
                [observer, handler, group](Error error) {
                    Observable next = empty();
                    try {
                        next = handler(std::move(error));
                    } catch (...) {
                        next = Observable::error(std::current_exception());
                    }
                    group.add(next.subscribe(detail::forwardAll(observer)));
                },
                detail::forwardCompleted(observer))));
            return Disposable(group);
        });
    }

    Observable catchErrorJustReturn(T value) const {
        return catchError([value](const Error&) { return just(value); });
    }

    // A stream that completes without any element delivers `defaultValue` first.
    Observable ifEmpty(T defaultValue) const { return ifEmpty(just(std::move(defaultValue))); }

    // A stream that completes without any element continues with `switchTo`.
    Observable ifEmpty(Observable switchTo) const {
        auto source = *this;
        return create([source, switchTo](const Observer<T>& observer) {
            CompositeDisposable group;
            auto any = std::make_shared<bool>(false);
            SerialDisposable first;
            group.add(first);
            first.set(source.subscribe(detail::linked<T>(observer, 
                [observer, any](const T& value) {
                    *any = true;
                    observer.onNext(value);
                },
                detail::forwardError(observer), [observer, any, switchTo, group] {
                    if (*any)
                        observer.onCompleted();
                    else
                        group.add(switchTo.subscribe(detail::forwardAll(observer)));
                })));
            return Disposable(group);
        });
    }

    // --- Side effects

    template <class F>
    Observable doOnNext(F action) const {
        return lift<T>([action](const Observer<T>& observer) {
            return detail::linked<T>(observer, 
                [observer, action](const T& value) {
                    action(value);
                    observer.onNext(value);
                },
                detail::forwardError(observer), detail::forwardCompleted(observer));
        });
    }

    // A throwing action replaces the error with what it threw.
    template <class F>
    Observable doOnError(F action) const {
        return lift<T>([action](const Observer<T>& observer) {
            return detail::linked<T>(observer, [observer](const T& value) { observer.onNext(value); },
                                     [observer, action](Error error) {
                                         try {
                                             action(error);
                                         } catch (...) {
                                             error = std::current_exception();
                                         }
                                         observer.onError(std::move(error));
                                     },
                                     detail::forwardCompleted(observer));
        });
    }

    // A throwing action turns the completion into an error.
    template <class F>
    Observable doOnCompleted(F action) const {
        return lift<T>([action](const Observer<T>& observer) {
            return detail::linked<T>(observer, [observer](const T& value) { observer.onNext(value); },
                                     detail::forwardError(observer), [observer, action] {
                                         try {
                                             action();
                                         } catch (...) {
                                             observer.onError(std::current_exception());
                                             return;
                                         }
                                         observer.onCompleted();
                                     });
        });
    }

    // Runs before each subscription to this stream.
    template <class F>
    Observable doOnSubscribe(F action) const {
        auto source = *this;
        return create([source, action](const Observer<T>& observer) {
            action();
            return source.subscribe(detail::forwardAll(observer));
        });
    }

    // Runs when a subscription ends, however it ends (disposal, error or completion).
    template <class F>
    Observable doOnDispose(F action) const {
        auto source = *this;
        return create([source, action](const Observer<T>& observer) {
            auto subscription = source.subscribe(detail::forwardAll(observer));
            return Disposable::create([subscription, action] {
                subscription.dispose();
                try {
                    action();
                } catch (...) {
                    detail::reportHandlerException(std::current_exception());
                }
            });
        });
    }

    // --- Threads and time

    // Delivers the events through `scheduler`, one at a time and in order for each subscription,
    // also on a concurrent scheduler.
    Observable observeOn(SchedulerPtr scheduler) const;

    // Subscribes (runs the subscription's side effects) through `scheduler`.
    Observable subscribeOn(SchedulerPtr scheduler) const {
        auto source = *this;
        return create([source, scheduler](const Observer<T>& observer) {
            CompositeDisposable group;
            group.add(scheduler->schedule([source, observer, group] { group.add(source.subscribe(detail::forwardAll(observer))); }));
            return Disposable(group);
        });
    }

    // Subscribes once `delay` has passed on `scheduler`.
    Observable delaySubscription(Scheduler::Duration delay, SchedulerPtr scheduler) const {
        auto source = *this;
        return create([source, delay, scheduler](const Observer<T>& observer) {
            CompositeDisposable group;
            group.add(scheduler->scheduleAfter(
                delay, [source, observer, group] { group.add(source.subscribe(detail::forwardAll(observer))); }));
            return Disposable(group);
        });
    }

    // --- Sharing

    // One subscription to this stream shared by all current subscribers: made for the first,
    // disposed with the last, made anew after it has ended. Nothing is replayed: an element
    // emitted while subscribing the first subscriber reaches that subscriber only. The returned
    // stream holds this one; as with any hot source, subscribers that are never disposed live
    // as long as the shared connection does.
    Observable share() const;

    // --- Tracing and lifetimes

    // Writes one line for each event, the subscription and its disposal (see Trace.hpp).
    Observable debug(std::string label, std::string operation = {}) const {
        auto source = *this;
        return create([source, label, operation](const Observer<T>& observer) {
            detail::writeTrace(label, operation, detail::TraceKind::subscribed);
            auto subscription = source.subscribe(detail::linked<T>(observer, 
                [observer, label, operation](const T& value) {
                    if (detail::tracing())
                        detail::writeTrace(label, operation, detail::TraceKind::next, [&value] { return traceElement(value); });
                    observer.onNext(value);
                },
                [observer, label, operation](Error error) {
                    detail::writeTrace(label, operation, detail::TraceKind::error, {}, error);
                    observer.onError(std::move(error));
                },
                [observer, label, operation] {
                    detail::writeTrace(label, operation, detail::TraceKind::completed);
                    observer.onCompleted();
                }));
            return Disposable::create([subscription, label, operation] {
                subscription.dispose();
                detail::writeTrace(label, operation, detail::TraceKind::disposed);
            });
        });
    }

    // Pairs each element with `object`, held weakly: the subscription does not keep it alive.
    // Once the object is gone, the next element ends the stream with a silent completion (and
    // disposes the source); until then nothing happens. Errors and completion pass unchanged.
    template <class O>
    Observable<std::pair<std::shared_ptr<O>, T>> withUnretained(const std::shared_ptr<O>& object) const {
        return withUnretained(std::weak_ptr<O>(object));
    }
    template <class O>
    Observable<std::pair<std::shared_ptr<O>, T>> withUnretained(std::weak_ptr<O> object) const {
        return withUnretained(std::move(object), [](const std::shared_ptr<O>& strong, const T& value) {
            return std::pair<std::shared_ptr<O>, T>(strong, value);
        });
    }

    // The same with `selector(object, element)` building the element; the object is held strongly
    // only while the selector runs (and by whatever it returns).
    template <class O, class F,
              class R = std::decay_t<std::invoke_result_t<const F&, const std::shared_ptr<O>&, const T&>>>
    Observable<R> withUnretained(const std::shared_ptr<O>& object, F selector) const {
        return withUnretained(std::weak_ptr<O>(object), std::move(selector));
    }
    template <class O, class F,
              class R = std::decay_t<std::invoke_result_t<const F&, const std::shared_ptr<O>&, const T&>>>
    Observable<R> withUnretained(std::weak_ptr<O> object, F selector) const {
        return lift<R>([object, selector](const Observer<R>& observer) {
            return detail::linked<T>(observer, 
                [observer, object, selector](const T& value) {
                    if (auto strong = object.lock())
                        observer.onNext(selector(strong, value));
                    else
                        observer.onCompleted();
                },
                detail::forwardError(observer), detail::forwardCompleted(observer));
        });
    }

private:
    template <class U>
    friend class Observable;

    explicit Observable(std::shared_ptr<const SubscribeFunction> subscribe) : subscribe_(std::move(subscribe)) {}

    // An operator that maps each downstream observer to an observer of this stream.
    template <class U, class MakeObserver>
    Observable<U> lift(MakeObserver makeObserver) const {
        auto source = *this;
        return Observable<U>::create(
            [source, makeObserver](const Observer<U>& observer) { return source.subscribe(makeObserver(observer)); });
    }

    std::shared_ptr<const SubscribeFunction> subscribe_;
};

// Pairs the elements of two streams in order: the n-th element of `first` with the n-th of
// `second`, combined by `selector`. Subscribes to `first`, then `second`; completes once one of
// them has completed with no element left waiting for a partner; the first error ends it.
template <class A, class B, class F, class R = std::decay_t<std::invoke_result_t<const F&, const A&, const B&>>>
Observable<R> zip(const Observable<A>& first, const Observable<B>& second, F selector) {
    return Observable<R>::create([first, second, selector](const Observer<R>& observer) {
        struct State {
            detail::Gate gate;
            std::deque<A> as;
            std::deque<B> bs;
            bool doneA = false;
            bool doneB = false;
        };
        auto state = std::make_shared<State>();
        // Runs inside the gate only.
        auto step = [state, observer, selector] {
            while (!state->as.empty() && !state->bs.empty()) {
                std::optional<R> result;
                try {
                    result.emplace(selector(state->as.front(), state->bs.front()));
                } catch (...) {
                    observer.onError(std::current_exception());
                    return;
                }
                state->as.pop_front();
                state->bs.pop_front();
                observer.onNext(*result);
            }
            if ((state->doneA && state->as.empty()) || (state->doneB && state->bs.empty())) observer.onCompleted();
        };
        auto onError = [state, observer](Error error) {
            state->gate.run([observer, error] { observer.onError(error); });
        };
        CompositeDisposable group;
        group.add(first.subscribe(detail::linked<A>(observer, 
            [state, step](const A& value) {
                state->gate.run([state, step, value] {
                    state->as.push_back(value);
                    step();
                });
            },
            onError,
            [state, step] {
                state->gate.run([state, step] {
                    state->doneA = true;
                    step();
                });
            })));
        if (!observer.isDisposed())
            group.add(second.subscribe(detail::linked<B>(observer, 
                [state, step](const B& value) {
                    state->gate.run([state, step, value] {
                        state->bs.push_back(value);
                        step();
                    });
                },
                onError,
                [state, step] {
                    state->gate.run([state, step] {
                        state->doneB = true;
                        step();
                    });
                })));
        return Disposable(group);
    });
}

template <class A, class B>
Observable<std::pair<A, B>> zip(const Observable<A>& first, const Observable<B>& second) {
    return zip(first, second, [](const A& a, const B& b) { return std::pair<A, B>(a, b); });
}

// 0, 1, 2, ... every `period` on `scheduler`, the first after one period.
Observable<std::int64_t> interval(Scheduler::Duration period, SchedulerPtr scheduler);

// 0 once `delay` has passed on `scheduler`, then completion.
Observable<std::int64_t> timer(Scheduler::Duration delay, SchedulerPtr scheduler);

// --- Out-of-line members

namespace detail {

template <class T>
class ObserveOnState final : public ObserverBase<T>, public std::enable_shared_from_this<ObserveOnState<T>> {
public:
    ObserveOnState(Observer<T> downstream, SchedulerPtr scheduler)
        : downstream_(std::move(downstream)), scheduler_(std::move(scheduler)) {}

    void on(const Event<T>& event) override {
        {
            std::lock_guard lock(mutex_);
            if (disposed_.load()) return;
            queue_.push_back(event);
            if (scheduled_) return;
            scheduled_ = true;
        }
        // One drain at a time keeps delivery serial and ordered even on a concurrent scheduler.
        // The drain is never cancelled: it may be running already, and it checks for disposal.
        scheduler_->schedule([self = this->shared_from_this()] { self->drain(); });
    }

    bool isDisposed() const override { return disposed_.load() || downstream_.isDisposed(); }

    void dispose() {
        std::vector<Event<T>> dropped;
        std::lock_guard lock(mutex_);
        disposed_.store(true);
        dropped.swap(queue_);
    }

private:
    void drain() {
        std::vector<Event<T>> batch;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty() || disposed_.load()) {
                    scheduled_ = false;
                    return;
                }
                batch.swap(queue_);
            }
            for (const auto& event : batch) {
                if (disposed_.load()) break;
                downstream_.on(event);
            }
            batch.clear();
        }
    }

    Observer<T> downstream_;
    SchedulerPtr scheduler_;
    std::mutex mutex_;
    std::atomic<bool> disposed_{false};
    bool scheduled_ = false;
    std::vector<Event<T>> queue_;
};

template <class T>
class ConcatState final {
public:
    ConcatState(std::vector<Observable<T>> sources, Observer<T> observer)
        : sources_(std::move(sources)), observer_(std::move(observer)) {}

    SerialDisposable serial;

    // Subscribes to the next source. A source completing while the previous subscribe call is
    // still running (synchronously) makes that call go round again instead of nesting, so a long
    // list of synchronous sources does not grow the stack.
    static void next(const std::shared_ptr<ConcatState>& state) {
        {
            std::lock_guard lock(state->mutex_);
            if (state->running_) {
                state->again_ = true;
                return;
            }
            state->running_ = true;
        }
        for (;;) {
            const Observable<T>* source = nullptr;
            {
                std::lock_guard lock(state->mutex_);
                state->again_ = false;
                if (state->index_ < state->sources_.size()) source = &state->sources_[state->index_++];
            }
            if (!source) {
                state->observer_.onCompleted();
                return;
            }
            if (state->serial.isDisposed()) return;
            const auto& observer = state->observer_;
            state->serial.set(source->subscribe(detail::linked<T>(observer, [observer](const T& value) { observer.onNext(value); },
                                                                  forwardError(observer), [state] { next(state); })));
            std::lock_guard lock(state->mutex_);
            if (!state->again_) {
                state->running_ = false;
                return;
            }
        }
    }

private:
    const std::vector<Observable<T>> sources_;
    const Observer<T> observer_;
    std::mutex mutex_;
    std::size_t index_ = 0;
    bool running_ = false;
    bool again_ = false;
};

template <class T>
class ShareState final : public std::enable_shared_from_this<ShareState<T>> {
public:
    explicit ShareState(Observable<T> source) : source_(std::move(source)) {}

    Disposable subscribe(const Observer<T>& observer) {
        std::shared_ptr<SubjectCore<T>> subject;
        bool connect = false;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            if (!subject_) {
                subject_ = std::make_shared<SubjectCore<T>>(false);
                ++generation_;
                connect = true;
            }
            subject = subject_;
            generation = generation_;
            ++count_;
        }
        auto inner = subject->subscribe(observer);
        auto self = this->shared_from_this();
        if (connect) {
            auto connection = source_.subscribe(Observer<T>(std::make_shared<Connection>(self, subject, generation)));
            {
                std::lock_guard lock(mutex_);
                if (generation_ == generation && subject_) {
                    connection_ = connection;
                    connection = Disposable();
                }
            }
            // Still set: every subscriber left (or the source ended) while connecting.
            connection.dispose();
        }
        return Disposable::create([self, inner, generation] {
            inner.dispose();
            self->release(generation);
        });
    }

private:
    // Feeds the shared subject from the source. Released when the source subscription ends,
    // however it ends: then the next subscriber starts a new connection, and subscribers left
    // without a source (it went away without ending) are let go.
    class Connection final : public ObserverBase<T> {
    public:
        Connection(std::shared_ptr<ShareState> state, std::shared_ptr<SubjectCore<T>> subject, std::uint64_t generation)
            : state_(std::move(state)), subject_(std::move(subject)), generation_(generation) {}
        ~Connection() override { state_->ended(generation_); }
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        void on(const Event<T>& event) override {
            if (event.isTerminal()) state_->ended(generation_);
            subject_->on(event);
        }

    private:
        std::shared_ptr<ShareState> state_;
        std::shared_ptr<SubjectCore<T>> subject_;
        std::uint64_t generation_;
    };

    void ended(std::uint64_t generation) {
        Disposable connection;
        std::shared_ptr<SubjectCore<T>> subject;  // released outside the lock
        std::lock_guard lock(mutex_);
        if (generation != generation_ || !subject_) return;
        subject = std::move(subject_);
        count_ = 0;
        connection = std::move(connection_);
    }

    void release(std::uint64_t generation) {
        Disposable connection;
        std::shared_ptr<SubjectCore<T>> subject;
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_ || !subject_) return;
            if (--count_ > 0) return;
            subject = std::move(subject_);
            connection = std::move(connection_);
        }
        connection.dispose();
    }

    const Observable<T> source_;
    std::mutex mutex_;
    std::shared_ptr<SubjectCore<T>> subject_;
    std::uint64_t generation_ = 0;
    std::size_t count_ = 0;
    Disposable connection_;
};

}  // namespace detail

template <class T>
Observable<T> Observable<T>::concat(std::vector<Observable> sources) {
    return create([sources](const Observer<T>& observer) {
        auto state = std::make_shared<detail::ConcatState<T>>(sources, observer);
        detail::ConcatState<T>::next(state);
        return Disposable(state->serial);
    });
}

template <class T>
Observable<T> Observable<T>::observeOn(SchedulerPtr scheduler) const {
    auto source = *this;
    return create([source, scheduler](const Observer<T>& observer) {
        auto state = std::make_shared<detail::ObserveOnState<T>>(observer, scheduler);
        auto subscription = source.subscribe(Observer<T>(state));
        // Weak: the state holds this subscription's observer, so a strong hold here would keep
        // the subscription alive after its source has gone.
        return Disposable::create([weak = std::weak_ptr<detail::ObserveOnState<T>>(state), subscription] {
            subscription.dispose();
            if (auto state = weak.lock()) state->dispose();
        });
    });
}

template <class T>
Observable<T> Observable<T>::share() const {
    auto state = std::make_shared<detail::ShareState<T>>(*this);
    return create([state](const Observer<T>& observer) { return state->subscribe(observer); });
}

}  // namespace platform::rx
