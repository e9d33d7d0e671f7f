#include "VelmoKit/VelmoLog.hpp"

#include <memory>

namespace VelmoKit {

platform::log::Logger& VelmoLog::sharedInstance() {
    // Never destroyed: socket and timer threads may still log while the process exits.
    static auto* logger = new std::shared_ptr<platform::log::Logger>(platform::log::makeKitLogger("VelmoSDK"));
    return **logger;
}

void VelmoLog::change(Level level) {
    // The set-up's defaults are the kit's standard line form; only the level is the application's.
    platform::log::Logger::Setup setup;
    setup.level = toLogLevel(level);
    sharedInstance().setup(setup);
}

}  // namespace VelmoKit
