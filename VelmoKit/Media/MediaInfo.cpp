/*
 * Answers camera capability questions by asking the capture layer afresh each time. A position
 * selects the first device at that position, whose formats are then listed. A format's frame-rate
 * ranges reduce to an integer maximum or minimum.
 */
#include "VelmoKit/Media/MediaInfo.hpp"

#include <algorithm>

#include "platform/webrtc/CameraVideoCapturer.hpp"

namespace VelmoKit {

using platform::webrtc::CameraVideoCapturer;
using platform::webrtc::CaptureFormat;
using platform::webrtc::CapturePosition;

// The constructor is private, so make_shared cannot reach it and new is called here inside the
// class.
std::shared_ptr<MediaInfo> MediaInfo::create() { return std::shared_ptr<MediaInfo>(new MediaInfo()); }

std::optional<platform::webrtc::CaptureDevice> MediaInfo::findDeviceFor(CapturePosition position) const {
    for (auto& device : CameraVideoCapturer::captureDevices())
        if (device.position == position) return device;
    return std::nullopt;
}

std::vector<CaptureFormat> MediaInfo::formatsFor(CapturePosition position) const {
    const auto device = findDeviceFor(position);
    if (!device) return {};
    return CameraVideoCapturer::supportedFormats(*device);
}

int MediaInfo::maxFps(const CaptureFormat& format) const {
    double highest = 0.0;
    for (const auto& range : format.videoSupportedFrameRateRanges) highest = std::max(highest, range.maxFrameRate);
    return static_cast<int>(highest);
}

int MediaInfo::minFps(const CaptureFormat& format) const {
    const auto& ranges = format.videoSupportedFrameRateRanges;
    // This check is needed because the minimum is seeded from the first range. For example, ranges
    // with minima 15.0 and 1.5 give 1.
    if (ranges.empty()) return 0;
    double lowest = ranges.front().minFrameRate;
    for (const auto& range : ranges) lowest = std::min(lowest, range.minFrameRate);
    return static_cast<int>(lowest);
}

}  // namespace VelmoKit
