#pragma once

#include <concepts>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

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

    Case kind() const { return state_.index() == 0 ? Case::success : Case::error; }

    // The value of a success; none for an error.
    std::optional<T> value() const {
        if (state_.index() == 0) return std::get<0>(state_);
        return std::nullopt;
    }
    // The error of an error; none for a success.
    std::optional<E> error() const {
        if (state_.index() == 1) return std::get<1>(state_);
        return std::nullopt;
    }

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
    template <std::size_t I, class A>
    VelmoTask(std::in_place_index_t<I> index, A&& payload) : state_(index, std::forward<A>(payload)) {}

    // Runs exactly one of the two actions.
    template <class S, class F>
    decltype(auto) fold(S&& onSuccess, F&& onFailure) const {
        if (state_.index() == 0) return onSuccess(std::get<0>(state_));
        return onFailure(std::get<1>(state_));
    }

    std::variant<T, E> state_;
};

}  // namespace VelmoKit
