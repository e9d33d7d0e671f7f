#include "NimboKit/Client/NBLog.hpp"

#include <memory>

namespace NimboKit {

platform::log::Logger& NBLog::sharedInstance() {
    // Never destroyed: socket, engine and dispatch threads may still log while the process exits.
    static auto* logger =
        new std::shared_ptr<platform::log::Logger>(platform::log::makeKitLogger("NimboSDK", platform::log::Layer::lower));
    return **logger;
}

}  // namespace NimboKit
