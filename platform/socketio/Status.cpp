/*
 * Maps each Status to its enumerator name.
 */
#include "platform/socketio/Status.hpp"

namespace platform::socketio {

const char* toString(Status status) {
    switch (status) {
        case Status::notConnected: return "notConnected";
        case Status::disconnected: return "disconnected";
        case Status::connecting: return "connecting";
        case Status::connected: return "connected";
    }
    // A value outside the four enumerators falls back to "notConnected".
    return "notConnected";
}

}  // namespace platform::socketio
