#pragma once

#include "platform/log/Log.hpp"

namespace testsupport {

// Turns the lower layers' debug lines and the stream traces on for as long as it lives (a test or
// a fixture member), then puts the switch back as it was: a test that reads those lines asks for
// them, as an application diagnosing a problem would.
class LowerLayerDebugOn {
public:
    LowerLayerDebugOn() : previous_(platform::log::lowerLayerDebug()) { platform::log::setLowerLayerDebug(true); }
    ~LowerLayerDebugOn() { platform::log::setLowerLayerDebug(previous_); }
    LowerLayerDebugOn(const LowerLayerDebugOn&) = delete;
    LowerLayerDebugOn& operator=(const LowerLayerDebugOn&) = delete;

private:
    const bool previous_;
};

}  // namespace testsupport
