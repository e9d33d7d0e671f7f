/*
 * Builds a ChatMessage from a server JSON object by reading its "text", "id", "from" and "ts"
 * keys, and makes copies with a different owner.
 */
#include "KorKit/Chat/Model/ChatMessage.hpp"

namespace KorKit {

ChatMessage ChatMessage::decode(const platform::json::Value& value) {
    value.requireObject();
    ChatMessage message;
    message.message = value.get<std::string>("text");
    message.chatID = value.get<std::string>("id");
    message.owner = value.get<std::string>("from");
    message.date = value.get<double>("ts");
    return message;
}

ChatMessage ChatMessage::withOwnerResolved(std::string resolvedOwner) const {
    // The whole message is copied, so only owner differs from the source, which stays unchanged.
    auto copy = *this;
    copy.owner = std::move(resolvedOwner);
    return copy;
}

}  // namespace KorKit
