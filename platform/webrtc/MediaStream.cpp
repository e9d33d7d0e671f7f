/*
 * Keeps a stream's audio and video track lists, and each public call holds mutex_ for its whole
 * body. The getters return copies, so a caller can walk or remove tracks while other threads
 * change the stream.
 */
#include "platform/webrtc/MediaStream.hpp"

#include <algorithm>

namespace platform::webrtc {
namespace {

template <class T>
void addOnce(std::vector<std::shared_ptr<T>>& list, std::shared_ptr<T> track) {
    // Null tracks are ignored, and so is a track already in the list, compared by pointer. Adding
    // the same track twice therefore keeps one entry in its first position.
    if (track && std::find(list.begin(), list.end(), track) == list.end()) list.push_back(std::move(track));
}

template <class T>
void removeFrom(std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& track) {
    // Erases every entry equal to the pointer. A track that isn't in the list leaves the list
    // unchanged.
    list.erase(std::remove(list.begin(), list.end(), track), list.end());
}

}  // namespace

std::shared_ptr<MediaStream> MediaStream::create(std::string streamId) {
    return std::shared_ptr<MediaStream>(new MediaStream(std::move(streamId)));
}

std::vector<std::shared_ptr<AudioTrack>> MediaStream::audioTracks() const {
    std::lock_guard lock(mutex_);
    return audioTracks_;
}

std::vector<std::shared_ptr<VideoTrack>> MediaStream::videoTracks() const {
    std::lock_guard lock(mutex_);
    return videoTracks_;
}

void MediaStream::addAudioTrack(std::shared_ptr<AudioTrack> track) {
    std::lock_guard lock(mutex_);
    addOnce(audioTracks_, std::move(track));
}

void MediaStream::addVideoTrack(std::shared_ptr<VideoTrack> track) {
    std::lock_guard lock(mutex_);
    addOnce(videoTracks_, std::move(track));
}

void MediaStream::removeAudioTrack(const std::shared_ptr<AudioTrack>& track) {
    std::lock_guard lock(mutex_);
    removeFrom(audioTracks_, track);
}

void MediaStream::removeVideoTrack(const std::shared_ptr<VideoTrack>& track) {
    std::lock_guard lock(mutex_);
    removeFrom(videoTracks_, track);
}

}  // namespace platform::webrtc
