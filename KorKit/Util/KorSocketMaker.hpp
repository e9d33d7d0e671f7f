#pragma once

#include <optional>
#include <string>

#include "KorKit/Util/SocketBuilder.hpp"
#include "platform/rx/Scheduler.hpp"
#include "platform/socketio/Options.hpp"

namespace KorKit {

// The Socket.IO client options of an application-server socket. `connectionScheduler` runs the
// reconnection waits (the Socket.IO facility's own queue when none is given).
platform::socketio::Options socketIOOptions(const KorSocketOptions& options,
                                            platform::rx::SchedulerPtr connectionScheduler = nullptr);

// The options of a file server's upload socket: a fresh connection, WebSocket only, secure, no
// reconnection (an upload does not survive its connection), the URL's path as the endpoint (the
// facility's default when the URL has none); self-signed certificates are always refused.
// Nothing when the URL does not parse.
std::optional<platform::socketio::Options> uploadSocketOptions(const std::string& fileServerUrl);

// Builds the transport's application-server socket with the given options.
SocketBuilder::SocketMaker transportSocketMaker(platform::rx::SchedulerPtr connectionScheduler = nullptr);

}  // namespace KorKit
