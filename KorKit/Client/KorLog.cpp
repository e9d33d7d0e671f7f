#include "KorKit/Client/KorLog.hpp"

#include <memory>

namespace KorKit {

platform::log::Logger& KorLog::sharedInstance() {
    // Never destroyed: socket and timer threads may still log while the process exits.
    static auto* logger =
        new std::shared_ptr<platform::log::Logger>(platform::log::makeKitLogger("KorClient", platform::log::Layer::lower));
    return **logger;
}

}  // namespace KorKit
