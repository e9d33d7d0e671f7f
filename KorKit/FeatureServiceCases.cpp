/*
 * Each ServiceProvider case builds its concrete service from the fields the case holds and hands
 * it back as a shared Service.
 */
#include "KorKit/Call/Service/KorCallService.hpp"
#include "KorKit/Chat/Service/KorChatService.hpp"
#include "KorKit/ConferenceLog/Service/KorConferenceLogService.hpp"
#include "KorKit/Contact/Service/KorContactService.hpp"
#include "KorKit/Filesharing/FileSharingService.hpp"
#include "KorKit/Group/Service/KorGroupService.hpp"
#include "KorKit/Presence/Service/KorPresenceService.hpp"
#include "KorKit/Resolver/Service/KorResolverService.hpp"
#include "KorKit/ServiceProvider.hpp"

namespace KorKit {

std::shared_ptr<Service> ServiceProvider::Call::build() const { return KorCallService::create(client, tokenHeader); }

// The User case is served by the resolver service.
std::shared_ptr<Service> ServiceProvider::User::build() const { return KorResolverService::create(client, tokenHeader); }

// Chat is the only case here that also passes the chat event handler and the user id.
std::shared_ptr<Service> ServiceProvider::Chat::build() const {
    return KorChatService::create(client, tokenHeader, chatEventHandler, userId);
}

std::shared_ptr<Service> ServiceProvider::Contact::build() const { return KorContactService::create(client, tokenHeader); }

std::shared_ptr<Service> ServiceProvider::Presence::build() const { return KorPresenceService::create(client, tokenHeader); }

std::shared_ptr<Service> ServiceProvider::ConferenceLog::build() const {
    return KorConferenceLogService::create(client, tokenHeader);
}

// File sharing needs two connections: the file-sharing socket for uploads and the client socket
// for registering files.
std::shared_ptr<Service> ServiceProvider::FileSharing::build() const {
    return FileSharingService::create(fileSharingSocket, client, tokenHeader);
}

std::shared_ptr<Service> ServiceProvider::Groups::build() const { return KorGroupService::create(client, tokenHeader); }

}  // namespace KorKit
