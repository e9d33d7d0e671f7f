#pragma once

#include "platform/log/Log.hpp"

namespace NimboKit {

// The process-wide logger of the media-server client ("NimboSDK", console destination
// "NimboSDK.console"). A lower layer's: its debug lines (the traffic) are written only while
// platform::log::lowerLayerDebug() is on. Safe to use from any thread.
struct NBLog {
    static platform::log::Logger& sharedInstance();
};

}  // namespace NimboKit
