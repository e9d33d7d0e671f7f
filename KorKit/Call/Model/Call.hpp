#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Error.hpp"
#include "platform/json/Json.hpp"

namespace KorKit {

// The state of a one-to-one call record; raw values are the case names.
enum class CallState {
    queued,
    routed,
    rejected,
    finished,
    active,
    timeout,
    servererror,
    noattended,
    notallowed,
    unavailable,
    inactive,
    badrequest,
    missed,
};

std::string_view rawValue(CallState state);
// Exact, case-sensitive match of the whole text.
std::optional<CallState> callStateFromRawValue(std::string_view text);

// A call record whose state names no CallState.
//
// Threads: a plain value (an error object): copy it and hand it between threads freely; one
// instance is not safe for concurrent mutation.
class CallStateError : public platform::Error {
public:
    enum class Case { unknownState };

    static CallStateError unknownState(std::string state) { return CallStateError(std::move(state)); }

    Case kind() const { return Case::unknownState; }
    const std::string& state() const { return state_; }

    std::string domain() const override { return "KorKit.CallStateError"; }
    int code() const override { return 0; }
    std::string description() const override { return "Unknown call state: " + state_; }

private:
    explicit CallStateError(std::string state) : state_(std::move(state)) {}
    std::string state_;
};

// The keys of the call request bodies.
namespace CallApiField {
inline constexpr const char* caller = "caller";
inline constexpr const char* callee = "callee";
inline constexpr const char* context = "context";
inline constexpr const char* state = "state";
}  // namespace CallApiField

// The application server's record of one one-to-one call.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct Call {
    std::string callee;
    std::string callID;  // "id"
    std::map<std::string, std::string> context;
    CallState state = CallState::queued;

    bool queued() const { return state == CallState::queued; }
    bool error() const { return state == CallState::servererror; }

    // "state" first (an unknown text throws CallStateError), then "callee", "context" (texts
    // only) and "id", each required (platform::json::DecodingError).
    static Call decode(const platform::json::Value& value);
};

}  // namespace KorKit
