#pragma once

#include <string>
#include <vector>

#include "platform/json/Json.hpp"

namespace KorKit {

// One application-server user's identity.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct UserDetail {
    std::string alias;
    std::string domain;
    std::string email;
    std::string username;
    std::string userId;                 // "id"
    std::vector<std::string> mobilePhones;  // "mobilePhone"

    // Keys read in this order: "alias", "domain", "email", "username", "id", "mobilePhone";
    // each required. Throws platform::json::DecodingError.
    static UserDetail decode(const platform::json::Value& value);

    // The five public keys; the user id stays out of the encoded form.
    platform::json::Json encode() const;

    std::string description() const;
};

}  // namespace KorKit
