#pragma once

#include <string>

#include "platform/json/Json.hpp"

namespace ZimKit {

// The signalling session a login yields.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct Session {
    std::string token;
    std::string username;
    std::string peerID;

    Session() = default;
    Session(std::string username, std::string token, std::string peerID)
        : token(std::move(token)), username(std::move(username)), peerID(std::move(peerID)) {}

    // Reads "token", "username" and "id", all required strings.
    static Session decode(const platform::json::Value& value);

    // Every field but the token, which is masked.
    std::string description() const;

    friend bool operator==(const Session&, const Session&) = default;
};

}  // namespace ZimKit
