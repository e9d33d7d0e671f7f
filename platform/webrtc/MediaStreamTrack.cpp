#include "platform/webrtc/MediaStreamTrack.hpp"

#include <algorithm>

#include "platform/webrtc/VideoSource.hpp"

namespace platform::webrtc {

std::shared_ptr<AudioTrack> AudioTrack::create(std::string trackId) {
    return std::shared_ptr<AudioTrack>(new AudioTrack(std::move(trackId)));
}

std::shared_ptr<VideoTrack> VideoTrack::create(std::shared_ptr<VideoSource> source, std::string trackId) {
    if (!source) source = VideoSource::create();
    auto track = std::shared_ptr<VideoTrack>(new VideoTrack(source, std::move(trackId)));
    source->attach(track);
    return track;
}

void VideoTrack::addRenderer(std::shared_ptr<VideoRenderer> renderer) {
    if (!renderer) return;
    std::lock_guard lock(mutex_);
    if (std::find(renderers_.begin(), renderers_.end(), renderer) == renderers_.end())
        renderers_.push_back(std::move(renderer));
}

void VideoTrack::removeRenderer(const std::shared_ptr<VideoRenderer>& renderer) {
    std::lock_guard lock(mutex_);
    renderers_.erase(std::remove(renderers_.begin(), renderers_.end(), renderer), renderers_.end());
}

std::vector<std::shared_ptr<VideoRenderer>> VideoTrack::renderers() const {
    std::lock_guard lock(mutex_);
    return renderers_;
}

void VideoTrack::deliverFrame(const VideoFrame& frame) {
    if (!isEnabled()) return;
    for (const auto& renderer : renderers()) renderer->renderFrame(frame);
}

}  // namespace platform::webrtc
