#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/webrtc/CaptureDevice.hpp"

namespace NimboKit {

// The capture settings with which a conference publishes the local camera. Shared by reference: a
// publisher keeps the object it was given and reads it when it starts capture, so a change made
// before then is seen. Reads and writes are safe from any thread.
class ConferenceConfiguration {
public:
    enum class VideoCodec { h264, vp8, vp9 };

    // No frame rate, no format, the front camera, VP8.
    static std::shared_ptr<ConferenceConfiguration> create();
    // The defaults, then `builder` once, synchronously, with the new object.
    static std::shared_ptr<ConferenceConfiguration> create(const std::function<void(ConferenceConfiguration&)>& builder);

    ConferenceConfiguration() = default;
    ConferenceConfiguration(const ConferenceConfiguration&) = delete;
    ConferenceConfiguration& operator=(const ConferenceConfiguration&) = delete;

    // Capture frame rate; nothing lets the publisher choose one for the format.
    std::optional<int> fps() const;
    void setFps(std::optional<int> fps);
    // Capture format; nothing lets the publisher choose one of the camera's formats.
    std::optional<platform::webrtc::CaptureFormat> format() const;
    void setFormat(std::optional<platform::webrtc::CaptureFormat> format);
    platform::webrtc::CapturePosition position() const;
    void setPosition(platform::webrtc::CapturePosition position);
    // Kept for the application; the kit does not read it.
    VideoCodec videoCodec() const;
    void setVideoCodec(VideoCodec videoCodec);

private:
    mutable std::mutex mutex_;
    std::optional<int> fps_;
    std::optional<platform::webrtc::CaptureFormat> format_;
    platform::webrtc::CapturePosition position_ = platform::webrtc::CapturePosition::front;
    VideoCodec videoCodec_ = VideoCodec::vp8;
};

}  // namespace NimboKit
