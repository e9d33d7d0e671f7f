/*
 * Wraps a media stream whose pointer is read and replaced under a mutex, and turns its audio or
 * video tracks on or off by setting each track's enabled flag. Every track switch copies the
 * pointer out under the lock and works on that copy outside it, so a stream set meanwhile is not
 * touched by a switch already running. Equality and hashing both use the stream id, a missing
 * stream counting as an empty id.
 */
#include "VelmoKit/Call/Stream/ManagedStream.hpp"

#include <string>

namespace VelmoKit {

namespace {

std::string streamIdOf(const std::shared_ptr<platform::webrtc::MediaStream>& stream) {
    return stream ? stream->streamId() : std::string();
}

}  // namespace

ManagedStream::ManagedStream(std::shared_ptr<platform::webrtc::MediaStream> mediaStream)
    : mediaStream_(std::move(mediaStream)) {}

std::shared_ptr<platform::webrtc::MediaStream> ManagedStream::mediaStream() const {
    std::lock_guard lock(mutex_);
    return mediaStream_;
}

void ManagedStream::setMediaStream(std::shared_ptr<platform::webrtc::MediaStream> mediaStream) {
    std::lock_guard lock(mutex_);
    mediaStream_ = std::move(mediaStream);
}

// Any type other than video takes the audio branch.
void ManagedStream::mute(MediaType type) {
    if (type == MediaType::video)
        stopVideoTracks();
    else
        stopAudioTracks();
}

void ManagedStream::unmute(MediaType type) {
    if (type == MediaType::video)
        startVideoTracks();
    else
        startAudioTracks();
}

void ManagedStream::startAudioTracks() { changeStateAudioTracks(true); }
void ManagedStream::stopAudioTracks() { changeStateAudioTracks(false); }
void ManagedStream::startVideoTracks() { changeStateVideoTracks(true); }
void ManagedStream::stopVideoTracks() { changeStateVideoTracks(false); }

void ManagedStream::changeStateAudioTracks(bool enable) {
    const auto stream = mediaStream();
    // No stream: nothing to switch, and no error.
    if (!stream) return;
    for (const auto& track : stream->audioTracks()) track->setEnabled(enable);
}

void ManagedStream::changeStateVideoTracks(bool enable) {
    const auto stream = mediaStream();
    if (!stream) return;
    for (const auto& track : stream->videoTracks()) track->setEnabled(enable);
}

// Each side's pointer is taken under its own lock, one after the other, so comparing a stream with
// itself does not lock one mutex twice; two streams without media compare equal.
bool operator==(const ManagedStream& a, const ManagedStream& b) {
    return streamIdOf(a.mediaStream()) == streamIdOf(b.mediaStream());
}

}  // namespace VelmoKit

// Uses the same id as operator==, so equal streams always hash alike.
std::size_t std::hash<VelmoKit::ManagedStream>::operator()(const VelmoKit::ManagedStream& stream) const noexcept {
    const auto media = stream.mediaStream();
    return std::hash<std::string>()(media ? media->streamId() : std::string());
}
