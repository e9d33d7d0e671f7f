#pragma once

#include <memory>

#include "KorKit/Client/SocketHolder.hpp"
#include "KorKit/Resolver/Service/ResolverService.hpp"

namespace KorKit {

// The resolver over the client's application-server socket ("/resolver/user"). Each operation
// reads the holder and builds its request when called. Replies are objects whose "resolved"
// member holds the records.
//
// Threads: every operation may be called from any thread: the service keeps only what it was built
// with and never changes it. A stream delivers the reply, or the request's time-out, on the
// scheduler of the socket it was built on (by default a concurrent utility queue); a failure found
// before anything is sent (no socket, an empty id) reaches the subscriber on the subscribing
// thread.
class KorResolverService final : public ResolverService {
public:
    static constexpr const char* path = "/resolver/user";

    static std::shared_ptr<KorResolverService> create(SocketHolder socketClient, TokenHeader tokenHeader);

    const SocketHolder& socketClient() const { return socketClient_; }
    const TokenHeader& tokenHeader() const { return tokenHeader_; }

    // POST with the body [address].
    platform::rx::Observable<std::vector<AddressResolved>> addressResolved(const std::string& address) override;
    // GET with the body {}.
    platform::rx::Observable<std::vector<AddressResolved>> addressesResolved() override;

private:
    KorResolverService(SocketHolder socketClient, TokenHeader tokenHeader)
        : socketClient_(std::move(socketClient)), tokenHeader_(std::move(tokenHeader)) {}

    const SocketHolder socketClient_;
    const TokenHeader tokenHeader_;
};

}  // namespace KorKit
