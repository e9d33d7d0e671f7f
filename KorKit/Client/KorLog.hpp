#pragma once

#include "platform/log/Log.hpp"

namespace KorKit {

// The process-wide logger of KorKit ("KorClient", console destination "KorClient.console"). A
// lower layer's: its debug lines (the traffic) are written only while
// platform::log::lowerLayerDebug() is on. Safe from any thread.
struct KorLog {
    static platform::log::Logger& sharedInstance();
};

}  // namespace KorKit
