#pragma once

#include <chrono>
#include <string>

#include "platform/rx/Scheduler.hpp"

namespace platform::socketio {

// How a Manager connects.
struct Options {
    // Every connection opens a fresh Engine.IO session: an earlier session is never resumed.
    bool forceNew = false;
    // Accepts a server certificate no trusted authority issued (it must still name the host).
    bool selfSigned = false;
    // WebSocket transport only. The client speaks nothing else, so this is always in effect.
    bool forceWebsockets = false;
    // wss:// whatever the URL's scheme says.
    bool secure = false;
    // Connects again after an unexpected drop, waiting `reconnectWait` before each attempt.
    bool reconnects = true;
    std::chrono::milliseconds reconnectWait{10000};
    // The endpoint path; a "/" is added when it does not end with one.
    std::string path = "/socket.io/";
    // Runs the reconnection waits and the ping time-out; the manager's own queue when none is
    // given. Tests put a virtual-time scheduler here.
    rx::SchedulerPtr scheduler;
};

}  // namespace platform::socketio
