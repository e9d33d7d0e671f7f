/*
 * Converts between SdpType and its offer/answer type names. sdpTypeFromString accepts only the
 * three exact lowercase names.
 */
#include "platform/webrtc/SessionDescription.hpp"

namespace platform::webrtc {

const char* toString(SdpType type) {
    switch (type) {
        case SdpType::offer: return "offer";
        case SdpType::prAnswer: return "pranswer";
        case SdpType::answer: return "answer";
    }
    // Reached only by a value outside the three enumerators, which is then named "offer".
    return "offer";
}

std::optional<SdpType> sdpTypeFromString(std::string_view text) {
    if (text == "offer") return SdpType::offer;
    if (text == "pranswer") return SdpType::prAnswer;
    if (text == "answer") return SdpType::answer;
    return std::nullopt;
}

}  // namespace platform::webrtc
