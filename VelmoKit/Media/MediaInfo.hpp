#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/webrtc/CaptureDevice.hpp"

namespace VelmoKit {

// Which capture formats the camera at a position offers and the frame-rate bounds of a format,
// for choosing a conference configuration's camera, format and frame rate. Holds nothing: every
// call asks the device afresh, so two calls may see different cameras. Safe from any thread.
class MediaInfo {
public:
    static std::shared_ptr<MediaInfo> create();

    // The formats of the first camera at `position`, in its order; empty when there is none.
    std::vector<platform::webrtc::CaptureFormat> formatsFor(platform::webrtc::CapturePosition position) const;
    // The highest maximum frame rate over the format's ranges, truncated; 0 without ranges.
    int maxFps(const platform::webrtc::CaptureFormat& format) const;
    // The lowest minimum frame rate over the format's ranges, truncated; 0 without ranges.
    int minFps(const platform::webrtc::CaptureFormat& format) const;

private:
    MediaInfo() = default;

    std::optional<platform::webrtc::CaptureDevice> findDeviceFor(platform::webrtc::CapturePosition position) const;
};

}  // namespace VelmoKit
