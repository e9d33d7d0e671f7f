#pragma once

#include <memory>

#include "PipeKit/Clients/SocketClient.hpp"
#include "platform/rx/Subjects.hpp"

namespace ZimKit {

// The client's current signalling socket, shared by every service: a service reads it when an
// operation is called, so a socket replaced by resume serves every later call at once.
using SocketClientHolder = platform::rx::BehaviorRelay<std::shared_ptr<PipeKit::SocketClient>>;

}  // namespace ZimKit
