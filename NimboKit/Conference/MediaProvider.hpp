#pragma once

#include <optional>
#include <string>

#include "platform/webrtc/CaptureDevice.hpp"

namespace NimboKit {

// The defaults a video publisher asks for when the conference configuration leaves them open: the
// camera, its capture format and frame rate, and unique labels for local streams and tracks.
// No instances and no state: every function runs on its caller's thread and is safe from any
// thread.
struct MediaProvider {
    MediaProvider() = delete;

    // `prefix`, "-" and a fresh upper-case UUID, e.g. "iOSDevice-E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    static std::string mediaLabel(const std::string& prefix);
    // The first camera the capturer lists at `position`; nothing when none sits there.
    static std::optional<platform::webrtc::CaptureDevice> findDeviceFor(platform::webrtc::CapturePosition position);
    // The first format the capturer supports on `device`; nothing when it supports none.
    static std::optional<platform::webrtc::CaptureFormat> defaultFormat(const platform::webrtc::CaptureDevice& device);
    // The highest rate any range of `format` allows, truncated to whole frames; 0 when it lists none.
    static int defaultFps(const platform::webrtc::CaptureFormat& format);
};

}  // namespace NimboKit
