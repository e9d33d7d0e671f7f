#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dispatch/Dispatch.hpp"
#include "platform/webrtc/CaptureDevice.hpp"
#include "platform/webrtc/VideoSource.hpp"

namespace platform::webrtc {

// Captures a camera into a video source. The cameras are a simulated list: the device's front and
// back cameras by default, replaceable by an application or a test. No picture is captured here;
// the capturer checks and keeps what it was asked to capture. Completions run on the capturer's
// own serial queue; every call is safe from any thread.
class CameraVideoCapturer : public std::enable_shared_from_this<CameraVideoCapturer> {
public:
    using Completion = std::function<void(std::exception_ptr)>;

    static std::shared_ptr<CameraVideoCapturer> create(std::shared_ptr<VideoSource> source);

    // The cameras, in the device's order.
    static std::vector<CaptureDevice> captureDevices();
    // The formats `device` supports, in its order; empty for a camera the device does not have.
    static std::vector<CaptureFormat> supportedFormats(const CaptureDevice& device);

    static void setCaptureDevices(std::vector<CaptureDevice> devices);
    static std::vector<CaptureDevice> defaultCaptureDevices();

    // Starts capturing. Refuses a camera the device does not have, a format the camera does not
    // support, and a frame rate that is not positive or outside the format's ranges: the refusal is
    // returned at once (a WebRtcError invalidCapture; nullptr when the request is accepted), so a
    // caller without a completion can tell too. `completion`, when given, runs on the capturer's own
    // queue with the final outcome (the same refusal, or an error if the camera list changed in
    // between); without one a failure is also written to the platform log.
    std::exception_ptr startCapture(const CaptureDevice& device, const CaptureFormat& format, int fps,
                                    Completion completion = {});
    void stopCapture(std::function<void()> completion = {});

    const std::shared_ptr<VideoSource>& source() const { return source_; }
    bool isCapturing() const;
    std::optional<CaptureDevice> captureDevice() const;
    std::optional<CaptureFormat> captureFormat() const;
    int frameRate() const;

private:
    explicit CameraVideoCapturer(std::shared_ptr<VideoSource> source);

    std::shared_ptr<VideoSource> source_;
    dispatch::QueuePtr queue_;
    mutable std::mutex mutex_;
    bool capturing_ = false;
    std::optional<CaptureDevice> device_;
    std::optional<CaptureFormat> format_;
    int fps_ = 0;
};

}  // namespace platform::webrtc
