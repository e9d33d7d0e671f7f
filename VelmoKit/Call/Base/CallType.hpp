#pragma once

namespace VelmoKit {

// Whether a one-to-one call was placed by this device or received. Its hash (std::hash) is its
// position.
enum class CallType { outgoing, incoming };

// The case name: "outgoing" or "incoming".
inline const char* toString(CallType type) { return type == CallType::outgoing ? "outgoing" : "incoming"; }

}  // namespace VelmoKit
