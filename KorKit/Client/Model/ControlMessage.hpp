#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "PipeKit/Clients/SocketClient.hpp"

namespace KorKit::ControlMessage {

// The Socket.IO event of the control channel.
inline constexpr const char* event = "control";

// {"action": "connect"}: announces a new connection; the answer carries the "kapiId".
PipeKit::SocketClient::ControlAction connect();
// {"action": "suspend"}
PipeKit::SocketClient::ControlAction suspend();
// {"action": "resume", "kapiId": id}: presents the connection id of the suspended session.
PipeKit::SocketClient::ControlAction resume(const std::string& kapiId);

// The "kapiId" of an answer that is the JSON text of an object of texts; nothing otherwise.
std::optional<std::string> kapiId(std::string_view answer);

}  // namespace KorKit::ControlMessage
