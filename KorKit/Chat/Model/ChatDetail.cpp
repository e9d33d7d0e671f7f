/*
 * Decodes a ChatDetail from a JSON object and renders all of its fields as labeled text through
 * Description.
 */
#include "KorKit/Chat/Model/ChatDetail.hpp"

#include "KorKit/Description.hpp"

namespace KorKit {

// requireObject runs first, so a value that is not an object fails before any key is read; the
// server's "name" is stored as topic.
ChatDetail ChatDetail::decode(const platform::json::Value& value) {
    value.requireObject();
    ChatDetail detail;
    detail.composing = value.get<std::vector<std::string>>("composing");
    detail.createdAt = value.get<double>("createdAt");
    detail.chatID = value.get<std::string>("id");
    detail.invited = value.get<std::vector<std::string>>("invited");
    detail.isPublic = value.get<bool>("isPublic");
    detail.topic = value.get<std::string>("name");
    detail.owner = value.get<std::string>("owner");
    detail.type = value.get<std::string>("type");
    detail.participants = value.get<std::vector<std::string>>("participants");
    return detail;
}

// Fields are listed in declaration order under their member names, so the server's "name" shows up
// as topic.
std::string ChatDetail::description() const {
    return Description("ChatDetail")
        .field("composing", composing)
        .field("createdAt", createdAt)
        .field("chatID", chatID)
        .field("invited", invited)
        .field("isPublic", isPublic)
        .field("topic", topic)
        .field("owner", owner)
        .field("type", type)
        .field("participants", participants)
        .str();
}

}  // namespace KorKit
