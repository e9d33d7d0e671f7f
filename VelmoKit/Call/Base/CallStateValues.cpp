/*
 * Maps CallStateCode between its cases, SIP integers, declared positions and names, names the
 * StackCallState cases, and formats CallStateCause. The one kCodes table fixes the order that both
 * the integer lookup and the position, and so the hash, depend on.
 */
#include "VelmoKit/Call/Base/CallStateCause.hpp"
#include "VelmoKit/Call/Base/StackCallState.hpp"

#include <array>

namespace VelmoKit {

namespace {

// Must list every case in declared order: position and the hash are indices into this table, and
// callStateCodeFromRawValue finds only the cases listed here.
constexpr std::array<CallStateCode, 10> kCodes = {
    CallStateCode::ok,       CallStateCode::ringing,     CallStateCode::sessionProgress, CallStateCode::temporarilyUnavailable,
    CallStateCode::busyHere, CallStateCode::timeout,     CallStateCode::servererror,     CallStateCode::busyEveryWhere,
    CallStateCode::declined, CallStateCode::unknown,
};

}  // namespace

// A linear search by integer: 486 gives busyHere, and 404 gives none.
std::optional<CallStateCode> callStateCodeFromRawValue(int value) {
    for (const auto code : kCodes)
        if (rawValue(code) == value) return code;
    return std::nullopt;
}

// The index in kCodes, so timeout gives 5; a value that is not one of the cases gives 10, one past
// the last index.
std::size_t position(CallStateCode code) {
    for (std::size_t i = 0; i < kCodes.size(); ++i)
        if (kCodes[i] == code) return i;
    return kCodes.size();
}

const char* toString(CallStateCode code) {
    switch (code) {
        case CallStateCode::ok: return "ok";
        case CallStateCode::ringing: return "ringing";
        case CallStateCode::sessionProgress: return "sessionProgress";
        case CallStateCode::temporarilyUnavailable: return "temporarilyUnavailable";
        case CallStateCode::busyHere: return "busyHere";
        case CallStateCode::timeout: return "timeout";
        case CallStateCode::servererror: return "servererror";
        case CallStateCode::busyEveryWhere: return "busyEveryWhere";
        case CallStateCode::declined: return "declined";
        case CallStateCode::unknown: return "unknown";
    }
    return "unknown";
}

// Prints the case name, not the integer, so a timeout cause reads causeCode: timeout. The
// description text is placed between quotes as it is.
std::string CallStateCause::description() const {
    return std::string("CallStateCause(causeCode: ") + toString(causeCode) + ", causeDescription: \"" + causeDescription +
           "\")";
}

const char* toString(StackCallState state) {
    switch (state) {
        case StackCallState::unconnected: return "unconnected";
        case StackCallState::trying: return "trying";
        case StackCallState::queued: return "queued";
        case StackCallState::connecting: return "connecting";
        case StackCallState::connected: return "connected";
        case StackCallState::hold: return "hold";
        case StackCallState::unavailable: return "unavailable";
        case StackCallState::disconnected: return "disconnected";
    }
    return "unconnected";
}

}  // namespace VelmoKit
