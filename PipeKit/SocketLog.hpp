#pragma once

#include "platform/log/Log.hpp"

namespace PipeKit {

// The logger of the transport ("PipeKit", console destination "PipeKit.console").
struct SocketLog {
    static platform::log::Logger& sharedInstance();
};

}  // namespace PipeKit
