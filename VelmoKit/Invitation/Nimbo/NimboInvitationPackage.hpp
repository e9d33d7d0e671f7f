#pragma once

#include <memory>

#include "NimboKit/Client/NimboClient.hpp"
#include "VelmoKit/Stack/Stack.hpp"

namespace VelmoKit {

// The factory of the invitation-request service, bound to the media client of the registration
// it was made on. A plain value.
// Threads: no callbacks or streams of its own; safe to copy and read on any thread. What the
// client it holds delivers, and where, is said on GatewayClient.
struct NimboInvitationPackage : Package {
    explicit NimboInvitationPackage(std::shared_ptr<NimboKit::GatewayClient> client) : client(std::move(client)) {}

    std::shared_ptr<NimboKit::GatewayClient> client;
};

}  // namespace VelmoKit
