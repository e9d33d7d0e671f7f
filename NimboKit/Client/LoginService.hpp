#pragma once

#include <memory>
#include <string>

#include "PipeKit/Clients/SocketClient.hpp"
#include "platform/rx/Observable.hpp"

namespace NimboKit {

// Signs the kit in to a conference room on the media server and out again. Each operation builds
// its request (and draws its id) when called and sends it when the returned stream is
// subscribed; the stream emits true once for any reply without an error code and completes, or
// fails with ApiClientError (badStatus, timeout). It completes without an element when the media
// socket is stopped meanwhile. Delivered on the socket's reply scheduler.
class LoginService {
public:
    virtual ~LoginService() = default;

    virtual platform::rx::Observable<bool> login(const std::string& user, const std::string& in,
                                                 const std::string& token) = 0;
    virtual platform::rx::Observable<bool> logout() = 0;
};

// The login service over the conference's media socket. Stateless: safe from any thread.
class NBLoginService : public LoginService {
public:
    struct ApiField {
        static constexpr const char* username = "username";
        static constexpr const char* token = "token";
        static constexpr const char* roomID = "room";
    };
    struct Action {
        static constexpr const char* login = "login";
        static constexpr const char* logout = "logout";
    };

    explicit NBLoginService(std::shared_ptr<PipeKit::SocketClient> socketClient) : socketClient_(std::move(socketClient)) {}

    // "login" {"username", "token", "room"}.
    platform::rx::Observable<bool> login(const std::string& user, const std::string& in, const std::string& token) override;
    // "logout" {}.
    platform::rx::Observable<bool> logout() override;

    const std::shared_ptr<PipeKit::SocketClient>& socketClient() const { return socketClient_; }

private:
    std::shared_ptr<PipeKit::SocketClient> socketClient_;
};

}  // namespace NimboKit
