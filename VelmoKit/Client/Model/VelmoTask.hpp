#pragma once

#include <concepts>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace VelmoKit {

// The result handed to every completion of the public kit: success with a value, or error with
// an error of the operation's error type. A plain value: copy it and hand it between threads as
// far as its payload allows.
template <class T, class E>
    requires std::derived_from<E, std::exception>
class VelmoTask {
public:
    using Value = T;
    using Failure = E;

    enum class Case { success, error };

    static VelmoTask success(T value) { return VelmoTask(std::in_place_index<0>, std::move(value)); }
    static VelmoTask error(E error) { return VelmoTask(std::in_place_index<1>, std::move(error)); }

    Case kind() const { return value_ ? Case::success : Case::error; }

    // The value of a success; none for an error. Read from a task the caller holds, it is the
    // task's own value (valid while the task lives, so `for (auto& item : *task.value())` walks
    // the task's list); read from a temporary task, the value is moved out of it.
    const std::optional<T>& value() const& { return value_; }
    std::optional<T> value() && { return std::move(value_); }
    std::optional<T> value() const&& { return value_; }
    // The error of an error; none for a success.
    std::optional<E> error() const { return error_; }

    // A success yields the transform's result (which may be an error); an error stays the same
    // error and the transform does not run.
    template <class F, class R = std::invoke_result_t<const F&, const T&>>
    R flatMap(F transform) const {
        static_assert(std::is_same_v<typename R::Failure, E>, "flatMap keeps the error type");
        return fold([&](const T& value) { return transform(value); },
                    [](const E& failure) { return R::error(failure); });
    }

    // A success yields a success of the transformed value; an error stays the same error.
    template <class F, class U = std::decay_t<std::invoke_result_t<const F&, const T&>>>
    VelmoTask<U, E> map(F transform) const {
        return flatMap([&](const T& value) { return VelmoTask<U, E>::success(transform(value)); });
    }

    template <class F>
    void doOnSuccess(F action) const {
        fold([&](const T& value) { action(value); }, [](const E&) {});
    }

    template <class F>
    void doOnError(F action) const {
        fold([](const T&) {}, [&](const E& failure) { action(failure); });
    }

private:
    VelmoTask(std::in_place_index_t<0>, T value) : value_(std::move(value)) {}
    VelmoTask(std::in_place_index_t<1>, E error) : error_(std::move(error)) {}

    // Runs exactly one of the two actions.
    template <class S, class F>
    decltype(auto) fold(S&& onSuccess, F&& onFailure) const {
        if (value_) return onSuccess(*value_);
        return onFailure(*error_);
    }

    // Exactly one of the two is set. Kept as optionals so that value() can hand out the task's own.
    std::optional<T> value_;
    std::optional<E> error_;
};

}  // namespace VelmoKit
