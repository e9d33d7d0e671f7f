#pragma once

#include "VelmoKit/Level.hpp"
#include "platform/log/Log.hpp"

namespace VelmoKit {

// The public kit's process-wide logger ("VelmoSDK", console destination "VelmoSDK.console"),
// apart from the loggers of the lower layers (whose debug lines only platform::log's
// setLowerLayerDebug() or its environment variable turn on). Safe from any thread: it is made once on first use,
// and writers call it from whatever thread they run on. Writing a line never throws, for the kit or
// for an application writing through it: a destination that fails (one the application added) is
// reported once on standard error, and the other destinations still get the line.
struct VelmoLog {
    static platform::log::Logger& sharedInstance();
    // Runs the standard set-up with `level`: from then on lines below it are dropped (`none`
    // drops all of them).
    static void change(Level level);
};

}  // namespace VelmoKit
