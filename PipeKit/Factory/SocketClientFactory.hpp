#pragma once

#include <memory>
#include <string>

#include "PipeKit/Clients/KorSocket.hpp"
#include "PipeKit/Clients/SocketClient.hpp"
#include "platform/socketio/Options.hpp"

namespace PipeKit {

// How the server clients obtain their request client: one case per kind of server, carrying the
// arguments of that client's creation. A value only describes the client: every make() builds a
// new, independent one.
//
// Threads: a plain value: make() builds a new client on the calling thread and may be called from
// any thread; one instance is not safe for concurrent mutation.
class SocketClientFactory {
public:
    enum class Case { zimSocketClient, korSocketClient, nimboSocketClient };

    // The signalling server: a ZimSocket, connecting as soon as it is made.
    static SocketClientFactory zimSocketClient(std::string serverUrl, std::shared_ptr<SocketEventHandler> eventHandler);
    // The application server: a KorSocket, connecting as soon as it is made; the callback
    // receives it once, after its first connection.
    static SocketClientFactory korSocketClient(std::string serverUrl, platform::socketio::Options options,
                                               std::shared_ptr<SocketEventHandler> eventHandler,
                                               KorSocket::ConnectCallback sendCustomConnectionEventToServer);
    // The media server: a NimboSocket, connecting with its first request.
    static SocketClientFactory nimboSocketClient(std::string serverUrl, platform::socketio::Options options,
                                                 std::shared_ptr<SocketEventHandler> eventHandler);

    Case kind() const { return kind_; }
    const std::string& serverUrl() const { return serverUrl_; }

    // The client of the case; nothing when it refuses the server URL.
    std::shared_ptr<SocketClient> make() const;

private:
    SocketClientFactory(Case kind, std::string serverUrl, platform::socketio::Options options,
                        std::shared_ptr<SocketEventHandler> eventHandler, KorSocket::ConnectCallback connectCallback);

    Case kind_;
    std::string serverUrl_;
    platform::socketio::Options options_;
    std::shared_ptr<SocketEventHandler> eventHandler_;
    KorSocket::ConnectCallback connectCallback_;
};

}  // namespace PipeKit
