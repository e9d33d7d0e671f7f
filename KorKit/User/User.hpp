#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KorKit/Register/Session.hpp"
#include "KorKit/User/Capability.hpp"
#include "KorKit/User/Credential.hpp"
#include "platform/json/Json.hpp"

namespace KorKit {

// The signed-in user of the application server, as the sign-in reply describes it, completed
// with the first credential record.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct User {
    std::string token;      // the access token ("access_token"): a secret, never described or logged
    std::string tokenType;  // "token_type"
    Session session;
    std::vector<Capability> capabilities;  // the "domain" ones, then the "user" ones
    std::optional<Credential> credential;  // not decoded; set by the sign-in

    // Reads "access_token", "token_type", "session", then "capabilities" with its lists
    // "domain" and "user"; each required. Throws platform::json::DecodingError.
    static User decode(const platform::json::Value& value);

    // {"Authorization": "<token type> <access token>"}: the headers of every authenticated request.
    std::map<std::string, std::string> authorizationHeader() const;

    std::string description() const;
};

}  // namespace KorKit
