#pragma once

#include <memory>
#include <string_view>

#include "KorKit/Client/SocketHolder.hpp"
#include "KorKit/Presence/Service/PresenceService.hpp"

namespace KorKit {

// The presence service over the client's application-server socket. Each operation reads the
// holder and builds its request when called; an operation that names no user (an empty
// address) fails with clientNotReady and sends nothing.
//
// Threads: every operation may be called from any thread: the service keeps only what it was built
// with and never changes it. A stream delivers the reply, or the request's time-out, on the
// scheduler of the socket it was built on (by default a concurrent utility queue); a failure found
// before anything is sent (no socket, an empty id) reaches the subscriber on the subscribing
// thread.
class KorPresenceService final : public PresenceService {
public:
    enum class Path { presence, batchPresence };

    static std::shared_ptr<KorPresenceService> create(SocketHolder socketClient, TokenHeader tokenHeader);

    const SocketHolder& socketClient() const { return socketClient_; }
    const TokenHeader& tokenHeader() const { return tokenHeader_; }

    // POST "/presence" with {"address": address}.
    platform::rx::Observable<Presence> subscribe(const std::string& address) override;
    // POST "/batch/presence" with the addresses as an array.
    platform::rx::Observable<std::vector<Presence>> subscribe(const std::vector<std::string>& addresses) override;
    // GET "/presence/<address>".
    platform::rx::Observable<Presence> presence(const std::string& address) override;
    // GET "/presence?withoutAvatar=<flag>".
    platform::rx::Observable<std::vector<Presence>> userPresences(bool avatar) override;
    // PUT "/presence/<address>" with the write form. A record without address (the
    // application's own presence, built with the public constructor) goes to "/presence/": the
    // server takes it as the signed-in user's.
    platform::rx::Observable<Presence> update(const Presence& presence) override;

private:
    KorPresenceService(SocketHolder socketClient, TokenHeader tokenHeader)
        : socketClient_(std::move(socketClient)), tokenHeader_(std::move(tokenHeader)) {}

    const SocketHolder socketClient_;
    const TokenHeader tokenHeader_;
};

std::string_view rawValue(KorPresenceService::Path path);

}  // namespace KorKit
