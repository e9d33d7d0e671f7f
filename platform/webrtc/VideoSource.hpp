#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/webrtc/VideoRenderer.hpp"

namespace platform::webrtc {

class VideoTrack;

// Where a camera capturer delivers its frames; every video track made on the source shows them.
class VideoSource : public std::enable_shared_from_this<VideoSource> {
public:
    static std::shared_ptr<VideoSource> create();

    // Hands `frame` to the renderers of every live track on this source, on the calling thread.
    void deliverFrame(const VideoFrame& frame);

private:
    friend class VideoTrack;
    VideoSource() = default;
    void attach(const std::shared_ptr<VideoTrack>& track);

    std::mutex mutex_;
    std::vector<std::weak_ptr<VideoTrack>> tracks_;
};

}  // namespace platform::webrtc
