#pragma once

#include <memory>

#include "NimboKit/Client/NimboClient.hpp"
#include "VelmoKit/Invitation/InvitationPackage.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

// The factory of the invitation-request service, made on the media client of the current
// registration; the service it builds also follows the clients of later registrations of the
// same user (`clients`). A plain value.
// Threads: no callbacks or streams of its own; safe to copy and read on any thread. What the
// client it holds delivers, and where, is said on GatewayClient.
struct NimboInvitationPackage : InvitationPackage {
    explicit NimboInvitationPackage(
        std::shared_ptr<NimboKit::GatewayClient> client,
        platform::rx::Observable<std::shared_ptr<NimboKit::GatewayClient>> clients =
            platform::rx::Observable<std::shared_ptr<NimboKit::GatewayClient>>::never())
        : client(std::move(client)), clients(std::move(clients)) {}

    std::shared_ptr<Invitations> invitations(const std::shared_ptr<UserResolver>& userResolver) const override;

    std::shared_ptr<NimboKit::GatewayClient> client;
    platform::rx::Observable<std::shared_ptr<NimboKit::GatewayClient>> clients;
};

}  // namespace VelmoKit
