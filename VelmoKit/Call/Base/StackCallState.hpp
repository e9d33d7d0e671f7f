#pragma once

namespace VelmoKit {

// The states of a one-to-one call, in their order; a call starts unconnected. Its hash
// (std::hash) is its position.
enum class StackCallState { unconnected, trying, queued, connecting, connected, hold, unavailable, disconnected };

// The case name: "unconnected", "trying", ...
const char* toString(StackCallState state);

}  // namespace VelmoKit
