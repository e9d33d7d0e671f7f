/*
 * Renders a PermissionError as its notGranted case naming the permission.
 */
#include "VelmoKit/Client/PermissionError.hpp"

#include "VelmoKit/ErrorText.hpp"

namespace VelmoKit {

std::string PermissionError::description() const {
    return errortext::caseText("notGranted", {{"permission", permission_}});
}

}  // namespace VelmoKit
