#pragma once

#include <string>

#include "platform/json/Json.hpp"

namespace KorKit {

// One message posted in a chat.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct ChatMessage {
    std::string owner;    // "from": the sender as the server names it
    std::string message;  // "text"
    double date = 0;      // "ts", as the server sends it
    std::string chatID;   // "id": the chat it was posted in

    // Keys read in this order, each required: "text", "id", "from", "ts".
    static ChatMessage decode(const platform::json::Value& value);

    // A copy sent by `owner` instead (the public kit puts the resolved user name here).
    ChatMessage withOwnerResolved(std::string resolvedOwner) const;

    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

}  // namespace KorKit
