#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace VelmoKit {

// Why a call state changed, as the SIP response code of the same meaning; unknown (699) stands
// for a cause that has no code of its own. The enumerators are in their declared order, which is
// also their hash (see std::hash below), not their code.
//
// Threads: a plain value and pure functions; safe to use from any thread.
enum class CallStateCode {
    ok = 200,
    ringing = 180,
    sessionProgress = 183,
    temporarilyUnavailable = 480,
    busyHere = 486,
    timeout = 408,
    servererror = 500,
    busyEveryWhere = 600,
    declined = 603,
    unknown = 699,
};

// The integer code (ok: 200).
inline int rawValue(CallStateCode code) { return static_cast<int>(code); }
// The case whose code is exactly `value`; none for any other integer.
std::optional<CallStateCode> callStateCodeFromRawValue(int value);
// The declared position, 0 to 9 (timeout: 5).
std::size_t position(CallStateCode code);
// The case name: "ok", "busyHere", ...
const char* toString(CallStateCode code);

}  // namespace VelmoKit

template <>
struct std::hash<VelmoKit::CallStateCode> {
    std::size_t operator()(VelmoKit::CallStateCode code) const noexcept { return VelmoKit::position(code); }
};
