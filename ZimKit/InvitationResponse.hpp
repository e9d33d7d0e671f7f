#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/json/Json.hpp"

namespace ZimKit {

// The server's reply to an outgoing invitation or invitation request.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct InvitationResponse {
    std::string fromAddress;  // "from"
    std::string toAddress;    // "to"
    std::string whoAccepted;

    static InvitationResponse decode(const platform::json::Value& value);
    // {"from", "to", "whoAccepted"}.
    nlohmann::json encode() const;
    std::string description() const;

    friend bool operator==(const InvitationResponse&, const InvitationResponse&) = default;
};

}  // namespace ZimKit
