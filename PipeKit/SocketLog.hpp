#pragma once

#include "platform/log/Log.hpp"

namespace PipeKit {

// The logger of the transport ("PipeKit", console destination "PipeKit.console"). A lower
// layer's: its debug lines (the traffic) are written only while platform::log::lowerLayerDebug()
// is on. Safe from any thread.
struct SocketLog {
    static platform::log::Logger& sharedInstance();
};

}  // namespace PipeKit
