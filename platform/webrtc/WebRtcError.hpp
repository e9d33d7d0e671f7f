#pragma once

#include <string>

#include "platform/core/Error.hpp"

namespace platform::webrtc {

// What the engine reports through completions: a refused call, an unusable description,
// a closed connection, a capture that cannot start, or a failure a test asked for.
class WebRtcError : public Error {
public:
    enum class Kind { invalidState = 1, invalidDescription, closed, invalidCapture, injected };

    WebRtcError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

    Kind kind() const { return kind_; }
    const std::string& reason() const { return reason_; }

    std::string domain() const override { return "platform.webrtc"; }
    int code() const override { return static_cast<int>(kind_); }
    std::string description() const override;

private:
    Kind kind_;
    std::string reason_;
};

const char* toString(WebRtcError::Kind kind);

}  // namespace platform::webrtc
