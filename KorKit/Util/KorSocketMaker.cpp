/*
 * Maps KorKit socket options onto Socket.IO client options, fixes the options of an upload socket,
 * and wraps the PipeKit factory as the SocketBuilder's socket maker. The maker's lambda calls
 * socketIOOptions for each socket it builds, with the scheduler captured when the maker was made.
 */
#include "KorKit/Util/KorSocketMaker.hpp"

#include "PipeKit/Factory/SocketClientFactory.hpp"
#include "platform/core/Url.hpp"

namespace KorKit {

platform::socketio::Options socketIOOptions(const KorSocketOptions& options, platform::rx::SchedulerPtr connectionScheduler) {
    platform::socketio::Options io;
    // Each field is copied one to one; only the scheduler comes from outside the options.
    io.forceNew = options.forceNew;
    io.selfSigned = options.selfSigned;
    io.forceWebsockets = options.forceWebsockets;
    io.secure = options.secure;
    io.reconnects = options.reconnects;
    io.reconnectWait = options.reconnectWait;
    io.path = options.path;
    io.scheduler = std::move(connectionScheduler);
    return io;
}

std::optional<platform::socketio::Options> uploadSocketOptions(const std::string& fileServerUrl) {
    // The URL is parsed only to check it and to take its path; the socket receives the URL itself
    // separately.
    const auto components = platform::UrlComponents::parse(fileServerUrl);
    if (!components) return std::nullopt;
    platform::socketio::Options io;
    io.forceNew = true;
    io.forceWebsockets = true;
    io.reconnects = false;
    io.secure = true;
    // An empty path leaves the facility's default endpoint in place.
    if (!components->path.empty()) io.path = components->path;
    return io;
}

SocketBuilder::SocketMaker transportSocketMaker(platform::rx::SchedulerPtr connectionScheduler) {
    // The scheduler is captured by value, so every socket this maker builds gets the same
    // scheduler.
    return [connectionScheduler](const std::string& serverUrl, const KorSocketOptions& options,
                                 std::shared_ptr<PipeKit::SocketEventHandler> eventHandler,
                                 SocketBuilder::ConnectionAction connectionAction) -> SocketBuilder::SocketPtr {
        return PipeKit::SocketClientFactory::korSocketClient(serverUrl, socketIOOptions(options, connectionScheduler),
                                                             std::move(eventHandler),
                                                             [connectionAction](std::shared_ptr<PipeKit::KorSocket> socket) {
                                                                 // An empty connection action is tolerated: the
                                                                 // wrapper is always handed to the factory and then
                                                                 // simply does nothing.
                                                                 if (connectionAction) connectionAction(socket);
                                                             })
            .make();
    };
}

}  // namespace KorKit
