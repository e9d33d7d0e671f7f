#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::webrtc {

enum class SdpType { offer, prAnswer, answer };

// "offer", "pranswer", "answer": the type names of the offer/answer model.
const char* toString(SdpType type);
std::optional<SdpType> sdpTypeFromString(std::string_view text);

// One side's session description: its type and the SDP text.
struct SessionDescription {
    SdpType type = SdpType::offer;
    std::string sdp;

    SessionDescription() = default;
    SessionDescription(SdpType type, std::string sdp) : type(type), sdp(std::move(sdp)) {}

    friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

}  // namespace platform::webrtc
