#pragma once

#include "platform/log/Log.hpp"

namespace KorKit {

// The process-wide logger of KorKit ("KorClient", console destination "KorClient.console").
struct KorLog {
    static platform::log::Logger& sharedInstance();
};

}  // namespace KorKit
