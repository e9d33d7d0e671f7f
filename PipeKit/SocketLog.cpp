#include "PipeKit/SocketLog.hpp"

namespace PipeKit {

platform::log::Logger& SocketLog::sharedInstance() {
    // Never destroyed: sockets may still log from their threads while the process exits.
    static auto* logger =
        new std::shared_ptr<platform::log::Logger>(platform::log::makeKitLogger("PipeKit", platform::log::Layer::lower));
    return **logger;
}

}  // namespace PipeKit
