/*
 * Renders a Capability for debugging as its kind, domain or user, followed by its quoted name.
 */
#include "KorKit/User/Capability.hpp"

#include "KorKit/Description.hpp"

namespace KorKit {

std::string debugDescription(const Capability& capability) {
    return std::string("KorKit.Capability.") + (capability.kind() == Capability::Case::domain ? "domain" : "user") +
           "(name: " + description::quoted(capability.name()) + ")";
}

}  // namespace KorKit
