/*
 * Creates audio and video tracks and keeps each video track's weak list of renderers. A video
 * track is tied to its source when it is created. The source later calls deliverFrame, which takes
 * a snapshot of the live renderers under the lock and draws outside it.
 */
#include "platform/webrtc/MediaStreamTrack.hpp"

#include <algorithm>

#include "platform/webrtc/VideoSource.hpp"

namespace platform::webrtc {

std::shared_ptr<AudioTrack> AudioTrack::create(std::string trackId) {
    return std::shared_ptr<AudioTrack>(new AudioTrack(std::move(trackId)));
}

std::shared_ptr<VideoTrack> VideoTrack::create(std::shared_ptr<VideoSource> source, std::string trackId) {
    // A null source is replaced by a new one. attach runs only after the shared_ptr exists, so it
    // receives the finished track.
    if (!source) source = VideoSource::create();
    auto track = std::shared_ptr<VideoTrack>(new VideoTrack(source, std::move(trackId)));
    source->attach(track);
    return track;
}

namespace {

// Whether `entry` holds `renderer`, compared without locking it (an expired entry holds nothing).
bool holds(const std::weak_ptr<VideoRenderer>& entry, const std::shared_ptr<VideoRenderer>& renderer) {
    // When both owner_before checks are false, the two pointers share one owner. The comparison
    // therefore needs no lock().
    return !entry.expired() && !entry.owner_before(renderer) && !renderer.owner_before(entry);
}

void dropExpired(std::vector<std::weak_ptr<VideoRenderer>>& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& entry) { return entry.expired(); }), list.end());
}

}  // namespace

void VideoTrack::addRenderer(std::shared_ptr<VideoRenderer> renderer) {
    if (!renderer) return;
    std::lock_guard lock(mutex_);
    // Pruning first keeps released views from piling up. The none_of check that follows stops one
    // renderer from being added twice.
    dropExpired(renderers_);
    if (std::none_of(renderers_.begin(), renderers_.end(), [&](const auto& entry) { return holds(entry, renderer); }))
        renderers_.push_back(renderer);
}

void VideoTrack::removeRenderer(const std::shared_ptr<VideoRenderer>& renderer) {
    std::lock_guard lock(mutex_);
    renderers_.erase(std::remove_if(renderers_.begin(), renderers_.end(),
                                    [&](const auto& entry) { return entry.expired() || holds(entry, renderer); }),
                     renderers_.end());
}

std::vector<std::shared_ptr<VideoRenderer>> VideoTrack::renderers() const {
    std::vector<std::shared_ptr<VideoRenderer>> live;
    std::lock_guard lock(mutex_);
    dropExpired(renderers_);
    for (const auto& entry : renderers_)
        if (auto renderer = entry.lock()) live.push_back(std::move(renderer));
    return live;
}

void VideoTrack::deliverFrame(const VideoFrame& frame) {
    if (!isEnabled()) return;
    // Renderers run from a copy on the caller's thread. One of them may therefore add or remove
    // renderers without blocking on mutex_.
    for (const auto& renderer : renderers()) renderer->renderFrame(frame);
}

}  // namespace platform::webrtc
