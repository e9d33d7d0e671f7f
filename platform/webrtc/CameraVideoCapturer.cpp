/*
 * Keeps a process-wide camera list behind its own mutex and, per capturer, a record of the
 * requested capture. startCapture checks the request against the list at once, then checks again
 * on the capturer's serial queue and stores device, format and fps under the capturer's mutex;
 * stopCapture clears them on the same queue, so starts and stops take effect in call order. The
 * getters read the record under the mutex and lag any call whose queued task has not run yet.
 */
#include "platform/webrtc/CameraVideoCapturer.hpp"

#include <algorithm>

#include "platform/log/Log.hpp"
#include "platform/webrtc/WebRtcError.hpp"

namespace platform::webrtc {
namespace {

struct Devices {
    std::mutex mutex;
    // Filled with the defaults on the first call to devices().
    std::vector<CaptureDevice> list = CameraVideoCapturer::defaultCaptureDevices();
};

Devices& devices() {
    // Allocated once and never deleted, so the list stays usable for code running during static
    // destruction.
    static Devices* instance = new Devices();
    return *instance;
}

// Checks in order camera, format, frame rate and returns the first problem, or nothing.
std::optional<std::string> captureProblem(const CaptureDevice& device, const CaptureFormat& format, int fps) {
    // A copy taken under the lock; the comparisons below run on this snapshot without holding it.
    const auto known = CameraVideoCapturer::captureDevices();
    // Cameras match by uniqueID alone; the format is then looked up among the listed camera's
    // formats, not the caller's copy.
    const auto it = std::find_if(known.begin(), known.end(), [&](const auto& d) { return d.uniqueID == device.uniqueID; });
    if (it == known.end()) return "no camera " + device.description();
    // Equality covers width, height and every range: 1280x720 with [1-30] does not match the back
    // camera's 1280x720 with [1-60].
    if (std::find(it->formats.begin(), it->formats.end(), format) == it->formats.end())
        return "camera " + it->description() + " does not support " + format.description();
    if (fps <= 0) return "frame rate " + std::to_string(fps) + " is not positive";
    const bool inRange = std::any_of(format.videoSupportedFrameRateRanges.begin(),
                                     format.videoSupportedFrameRateRanges.end(), [&](const FrameRateRange& r) {
                                         // Bounds are inclusive: fps 60 passes the back camera's
                                         // 1280x720 range [1, 60].
                                         return fps >= r.minFrameRate && fps <= r.maxFrameRate;
                                     });
    if (!inRange) return "frame rate " + std::to_string(fps) + " is outside the ranges of " + format.description();
    return std::nullopt;
}

}  // namespace

std::vector<CaptureDevice> CameraVideoCapturer::defaultCaptureDevices() {
    const std::vector<FrameRateRange> upTo30{{1, 30}};
    const std::vector<FrameRateRange> upTo60{{1, 60}};
    return {
        {"camera.front", "Front Camera", CapturePosition::front,
         {{640, 480, upTo30}, {1280, 720, upTo30}, {1920, 1080, upTo30}}},
        {"camera.back", "Back Camera", CapturePosition::back,
         {{640, 480, upTo30}, {1280, 720, upTo60}, {1920, 1080, upTo60}}},
    };
}

std::vector<CaptureDevice> CameraVideoCapturer::captureDevices() {
    auto& d = devices();
    std::lock_guard lock(d.mutex);
    return d.list;
}

std::vector<CaptureFormat> CameraVideoCapturer::supportedFormats(const CaptureDevice& device) {
    for (const auto& known : captureDevices())
        if (known.uniqueID == device.uniqueID) return known.formats;
    return {};
}

void CameraVideoCapturer::setCaptureDevices(std::vector<CaptureDevice> list) {
    auto& d = devices();
    std::lock_guard lock(d.mutex);
    // Capturers already capturing keep their record; only later checks see the new list.
    d.list = std::move(list);
}

CameraVideoCapturer::CameraVideoCapturer(std::shared_ptr<VideoSource> source)
    : source_(std::move(source)), queue_(dispatch::serialQueue("webrtc.capturer")) {}

std::shared_ptr<CameraVideoCapturer> CameraVideoCapturer::create(std::shared_ptr<VideoSource> source) {
    // Built with new because the constructor is private; shared ownership is needed for
    // shared_from_this in the calls below.
    return std::shared_ptr<CameraVideoCapturer>(new CameraVideoCapturer(std::move(source)));
}

std::exception_ptr CameraVideoCapturer::startCapture(const CaptureDevice& device, const CaptureFormat& format, int fps,
                                                     Completion completion) {
    // Only the reason crosses to the queue: each side makes its own error, so no exception_ptr is
    // shared between threads.
    auto refusal = captureProblem(device, format, fps);
    // self keeps the capturer alive until the queued task has run.
    auto self = shared_from_this();
    // device and format are copied into the task, since the caller's references may be gone when
    // it runs.
    queue_->async([self, device, format, fps, refusal, completion = std::move(completion)] {
        // Checked again: the camera list may have changed since the call.
        const auto problem = refusal ? refusal : captureProblem(device, format, fps);
        std::exception_ptr error;
        if (problem) {
            error = std::make_exception_ptr(WebRtcError(WebRtcError::Kind::invalidCapture, *problem));
        } else {
            std::lock_guard lock(self->mutex_);
            // Stored only after the second check passes; a failed start leaves any earlier capture
            // record as it was.
            self->capturing_ = true;
            self->device_ = device;
            self->format_ = format;
            self->fps_ = fps;
        }
        if (completion) {
            completion(error);
        } else if (error) {
            log::platformLogger().error([error] { return "Camera capture not started: " + platform::describe(error); });
        }
    });
    // nullptr means accepted, not yet started: the record changes only when the task runs.
    if (!refusal) return nullptr;
    return std::make_exception_ptr(WebRtcError(WebRtcError::Kind::invalidCapture, *refusal));
}

void CameraVideoCapturer::stopCapture(std::function<void()> completion) {
    auto self = shared_from_this();
    // No check that a capture is running: a stop without a start still clears the record and runs
    // the completion.
    queue_->async([self, completion = std::move(completion)] {
        {
            std::lock_guard lock(self->mutex_);
            self->capturing_ = false;
            self->device_.reset();
            self->format_.reset();
            // 0 stands for no frame rate.
            self->fps_ = 0;
        }
        if (completion) completion();
    });
}

bool CameraVideoCapturer::isCapturing() const {
    std::lock_guard lock(mutex_);
    return capturing_;
}

std::optional<CaptureDevice> CameraVideoCapturer::captureDevice() const {
    std::lock_guard lock(mutex_);
    return device_;
}

std::optional<CaptureFormat> CameraVideoCapturer::captureFormat() const {
    std::lock_guard lock(mutex_);
    return format_;
}

int CameraVideoCapturer::frameRate() const {
    std::lock_guard lock(mutex_);
    return fps_;
}

}  // namespace platform::webrtc
