#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "VelmoKit/Call/Base/MediaType.hpp"
#include "platform/webrtc/MediaStream.hpp"

namespace VelmoKit {

// One media stream of a call, with switches for its audio and video tracks. Two managed streams
// are equal when their media streams have the same stream id; the hash is that id's hash.
// Threads: every member is safe from any thread; nothing is delivered.
class ManagedStream {
public:
    explicit ManagedStream(std::shared_ptr<platform::webrtc::MediaStream> mediaStream);

    std::shared_ptr<platform::webrtc::MediaStream> mediaStream() const;
    void setMediaStream(std::shared_ptr<platform::webrtc::MediaStream> mediaStream);

    // Stops or starts sending that medium: disables or enables its tracks.
    void mute(MediaType type);
    void unmute(MediaType type);

    void startAudioTracks();
    void stopAudioTracks();
    void startVideoTracks();
    void stopVideoTracks();

    friend bool operator==(const ManagedStream& a, const ManagedStream& b);

private:
    void changeStateAudioTracks(bool enable);
    void changeStateVideoTracks(bool enable);

    mutable std::mutex mutex_;
    std::shared_ptr<platform::webrtc::MediaStream> mediaStream_;
};

}  // namespace VelmoKit

template <>
struct std::hash<VelmoKit::ManagedStream> {
    std::size_t operator()(const VelmoKit::ManagedStream& stream) const noexcept;
};
