#pragma once

#include <memory>
#include <string>

#include "platform/webrtc/Configuration.hpp"
#include "platform/webrtc/EngineFaults.hpp"
#include "platform/webrtc/MediaConstraints.hpp"
#include "platform/webrtc/MediaStream.hpp"
#include "platform/webrtc/PeerConnection.hpp"
#include "platform/webrtc/PeerConnectionDelegate.hpp"
#include "platform/webrtc/VideoSource.hpp"

namespace platform::webrtc {

namespace detail {
struct Engine;
}

// Makes peer connections and local media. Each factory has one engine thread (a serial queue
// "webrtc.engine") on which every callback of its connections is delivered.
class PeerConnectionFactory : public std::enable_shared_from_this<PeerConnectionFactory> {
public:
    static std::shared_ptr<PeerConnectionFactory> create();
    ~PeerConnectionFactory();

    // A new peer connection, or nullptr only when a test asked for no connection. ICE URLs that
    // cannot be used (empty, no host, an unknown scheme, TURN without username or credential) are
    // skipped with a debug log line, and a server is left out only when none of its URLs is usable
    // (see usableIceServers); the connection's configuration() holds what is left.
    std::shared_ptr<PeerConnection> peerConnection(const Configuration& configuration,
                                                   const MediaConstraints& constraints,
                                                   std::weak_ptr<PeerConnectionDelegate> delegate);

    std::shared_ptr<MediaStream> mediaStream(std::string streamId);
    std::shared_ptr<AudioTrack> audioTrack(std::string trackId);
    std::shared_ptr<VideoSource> videoSource();
    std::shared_ptr<VideoTrack> videoTrack(std::shared_ptr<VideoSource> source, std::string trackId);

    // Failure injection for tests.
    void setFaults(const EngineFaults& faults);
    EngineFaults faults() const;
    // What factories created from now on start with.
    static void setDefaultFaults(const EngineFaults& faults);
    static EngineFaults defaultFaults();

private:
    PeerConnectionFactory();
    std::shared_ptr<detail::Engine> engine_;
};

}  // namespace platform::webrtc
