/*
 * Builds the invitation service from the held current client and hands over the later-client
 * stream, so the service follows later registrations.
 */
#include "VelmoKit/Invitation/Nimbo/NimboInvitationPackage.hpp"

#include "VelmoKit/Invitation/Invitations.hpp"

namespace VelmoKit {

std::shared_ptr<Invitations> NimboInvitationPackage::invitations(const std::shared_ptr<UserResolver>& userResolver) const {
    return Invitations::create(client, userResolver, clients);
}

}  // namespace VelmoKit
