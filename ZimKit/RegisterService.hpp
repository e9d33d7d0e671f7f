#pragma once

#include <memory>
#include <string>

#include "ZimKit/Service.hpp"
#include "ZimKit/Session.hpp"
#include "ZimKit/SocketClientHolder.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Observable.hpp"

namespace ZimKit {

// Login, logout and ping answers of one signalling session. Owns no connection: it reads the
// client's current socket from the holder whenever it needs one.
//
// Threads: every operation may be called from any thread: the service keeps only the shared socket
// holder. Login and logout streams deliver on the scheduler of the socket they were sent on (the
// logout stops that socket there, before its value); no socket fails them on the subscribing
// thread. sendPing writes at once, on the calling thread.
class RegisterService : public Service, public std::enable_shared_from_this<RegisterService> {
public:
    struct ApiField {
        static constexpr const char* username = "username";
        static constexpr const char* token = "token";
    };
    struct Action {
        static constexpr const char* login = "login";
        static constexpr const char* logout = "logout";
        static constexpr const char* ping = "ping";
    };

    explicit RegisterService(SocketClientHolder socketClient) : socketClient_(std::move(socketClient)) {}

    // {"request":"login","requestID":<new UUID>,"payload":{"username":..,"token":..}} on the socket
    // current at the call, sent on subscription; yields the session of the reply.
    platform::rx::Observable<Session> login(const std::string& username, const std::string& token);
    // {"request":"logout","requestID":<new UUID>} on the socket current at the call; on the reply,
    // stops that same socket (as long as this service still exists), then yields one value.
    platform::rx::Observable<platform::Unit> logout();
    // {"answer":"ping","requestID":<new UUID>}, written at once.
    void sendPing();

private:
    SocketClientHolder socketClient_;
};

}  // namespace ZimKit
