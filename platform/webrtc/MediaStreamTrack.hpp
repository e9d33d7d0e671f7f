#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webrtc/VideoRenderer.hpp"

namespace platform::webrtc {

class VideoSource;

inline constexpr char kAudioTrackKind[] = "audio";
inline constexpr char kVideoTrackKind[] = "video";

// A track of a media stream: an identifier, a kind and an enabled switch.
class MediaStreamTrack {
public:
    virtual ~MediaStreamTrack() = default;

    const std::string& trackId() const { return trackId_; }
    virtual std::string kind() const = 0;

    bool isEnabled() const { return enabled_.load(); }
    void setEnabled(bool enabled) { enabled_.store(enabled); }

protected:
    explicit MediaStreamTrack(std::string trackId) : trackId_(std::move(trackId)) {}

private:
    std::string trackId_;
    std::atomic<bool> enabled_{true};
};

class AudioTrack : public MediaStreamTrack, public std::enable_shared_from_this<AudioTrack> {
public:
    static std::shared_ptr<AudioTrack> create(std::string trackId);
    std::string kind() const override { return kAudioTrackKind; }

private:
    using MediaStreamTrack::MediaStreamTrack;
};

// A video track on a source. The track holds its renderers weakly: the application owns its views,
// and a view it lets go of is released and leaves the track's renderers by itself. Frames are
// shown on the thread that delivers them (the source's caller), never under the track's lock; every
// call is safe from any thread.
class VideoTrack : public MediaStreamTrack, public std::enable_shared_from_this<VideoTrack> {
public:
    static std::shared_ptr<VideoTrack> create(std::shared_ptr<VideoSource> source, std::string trackId);
    std::string kind() const override { return kVideoTrackKind; }

    const std::shared_ptr<VideoSource>& source() const { return source_; }

    void addRenderer(std::shared_ptr<VideoRenderer> renderer);
    void removeRenderer(const std::shared_ptr<VideoRenderer>& renderer);
    // The renderers still alive, in the order they were added.
    std::vector<std::shared_ptr<VideoRenderer>> renderers() const;

    // Shows `frame` in every renderer while the track is enabled; called by its source.
    void deliverFrame(const VideoFrame& frame);

private:
    VideoTrack(std::shared_ptr<VideoSource> source, std::string trackId)
        : MediaStreamTrack(std::move(trackId)), source_(std::move(source)) {}

    std::shared_ptr<VideoSource> source_;
    mutable std::mutex mutex_;
    mutable std::vector<std::weak_ptr<VideoRenderer>> renderers_;
};

}  // namespace platform::webrtc
