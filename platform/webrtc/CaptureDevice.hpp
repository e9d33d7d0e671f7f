#pragma once

#include <string>
#include <vector>

namespace platform::webrtc {

// Where a camera sits on the device.
enum class CapturePosition { unspecified, back, front };

const char* toString(CapturePosition position);

// Frame rates a capture format supports, in frames per second.
struct FrameRateRange {
    double minFrameRate = 0;
    double maxFrameRate = 0;

    friend bool operator==(const FrameRateRange&, const FrameRateRange&) = default;
};

// One way a camera can capture: picture size and the frame-rate ranges it allows.
struct CaptureFormat {
    int width = 0;
    int height = 0;
    std::vector<FrameRateRange> videoSupportedFrameRateRanges;

    // "CaptureFormat(1280x720, fps: [1.0-30.0])", the printed form in log lines.
    std::string description() const;

    friend bool operator==(const CaptureFormat&, const CaptureFormat&) = default;
};

// A camera of the device with the formats it supports, in the camera's order.
struct CaptureDevice {
    std::string uniqueID;
    std::string localizedName;
    CapturePosition position = CapturePosition::unspecified;
    std::vector<CaptureFormat> formats;

    std::string description() const;

    friend bool operator==(const CaptureDevice&, const CaptureDevice&) = default;
};

// Printed form of a list of formats: "[CaptureFormat(...), CaptureFormat(...)]".
std::string describe(const std::vector<CaptureFormat>& formats);

}  // namespace platform::webrtc
