#pragma once

#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "KorKit/User/CapabilityError.hpp"

namespace VelmoKit {

// A service of the public kit, or the capability error that refused it (no signed-in user, or
// one without the capability). A plain value; safe to hand between threads.
template <class S>
class VelmoService {
public:
    enum class Case { success, error };

    static VelmoService success(std::shared_ptr<S> service) { return VelmoService(std::move(service)); }
    static VelmoService error(KorKit::CapabilityError error) { return VelmoService(std::move(error)); }

    Case kind() const { return state_.index() == 0 ? Case::success : Case::error; }

    // The service of a success; null for an error.
    std::shared_ptr<S> value() const {
        if (state_.index() == 0) return std::get<0>(state_);
        return nullptr;
    }
    // The capability error of an error, as a general error value; null for a success.
    std::exception_ptr error() const {
        if (state_.index() == 1) return std::make_exception_ptr(std::get<1>(state_));
        return nullptr;
    }

private:
    explicit VelmoService(std::shared_ptr<S> service) : state_(std::in_place_index<0>, std::move(service)) {}
    explicit VelmoService(KorKit::CapabilityError error) : state_(std::in_place_index<1>, std::move(error)) {}

    std::variant<std::shared_ptr<S>, KorKit::CapabilityError> state_;
};

}  // namespace VelmoKit
