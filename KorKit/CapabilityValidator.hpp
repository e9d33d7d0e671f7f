#pragma once

#include <string_view>
#include <vector>

#include "KorKit/ServiceKind.hpp"
#include "KorKit/User/Capability.hpp"

namespace KorKit {

// Whether the signed-in user's capabilities cover a service.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct CapabilityValidator {
    std::vector<Capability> capabilities;

    // Chat needs "chat", contacts "contacts", presence "presence", of either scope; every other
    // service is answered no.
    bool hasPermission(ServiceKind service) const;
    // A capability of either scope with exactly this name.
    bool hasCapabilityNamed(std::string_view name) const;
};

}  // namespace KorKit
