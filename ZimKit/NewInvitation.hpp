#pragma once

#include <string>

#include "ZimKit/Invitation.hpp"
#include "ZimKit/Room.hpp"

namespace ZimKit {

// An invitation that reached this user, with the room it invites into.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct NewInvitation {
    Invitation invitation;
    Room room;

    // The room's token and ICE credentials are masked.
    std::string description() const { return invitation.description() + "\n" + room.description(); }

    friend bool operator==(const NewInvitation&, const NewInvitation&) = default;
};

}  // namespace ZimKit
