/*
 * Builds request clients from a stored description: each static function fixes one case and its
 * creation arguments, and make() turns that description into a new client of the matching kind.
 * Arguments a case does not use are stored empty, so make() only passes on what that kind's create
 * takes.
 */
#include "PipeKit/Factory/SocketClientFactory.hpp"

#include <utility>

#include "PipeKit/Clients/NimboSocket.hpp"
#include "PipeKit/Clients/ZimSocket.hpp"

namespace PipeKit {

// Takes every argument by value and moves it into the members; the named functions above are the
// only callers.
SocketClientFactory::SocketClientFactory(Case kind, std::string serverUrl, platform::socketio::Options options,
                                         std::shared_ptr<SocketEventHandler> eventHandler,
                                         KorSocket::ConnectCallback connectCallback)
    : kind_(kind),
      serverUrl_(std::move(serverUrl)),
      options_(std::move(options)),
      eventHandler_(std::move(eventHandler)),
      connectCallback_(std::move(connectCallback)) {}

SocketClientFactory SocketClientFactory::zimSocketClient(std::string serverUrl,
                                                         std::shared_ptr<SocketEventHandler> eventHandler) {
    // The signalling client takes no socket.io options and no connect callback, so both are stored
    // empty.
    return SocketClientFactory(Case::zimSocketClient, std::move(serverUrl), {}, std::move(eventHandler), {});
}

SocketClientFactory SocketClientFactory::korSocketClient(std::string serverUrl, platform::socketio::Options options,
                                                         std::shared_ptr<SocketEventHandler> eventHandler,
                                                         KorSocket::ConnectCallback sendCustomConnectionEventToServer) {
    return SocketClientFactory(Case::korSocketClient, std::move(serverUrl), std::move(options), std::move(eventHandler),
                               std::move(sendCustomConnectionEventToServer));
}

// The media client has no connect callback; it stays empty.
SocketClientFactory SocketClientFactory::nimboSocketClient(std::string serverUrl, platform::socketio::Options options,
                                                           std::shared_ptr<SocketEventHandler> eventHandler) {
    return SocketClientFactory(Case::nimboSocketClient, std::move(serverUrl), std::move(options), std::move(eventHandler),
                               {});
}

// Each call creates a fresh client, so two calls never share a connection; a client that refuses
// the URL yields null.
std::shared_ptr<SocketClient> SocketClientFactory::make() const {
    switch (kind_) {
        // Uses ZimSocket's default scheduler and timing.
        case Case::zimSocketClient: return ZimSocket::create(serverUrl_, eventHandler_);
        case Case::korSocketClient: return KorSocket::create(serverUrl_, options_, eventHandler_, connectCallback_);
        case Case::nimboSocketClient: return NimboSocket::create(serverUrl_, options_, eventHandler_);
    }
    // Reached only for a kind_ outside the enum's cases.
    return nullptr;
}

}  // namespace PipeKit
