#pragma once

namespace platform::socketio {

// Where a socket (one namespace) or a manager's connection stands.
//   notConnected  never asked to connect
//   disconnected  closed by the user, by the server, or after a failure without reconnection
//   connecting    connecting, or waiting to reconnect after a drop
//   connected     connected (for a socket: its namespace joined)
enum class Status { notConnected, disconnected, connecting, connected };

const char* toString(Status status);

}  // namespace platform::socketio
