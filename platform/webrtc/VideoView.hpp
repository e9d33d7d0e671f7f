#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/webrtc/VideoRenderer.hpp"

namespace platform::webrtc {

// A rectangle in points: origin and size.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};

// A view that renders a video track inside a rectangle. The application places it; the track
// it is attached to (VideoTrack::addRenderer) feeds it frames.
class VideoView : public VideoRenderer, public std::enable_shared_from_this<VideoView> {
public:
    static std::shared_ptr<VideoView> create(Rect frame);

    Rect frame() const;
    void setFrame(Rect frame);

    void renderFrame(const VideoFrame& frame) override;

    std::uint64_t framesRendered() const;
    std::optional<VideoFrame> lastFrame() const;

private:
    explicit VideoView(Rect frame) : frame_(frame) {}

    mutable std::mutex mutex_;
    Rect frame_;
    std::uint64_t framesRendered_ = 0;
    std::optional<VideoFrame> lastFrame_;
};

}  // namespace platform::webrtc
