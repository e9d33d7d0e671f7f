/*
 * Decodes a group from a JSON object and renders it as text for logs. Decode reads every member as
 * required, so one missing key fails the whole group.
 */
#include "KorKit/Group/Model/Group.hpp"

#include "KorKit/Description.hpp"

namespace KorKit {

Group Group::decode(const platform::json::Value& value) {
    // Rejects a value that is not an object before any member is read.
    value.requireObject();
    Group group;
    group.groupId = value.get<std::string>("groupId");
    group.name = value.get<std::string>("name");
    group.participants = value.get<std::vector<std::string>>("participants");
    group.owner = value.get<UserDetail>("owner");
    return group;
}

std::string Group::description() const {
    return Description("Group")
        .field("groupId", groupId)
        .field("name", name)
        .field("participants", participants)
        .field("owner", owner)
        .str();
}

}  // namespace KorKit
