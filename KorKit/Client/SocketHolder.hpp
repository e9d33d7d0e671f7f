#pragma once

#include <map>
#include <memory>
#include <string>

#include "PipeKit/Clients/SocketClient.hpp"
#include "platform/rx/Subjects.hpp"

namespace KorKit {

// The client's one application-server socket, shared by every service it builds: services take
// the socket it holds when they build a request, so a socket that a new sign-in or a resume puts
// here serves them all at once. Empty until the first connect.
using SocketHolder = platform::rx::BehaviorRelay<std::shared_ptr<PipeKit::SocketClient>>;

// The signed-in user's {"Authorization": ...} map, the headers of every authenticated request.
using TokenHeader = std::map<std::string, std::string>;

}  // namespace KorKit
