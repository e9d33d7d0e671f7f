#pragma once

#include <memory>

#include "NimboKit/Client/NimboClient.hpp"
#include "VelmoKit/Conference/ConferencePackage.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

// The factory of the conference service, made on the media client of the current registration;
// the service it builds also follows the clients of later registrations of the same user
// (`clients`). A plain value.
// Threads: no callbacks or streams of its own; safe to copy and read on any thread.
struct NimboConferencePackage : ConferencePackage {
    explicit NimboConferencePackage(
        std::shared_ptr<NimboKit::GatewayClient> client,
        platform::rx::Observable<std::shared_ptr<NimboKit::GatewayClient>> clients =
            platform::rx::Observable<std::shared_ptr<NimboKit::GatewayClient>>::never())
        : client(std::move(client)), clients(std::move(clients)) {}

    std::shared_ptr<Conferences> conferences(const std::shared_ptr<UserResolver>& userResolver,
                                             const ConferenceLog& conferenceLog) const override;

    std::shared_ptr<NimboKit::GatewayClient> client;
    platform::rx::Observable<std::shared_ptr<NimboKit::GatewayClient>> clients;
};

}  // namespace VelmoKit
