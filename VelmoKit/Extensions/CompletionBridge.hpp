#pragma once

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "VelmoKit/Client/Model/VelmoTask.hpp"
#include "VelmoKit/VelmoLog.hpp"
#include "platform/core/Error.hpp"
#include "platform/log/Log.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

// The error types completions take: each has an internal-error case carrying a text.
template <class E>
concept TaskError = std::derived_from<E, platform::Error> && requires(std::string text) {
    { E::internalError(text) } -> std::same_as<E>;
};

// A failure as the completion's error type. Callers adapt their failures first; anything else
// that still gets here becomes an internal error with its localized description rather than a
// wrong value.
template <TaskError E>
E taskError(const std::exception_ptr& error) {
    if (const auto* own = platform::errorAs<E>(error)) return *own;
    if (const auto* other = platform::errorAs<platform::Error>(error)) return E::internalError(other->localizedDescription());
    return E::internalError(platform::describe(error));
}

namespace detail {

template <class T, TaskError E>
class CompletionSink {
public:
    CompletionSink(std::function<void(VelmoTask<T, E>)> completion, platform::log::SourceLocation operation)
        : completion_(std::move(completion)), operation_(operation) {}

    void next(const T& value) {
        received_ = true;
        call(VelmoTask<T, E>::success(value));
    }

    void failed(const std::exception_ptr& error) {
        const auto failure = taskError<E>(error);
        if (completion_) {
            call(VelmoTask<T, E>::error(failure));
        } else {
            VelmoLog::sharedInstance().error([&] { return failure.description(); }, operation_);
        }
    }

    // A stream that ends without any element still answers the caller once.
    void completed() {
        if (!received_ && completion_) call(VelmoTask<T, E>::error(E::internalError("No result")));
    }

private:
    // A completion that throws is reported here: handing its exception back to the stream would
    // turn it into a second, failing call of the same completion.
    void call(const VelmoTask<T, E>& task) {
        if (!completion_) return;
        try {
            completion_(task);
        } catch (const std::exception& e) {
            const std::string what = e.what();
            VelmoLog::sharedInstance().error([&] { return "Completion failed: " + what; }, operation_);
        } catch (...) {
            VelmoLog::sharedInstance().error([] { return std::string("Completion failed"); }, operation_);
        }
    }

    const std::function<void(VelmoTask<T, E>)> completion_;
    const platform::log::SourceLocation operation_;
    bool received_ = false;  // events of one subscription are serialised
};

}  // namespace detail

// The completion bridge: subscribes `stream` at once (a cold stream starts its work now) and
// turns its events into calls of `completion`: a success per element, an error for a failure,
// and, for a stream that ends without any element, an internal error "No result", so every
// operation answers its caller. Without a completion the work is still done; a failure then
// reaches nobody and is written at error level under `operation` (the caller's function, or the
// name the caller gives from inside a lambda). Once the returned subscription is disposed, the
// completion is not called any more.
//
// The completion runs on the thread on which the stream delivers; callers that need another
// thread schedule the stream before handing it over.
template <TaskError E, class T>
platform::rx::Disposable subscribe(const platform::rx::Observable<T>& stream,
                                   std::type_identity_t<std::function<void(VelmoTask<T, E>)>> completion,
                                   platform::log::SourceLocation operation = platform::log::SourceLocation::current()) {
    auto sink = std::make_shared<detail::CompletionSink<T, E>>(std::move(completion), operation);
    return stream.subscribe([sink](const T& value) { sink->next(value); },
                            [sink](platform::rx::Error error) { sink->failed(error); }, [sink] { sink->completed(); });
}

}  // namespace VelmoKit
