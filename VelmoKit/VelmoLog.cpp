#include "VelmoKit/VelmoLog.hpp"

#include <memory>

namespace VelmoKit {

platform::log::Logger& VelmoLog::sharedInstance() {
    // Never destroyed: socket and timer threads may still log while the process exits.
    static auto* logger = new std::shared_ptr<platform::log::Logger>(platform::log::makeKitLogger("VelmoSDK"));
    return **logger;
}

void VelmoLog::change(Level level) {
    platform::log::Logger::Setup setup;
    setup.level = toLogLevel(level);
    setup.showLogIdentifier = false;
    setup.showFunctionName = true;
    setup.showThreadName = false;
    setup.showLevel = true;
    setup.showFileNames = true;
    setup.showLineNumbers = true;
    setup.showDate = true;
    sharedInstance().setup(setup);
}

}  // namespace VelmoKit
