#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::webrtc {

// A local or remote ICE candidate: its "candidate:..." line and the media section it belongs to.
struct IceCandidate {
    std::string sdp;
    std::int32_t sdpMLineIndex = 0;
    std::optional<std::string> sdpMid;

    IceCandidate() = default;
    IceCandidate(std::string sdp, std::int32_t sdpMLineIndex, std::optional<std::string> sdpMid)
        : sdp(std::move(sdp)), sdpMLineIndex(sdpMLineIndex), sdpMid(std::move(sdpMid)) {}

    friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

}  // namespace platform::webrtc
