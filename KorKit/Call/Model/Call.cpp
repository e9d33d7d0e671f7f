/*
 * Maps call states to and from their wire texts through one table indexed by the enum's value, and
 * uses that mapping to decode a Call from a JSON object.
 */
#include "KorKit/Call/Model/Call.hpp"

#include <array>

namespace KorKit {

namespace {

// The order must follow CallState's declaration: index 4 holds "active" because active is the
// fifth case.
constexpr std::array<std::string_view, 13> kRawValues = {
    "queued", "routed", "rejected", "finished", "active", "timeout", "servererror",
    "noattended", "notallowed", "unavailable", "inactive", "badrequest", "missed",
};

}  // namespace

// .at throws std::out_of_range for a value cast outside the thirteen cases.
std::string_view rawValue(CallState state) { return kRawValues.at(static_cast<std::size_t>(state)); }

std::optional<CallState> callStateFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < kRawValues.size(); ++i)
        if (kRawValues[i] == text) return static_cast<CallState>(i);
    return std::nullopt;
}

Call Call::decode(const platform::json::Value& value) {
    value.requireObject();
    Call call;
    const auto state = value.get<std::string>("state");
    const auto known = callStateFromRawValue(state);
    // The state is checked before the other keys, so {"state": "ringing"} throws CallStateError
    // even when "callee" is missing.
    if (!known) throw CallStateError::unknownState(state);
    call.state = *known;
    call.callee = value.get<std::string>("callee");
    call.context = value.get<std::map<std::string, std::string>>("context");
    call.callID = value.get<std::string>("id");
    return call;
}

}  // namespace KorKit
