#pragma once

#include <string>
#include <vector>

#include "KorKit/User/UserDetail.hpp"
#include "platform/json/Json.hpp"

namespace KorKit {

// The keys of the group requests and events.
namespace GroupsApiField {
inline constexpr const char* participating = "participating";
inline constexpr const char* groupId = "groupId";
inline constexpr const char* groupList = "groupList";
}  // namespace GroupsApiField

// One user group of the application server.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct Group {
    std::string groupId;
    std::string name;
    std::vector<std::string> participants;  // user addresses, in server order
    UserDetail owner;

    // "groupId", "name", "participants" and "owner" (a whole UserDetail) required.
    static Group decode(const platform::json::Value& value);

    std::string description() const;
};

}  // namespace KorKit
