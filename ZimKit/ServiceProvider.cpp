/*
 * Maps each service name to a newly built service, each sharing the provider's socket holder, so
 * every service reads the same current socket.
 */
#include "ZimKit/ServiceProvider.hpp"

#include "ZimKit/RegisterService.hpp"
#include "ZimKit/ZimInvitationRequestService.hpp"
#include "ZimKit/ZimInvitationService.hpp"
#include "ZimKit/ZimRoomService.hpp"

namespace ZimKit {

std::shared_ptr<Service> ServiceProvider::service(Name name) const {
    switch (name) {
        case Name::register_: return std::make_shared<RegisterService>(socketClient_);
        case Name::room: return std::make_shared<ZimRoomService>(socketClient_);
        case Name::invitation: return std::make_shared<ZimInvitationService>(socketClient_);
        case Name::invitationRequest: return std::make_shared<ZimInvitationRequestService>(socketClient_);
    }
    // Reached only for a value outside the enum's named cases.
    return nullptr;
}

}  // namespace ZimKit
