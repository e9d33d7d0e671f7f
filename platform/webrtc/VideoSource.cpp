/*
 * Fans each captured frame out to the tracks attached to the source. It holds them only weakly, so
 * the source keeps none of them alive.
 */
#include "platform/webrtc/VideoSource.hpp"

#include <algorithm>

#include "platform/webrtc/MediaStreamTrack.hpp"

namespace platform::webrtc {

std::shared_ptr<VideoSource> VideoSource::create() { return std::shared_ptr<VideoSource>(new VideoSource()); }

void VideoSource::attach(const std::shared_ptr<VideoTrack>& track) {
    std::lock_guard lock(mutex_);
    // Expired tracks are pruned on each attach, so the list never grows with dead ones.
    tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(), [](const auto& t) { return t.expired(); }), tracks_.end());
    tracks_.push_back(track);
}

void VideoSource::deliverFrame(const VideoFrame& frame) {
    std::vector<std::shared_ptr<VideoTrack>> live;
    {
        std::lock_guard lock(mutex_);
        for (const auto& weak : tracks_)
            if (auto track = weak.lock()) live.push_back(std::move(track));
    }
    // Tracks run after the mutex is released, each held by a strong reference for the length of
    // its call.
    for (const auto& track : live) track->deliverFrame(frame);
}

}  // namespace platform::webrtc
