#pragma once

#include <cstdint>
#include <string>

#include "KorKit/User/UserDetail.hpp"
#include "platform/core/Types.hpp"
#include "platform/json/Json.hpp"

namespace KorKit {

// The login session of the sign-in reply.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct Session {
    UserDetail userDetail;   // "userObj"
    std::string token;       // the session token: a secret, never described or logged
    platform::Date from;
    std::string sessionID;   // "id"
    std::string registered;
    std::int64_t to = 0;

    // Keys read in this order: "to", "id", "registered", "from", "userObj", "token"; each
    // required. Throws platform::json::DecodingError.
    static Session decode(const platform::json::Value& value);

    std::string description() const;
};

}  // namespace KorKit
