#pragma once

#include <memory>

#include "ZimKit/Service.hpp"
#include "ZimKit/SocketClientHolder.hpp"

namespace ZimKit {

// Builds the signalling services over the client's shared socket holder.
//
// Threads: service() builds a new service on the calling thread and may be called from any thread
// (the provider keeps only the shared socket holder).
class ServiceProvider {
public:
    enum class Name { register_, room, invitation, invitationRequest };

    explicit ServiceProvider(SocketClientHolder socketClient) : socketClient_(std::move(socketClient)) {}

    // A new service: RegisterService, ZimRoomService, ZimInvitationService or
    // ZimInvitationRequestService.
    std::shared_ptr<Service> service(Name name) const;

    // The same, already of the type asked for.
    template <class S>
    std::shared_ptr<S> service(Name name) const {
        return std::dynamic_pointer_cast<S>(service(name));
    }

    const SocketClientHolder& socketClient() const { return socketClient_; }

private:
    SocketClientHolder socketClient_;
};

}  // namespace ZimKit
