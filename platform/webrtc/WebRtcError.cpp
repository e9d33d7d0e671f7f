/*
 * Names each WebRtcError kind and builds the error text. For example, Kind::closed with reason "x"
 * reads "WebRTC error (closed): x".
 */
#include "platform/webrtc/WebRtcError.hpp"

namespace platform::webrtc {

const char* toString(WebRtcError::Kind kind) {
    switch (kind) {
        case WebRtcError::Kind::invalidState: return "invalidState";
        case WebRtcError::Kind::invalidDescription: return "invalidDescription";
        case WebRtcError::Kind::closed: return "closed";
        case WebRtcError::Kind::invalidCapture: return "invalidCapture";
        case WebRtcError::Kind::injected: return "injected";
    }
    // A kind outside the enumerators, such as one cast from a code, is named "unknown".
    return "unknown";
}

std::string WebRtcError::description() const { return std::string("WebRTC error (") + toString(kind_) + "): " + reason_; }

}  // namespace platform::webrtc
