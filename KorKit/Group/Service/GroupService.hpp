#pragma once

#include <string>
#include <vector>

#include "KorKit/Group/Model/Group.hpp"
#include "KorKit/Service.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Observable.hpp"

namespace KorKit {

// User groups on the application server. Every stream is cold: subscribing sends the request.
//
// Threads: every operation may be called from any thread. Each stream delivers on the thread its
// implementation names (the application-server one: the scheduler of the socket it was built on).
class GroupService : public Service {
public:
    // The groups, with the flag telling the server whether to list only those the user is in.
    virtual platform::rx::Observable<std::vector<Group>> groups(bool userIsParticipanting) = 0;
    virtual platform::rx::Observable<Group> group(const std::string& groupId) = 0;
    virtual platform::rx::Observable<platform::Unit> addUserToGroup(const std::string& groupId) = 0;
    virtual platform::rx::Observable<platform::Unit> removeUserFromAllGroups() = 0;
};

}  // namespace KorKit
