#pragma once

#include "VelmoKit/Call/Base/CallStateCause.hpp"
#include "VelmoKit/Call/Base/StackCallState.hpp"

namespace VelmoKit {

// The application's delegate of one one-to-one call, always held weakly by the kit. Called on
// the main queue, once per actual change of the call's state, in the order of the changes.
//
// Threads: every call arrives on the main thread; the kit never calls it from another thread.
class StackCallDelegate {
public:
    virtual ~StackCallDelegate() = default;
    virtual void callStateChanged(StackCallState state, const CallStateCause& cause) = 0;
};

}  // namespace VelmoKit
