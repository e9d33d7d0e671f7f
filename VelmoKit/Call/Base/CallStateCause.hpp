#pragma once

#include <string>

#include "VelmoKit/Call/Base/CallStateCode.hpp"

namespace VelmoKit {

// Why a call state changed; the kit makes these and hands them to the call delegate. A plain
// value: safe to copy and read from any thread.
struct CallStateCause {
    CallStateCode causeCode = CallStateCode::unknown;
    std::string causeDescription;

    // CallStateCause(causeCode: timeout, causeDescription: "Call exceeded max time in the queue")
    std::string description() const;

    friend bool operator==(const CallStateCause&, const CallStateCause&) = default;
};

}  // namespace VelmoKit
