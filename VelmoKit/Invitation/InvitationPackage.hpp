#pragma once

#include <memory>

#include "VelmoKit/Stack/Stack.hpp"

namespace VelmoKit {

class Invitations;
class UserResolver;

// The media stack's factory of the invitation-request service.
// Threads: safe to call from any thread; what the service delivers, and where, is said on
// Invitations.
class InvitationPackage : public Package {
public:
    // A new service on the package's media client; subscribes and sends nothing.
    virtual std::shared_ptr<Invitations> invitations(const std::shared_ptr<UserResolver>& userResolver) const = 0;
};

}  // namespace VelmoKit
