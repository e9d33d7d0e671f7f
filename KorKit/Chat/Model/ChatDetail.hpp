#pragma once

#include <string>
#include <vector>

#include "platform/json/Json.hpp"

namespace KorKit {

// One application-server chat as the server describes it.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct ChatDetail {
    std::vector<std::string> composing;  // the users writing at the moment
    double createdAt = 0;                // as the server sends it, no unit conversion
    std::string chatID;                  // "id": matches events to their chat
    std::vector<std::string> invited;
    bool isPublic = false;
    std::string topic;  // "name"
    std::string owner;
    std::string type;  // as sent, not read as a ChatType
    std::vector<std::string> participants;

    // Keys read in this order, each required: "composing", "createdAt", "id", "invited",
    // "isPublic", "name", "owner", "type", "participants". Throws platform::json::DecodingError.
    static ChatDetail decode(const platform::json::Value& value);

    std::string description() const;

    friend bool operator==(const ChatDetail&, const ChatDetail&) = default;
};

}  // namespace KorKit
