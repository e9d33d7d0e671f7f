/*
 * Answers service permissions by mapping each service kind to one capability name and scanning the
 * list for it; an empty list denies every service.
 */
#include "KorKit/CapabilityValidator.hpp"

namespace KorKit {

bool CapabilityValidator::hasPermission(ServiceKind service) const {
    switch (service) {
        case ServiceKind::chat: return hasCapabilityNamed("chat");
        case ServiceKind::contact: return hasCapabilityNamed("contacts");
        case ServiceKind::presence: return hasCapabilityNamed("presence");
        default: return false;
    }
}

bool CapabilityValidator::hasCapabilityNamed(std::string_view name) const {
    for (const auto& capability : capabilities)
        if (capability.name() == name) return true;
    return false;
}

}  // namespace KorKit
