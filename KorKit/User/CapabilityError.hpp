#pragma once

#include <string>

#include "platform/core/Error.hpp"

namespace KorKit {

// Refusal of a service that needs a capability while no signed-in user's capabilities are known.
//
// Threads: a plain value (an error object): copy it and hand it between threads freely; one
// instance is not safe for concurrent mutation.
class CapabilityError : public platform::Error {
public:
    enum class Case { requiredCapabilityNotGranted };

    static CapabilityError requiredCapabilityNotGranted(std::string capability) {
        return CapabilityError(std::move(capability));
    }

    Case kind() const { return Case::requiredCapabilityNotGranted; }
    // The name of the refused service's capability.
    const std::string& capability() const { return capability_; }

    std::string domain() const override { return "KorKit.CapabilityError"; }
    int code() const override { return 0; }
    std::string description() const override;

    friend bool operator==(const CapabilityError& a, const CapabilityError& b) { return a.capability_ == b.capability_; }

private:
    explicit CapabilityError(std::string capability) : capability_(std::move(capability)) {}

    std::string capability_;
};

}  // namespace KorKit
