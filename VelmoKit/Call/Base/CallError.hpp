#pragma once

#include <string>

#include "VelmoKit/Call/Base/StackCallState.hpp"
#include "platform/core/Error.hpp"

namespace VelmoKit {

// A call operation asked for in a state that does not allow it; carries the state read at the
// call. A plain value: safe to copy and read from any thread.
class CallError : public platform::Error {
public:
    enum class Case { invalidState };

    static CallError invalidState(StackCallState state) { return CallError(state); }

    Case kind() const { return Case::invalidState; }
    StackCallState state() const { return state_; }

    std::string domain() const override { return "VelmoKit.CallError"; }
    int code() const override { return 0; }
    // invalidState(state: "queued")
    std::string description() const override;

    friend bool operator==(const CallError& a, const CallError& b) { return a.state_ == b.state_; }

private:
    explicit CallError(StackCallState state) : state_(state) {}

    StackCallState state_;
};

}  // namespace VelmoKit
