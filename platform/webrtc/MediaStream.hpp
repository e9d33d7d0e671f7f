/*
 * Declares a stream that can only be made through create, which returns a shared_ptr because the
 * constructor is private. The id is fixed at construction and read without locking. The two track
 * lists sit behind mutex_ and are handed out only as copies.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webrtc/MediaStreamTrack.hpp"

namespace platform::webrtc {

// A labelled group of audio and video tracks, local or received from the remote side.
class MediaStream : public std::enable_shared_from_this<MediaStream> {
public:
    static std::shared_ptr<MediaStream> create(std::string streamId);

    const std::string& streamId() const { return streamId_; }

    std::vector<std::shared_ptr<AudioTrack>> audioTracks() const;
    std::vector<std::shared_ptr<VideoTrack>> videoTracks() const;

    void addAudioTrack(std::shared_ptr<AudioTrack> track);
    void addVideoTrack(std::shared_ptr<VideoTrack> track);
    void removeAudioTrack(const std::shared_ptr<AudioTrack>& track);
    void removeVideoTrack(const std::shared_ptr<VideoTrack>& track);

private:
    explicit MediaStream(std::string streamId) : streamId_(std::move(streamId)) {}

    std::string streamId_;
    // Mutable so the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<AudioTrack>> audioTracks_;
    std::vector<std::shared_ptr<VideoTrack>> videoTracks_;
};

}  // namespace platform::webrtc
