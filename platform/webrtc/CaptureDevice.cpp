/*
 * Builds the printed forms of capture positions, formats, devices and format lists used in log
 * lines and error text.
 */
#include "platform/webrtc/CaptureDevice.hpp"

#include <cstdio>

namespace platform::webrtc {
namespace {

// One decimal place: 30 becomes "30.0"; snprintf cuts text that does not fit the buffer.
std::string rate(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

}  // namespace

const char* toString(CapturePosition position) {
    switch (position) {
        case CapturePosition::unspecified: return "unspecified";
        case CapturePosition::back: return "back";
        case CapturePosition::front: return "front";
    }
    // A value outside the three enumerators prints as "unspecified".
    return "unspecified";
}

std::string CaptureFormat::description() const {
    // A format without ranges prints as "CaptureFormat(640x480, fps: [])".
    std::string text = "CaptureFormat(" + std::to_string(width) + "x" + std::to_string(height) + ", fps: [";
    for (std::size_t i = 0; i < videoSupportedFrameRateRanges.size(); ++i) {
        // The separator goes before every item but the first.
        if (i) text += ", ";
        text += rate(videoSupportedFrameRateRanges[i].minFrameRate) + "-" +
                rate(videoSupportedFrameRateRanges[i].maxFrameRate);
    }
    return text + "])";
}

std::string CaptureDevice::description() const {
    return "CaptureDevice(" + localizedName + ", " + toString(position) + ")";
}

std::string describe(const std::vector<CaptureFormat>& formats) {
    std::string text = "[";
    for (std::size_t i = 0; i < formats.size(); ++i) {
        if (i) text += ", ";
        text += formats[i].description();
    }
    return text + "]";
}

}  // namespace platform::webrtc
