#pragma once

#include <cstdint>

namespace platform::webrtc {

// One picture travelling from a video source to the renderers of its tracks.
struct VideoFrame {
    int width = 0;
    int height = 0;
    std::int64_t timeStampNs = 0;
};

// Something that shows the frames of a video track (a video view).
class VideoRenderer {
public:
    virtual ~VideoRenderer() = default;
    virtual void renderFrame(const VideoFrame& frame) = 0;
};

}  // namespace platform::webrtc
