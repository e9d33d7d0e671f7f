#pragma once

#include <map>
#include <string>

#include "ZimKit/InvitationRequest.hpp"

namespace VelmoKit {

// An invitation request another user sent, as the application sees it: both users by their user
// names, and the signalling record unchanged (it goes back with a decline or a reply). A plain
// value; safe to copy between threads.
struct VelmoInvitationRequest {
    std::string fromUsername;
    std::string toUsername;
    ZimKit::InvitationRequest invitationRequest;

    const std::string& invitationID() const { return invitationRequest.invitationID; }
    const std::map<std::string, bool>& mediaTypes() const { return invitationRequest.mediatypes; }
};

}  // namespace VelmoKit
