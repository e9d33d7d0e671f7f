#pragma once

#include <string>
#include <vector>

#include "platform/json/Json.hpp"

namespace KorKit {

// Every name under which one user is known, as the server resolves any one of them.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct AddressResolved {
    std::string userID;  // "id"
    std::string alias;
    std::string domain;
    std::string username;
    std::string gatewayUsername;
    std::string email;
    std::vector<std::string> mobilePhones;  // "mobilePhone"

    // Keys read in this order, each required: "id", "alias", "email", "domain", "username",
    // "gatewayUsername", "mobilePhone".
    static AddressResolved decode(const platform::json::Value& value);

    // The user's address on the application server: "kor-user:" and the user id.
    std::string korUri() const;
};

}  // namespace KorKit
