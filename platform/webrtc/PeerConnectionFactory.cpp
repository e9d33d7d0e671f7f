#include "platform/webrtc/PeerConnectionFactory.hpp"

#include "platform/log/Log.hpp"
#include "platform/webrtc/GlobalSetup.hpp"
#include "platform/webrtc/detail/Engine.hpp"

namespace platform::webrtc {
namespace {

struct Defaults {
    std::mutex mutex;
    EngineFaults faults;
};

Defaults& defaults() {
    static Defaults* instance = new Defaults();
    return *instance;
}

}  // namespace

PeerConnectionFactory::PeerConnectionFactory() : engine_(std::make_shared<detail::Engine>()) {
    engine_->queue = dispatch::serialQueue("webrtc.engine");
    engine_->h264HighProfile = isFieldTrialEnabled(kFieldTrialH264HighProfileKey);
    engine_->faults = defaultFaults();
}

PeerConnectionFactory::~PeerConnectionFactory() = default;

std::shared_ptr<PeerConnectionFactory> PeerConnectionFactory::create() {
    return std::shared_ptr<PeerConnectionFactory>(new PeerConnectionFactory());
}

std::shared_ptr<PeerConnection> PeerConnectionFactory::peerConnection(const Configuration& configuration,
                                                                      const MediaConstraints& constraints,
                                                                      std::weak_ptr<PeerConnectionDelegate> delegate) {
    if (engine_->currentFaults().nullPeerConnection) {
        log::platformLogger().debug([] { return std::string("No peer connection (injected failure)"); });
        return nullptr;
    }
    for (const auto& server : configuration.iceServers) {
        if (const auto problem = iceServerProblem(server)) {
            log::platformLogger().error([&] { return "Peer connection not created: " + *problem; });
            return nullptr;
        }
    }
    return std::shared_ptr<PeerConnection>(new PeerConnection(engine_, configuration, constraints, std::move(delegate)));
}

std::shared_ptr<MediaStream> PeerConnectionFactory::mediaStream(std::string streamId) {
    return MediaStream::create(std::move(streamId));
}

std::shared_ptr<AudioTrack> PeerConnectionFactory::audioTrack(std::string trackId) {
    return AudioTrack::create(std::move(trackId));
}

std::shared_ptr<VideoSource> PeerConnectionFactory::videoSource() { return VideoSource::create(); }

std::shared_ptr<VideoTrack> PeerConnectionFactory::videoTrack(std::shared_ptr<VideoSource> source, std::string trackId) {
    return VideoTrack::create(std::move(source), std::move(trackId));
}

void PeerConnectionFactory::setFaults(const EngineFaults& faults) {
    std::lock_guard lock(engine_->mutex);
    engine_->faults = faults;
}

EngineFaults PeerConnectionFactory::faults() const { return engine_->currentFaults(); }

void PeerConnectionFactory::setDefaultFaults(const EngineFaults& faults) {
    auto& d = defaults();
    std::lock_guard lock(d.mutex);
    d.faults = faults;
}

EngineFaults PeerConnectionFactory::defaultFaults() {
    auto& d = defaults();
    std::lock_guard lock(d.mutex);
    return d.faults;
}

}  // namespace platform::webrtc
