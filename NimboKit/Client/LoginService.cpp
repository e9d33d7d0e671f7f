/*
 * Sends NBLoginService's login and logout requests on the conference's media socket and turns each
 * reply into a single true.
 */
#include "NimboKit/Client/LoginService.hpp"

#include "NimboKit/Client/NimboRequest.hpp"

namespace NimboKit {

namespace {

// Maps whatever resource the socket's reply carries to true. Errors and an end with no reply pass
// through from send as they are.
platform::rx::Observable<bool> acknowledged(PipeKit::SocketClient& socket, NimboRequest request) {
    return socket.send(std::make_shared<const NimboRequest>(std::move(request))).map([](const PipeKit::Resource&) {
        return true;
    });
}

}  // namespace

platform::rx::Observable<bool> NBLoginService::login(const std::string& user, const std::string& in,
                                                     const std::string& token) {
    return acknowledged(*socketClient_,
                        NimboRequest::make(Action::login,
                                           {{ApiField::username, user}, {ApiField::token, token}, {ApiField::roomID, in}}));
}

platform::rx::Observable<bool> NBLoginService::logout() {
    return acknowledged(*socketClient_, NimboRequest::make(Action::logout));
}

}  // namespace NimboKit
