/*
 * Holds a view's rectangle, a count of frames rendered and the last frame, all under one mutex. A
 * frame can then arrive on one thread while another reads.
 */
#include "platform/webrtc/VideoView.hpp"

namespace platform::webrtc {

std::shared_ptr<VideoView> VideoView::create(Rect frame) { return std::shared_ptr<VideoView>(new VideoView(frame)); }

Rect VideoView::frame() const {
    std::lock_guard lock(mutex_);
    return frame_;
}

void VideoView::setFrame(Rect frame) {
    std::lock_guard lock(mutex_);
    frame_ = frame;
}

void VideoView::renderFrame(const VideoFrame& frame) {
    std::lock_guard lock(mutex_);
    ++framesRendered_;
    lastFrame_ = frame;
}

std::uint64_t VideoView::framesRendered() const {
    std::lock_guard lock(mutex_);
    return framesRendered_;
}

// Empty until the first renderFrame call.
std::optional<VideoFrame> VideoView::lastFrame() const {
    std::lock_guard lock(mutex_);
    return lastFrame_;
}

}  // namespace platform::webrtc
