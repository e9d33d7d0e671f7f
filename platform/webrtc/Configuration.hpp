#pragma once

#include <vector>

#include "platform/webrtc/IceServer.hpp"

namespace platform::webrtc {

// The set-up of a peer connection.
struct Configuration {
    std::vector<IceServer> iceServers;
};

}  // namespace platform::webrtc
