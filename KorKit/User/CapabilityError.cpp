/*
 * Gives a refused-capability error its readable text, which names the required capability in
 * quotes.
 */
#include "KorKit/User/CapabilityError.hpp"

#include "KorKit/Description.hpp"

namespace KorKit {

std::string CapabilityError::description() const {
    return "requiredCapabilityNotGranted(capability: " + description::quoted(capability_) + ")";
}

}  // namespace KorKit
