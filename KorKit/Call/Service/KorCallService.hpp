#pragma once

#include <memory>
#include <string_view>

#include "KorKit/Call/Service/CallService.hpp"
#include "KorKit/Client/SocketHolder.hpp"

namespace KorKit {

// The call-record service over the client's application-server socket. Each operation reads the
// holder and builds its request when called; an empty call id fails with clientNotReady and
// sends nothing.
//
// Threads: every operation may be called from any thread: the service keeps only what it was built
// with and never changes it. A stream delivers the reply, or the request's time-out, on the
// scheduler of the socket it was built on (by default a concurrent utility queue); a failure found
// before anything is sent (no socket, an empty id) reaches the subscriber on the subscribing
// thread.
class KorCallService final : public CallService {
public:
    enum class Path { call };

    static std::shared_ptr<KorCallService> create(SocketHolder socketClient, TokenHeader tokenHeader);

    const SocketHolder& socketClient() const { return socketClient_; }
    const TokenHeader& tokenHeader() const { return tokenHeader_; }

    // POST "/calls" with {"callee": to, "caller": from, "context": {...}}.
    platform::rx::Observable<Call> createCall(const std::string& from, const std::string& to,
                                              const std::map<std::string, std::string>& context) override;
    // PUT "/calls/<id>" with {"state": raw value, "context": {...}}.
    platform::rx::Observable<Call> update(const std::string& call, CallState state,
                                          const std::map<std::string, platform::json::Json>& context) override;

private:
    KorCallService(SocketHolder socketClient, TokenHeader tokenHeader)
        : socketClient_(std::move(socketClient)), tokenHeader_(std::move(tokenHeader)) {}

    const SocketHolder socketClient_;
    const TokenHeader tokenHeader_;
};

std::string_view rawValue(KorCallService::Path path);

}  // namespace KorKit
