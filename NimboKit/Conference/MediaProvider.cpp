/*
 * Chooses capture defaults by asking the camera capturer: the first device at a position, the
 * first supported format, and the highest frame rate a format allows, logging the format and rate
 * it picks. It also builds labels from a prefix and a fresh UUID.
 */
#include "NimboKit/Conference/MediaProvider.hpp"

#include <charconv>

#include "NimboKit/Client/NBLog.hpp"
#include "platform/core/Random.hpp"
#include "platform/webrtc/CameraVideoCapturer.hpp"

namespace NimboKit {

using platform::webrtc::CameraVideoCapturer;
using platform::webrtc::CaptureDevice;
using platform::webrtc::CaptureFormat;

namespace {

// A rate as the log shows it: the shortest exact text, with ".0" for whole numbers ("30.0", "29.97").
std::string printedRate(double value) {
    // 64 bytes hold any double's shortest text, so to_chars fills the buffer and result.ptr marks
    // its end.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // Only text that has digits but no point or exponent gets ".0": 30 becomes "30.0", 29.97 stays
    // as is, and "inf" or "nan" (no digits) are left unchanged.
    if (text.find_first_of(".eE") == std::string::npos && text.find_first_of("0123456789") != std::string::npos)
        text += ".0";
    return text;
}

}  // namespace

std::string MediaProvider::mediaLabel(const std::string& prefix) { return prefix + "-" + platform::uuidString(); }

std::optional<CaptureDevice> MediaProvider::findDeviceFor(platform::webrtc::CapturePosition position) {
    for (auto& device : CameraVideoCapturer::captureDevices())
        if (device.position == position) return device;
    return std::nullopt;
}

std::optional<CaptureFormat> MediaProvider::defaultFormat(const CaptureDevice& device) {
    const auto formats = CameraVideoCapturer::supportedFormats(device);
    auto& log = NBLog::sharedInstance();
    log.debug([&] { return "Supported device formats: " + platform::webrtc::describe(formats); });
    if (formats.empty()) return std::nullopt;
    // No ranking by size or rate: the capturer's first listed format is taken as is.
    const auto& selected = formats.front();
    log.debug([&] { return "Selected format: " + selected.description(); });
    return selected;
}

int MediaProvider::defaultFps(const CaptureFormat& format) {
    // Starting at 0 means a format with no ranges, or only non-positive maxima, yields 0.
    double fps = 0;
    for (const auto& range : format.videoSupportedFrameRateRanges)
        if (range.maxFrameRate > fps) fps = range.maxFrameRate;
    NBLog::sharedInstance().debug([&] { return "Selected fps: " + printedRate(fps); });
    // Truncation, not rounding: a 29.97 maximum gives 29 and 30.0 gives 30.
    return static_cast<int>(fps);
}

}  // namespace NimboKit
