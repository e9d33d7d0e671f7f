/*
 * Builds the engine that a factory shares with every connection it makes, and hands out
 * connections and local media objects. Fault settings are held in two places: each engine has its
 * own, guarded by the engine mutex, and a process-wide default sits in a holder that is created on
 * first use and never destroyed. A new factory copies that default once, in its constructor. After
 * that, only setFaults changes what its connections see.
 */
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
    // Allocated on first use and never deleted. A function-local static is initialised once even
    // when several threads get here at the same time.
    static Defaults* instance = new Defaults();
    return *instance;
}

}  // namespace

PeerConnectionFactory::PeerConnectionFactory() : engine_(std::make_shared<detail::Engine>()) {
    engine_->queue = dispatch::serialQueue("webrtc.engine");
    engine_->h264HighProfile = isFieldTrialEnabled(kFieldTrialH264HighProfileKey);
    // This is a snapshot: later setDefaultFaults calls leave this factory alone, and only
    // setFaults changes it.
    engine_->faults = defaultFaults();
}

PeerConnectionFactory::~PeerConnectionFactory() = default;

std::shared_ptr<PeerConnectionFactory> PeerConnectionFactory::create() {
    // The constructor is private, so make_shared cannot reach it and the object is built with new.
    return std::shared_ptr<PeerConnectionFactory>(new PeerConnectionFactory());
}

std::shared_ptr<PeerConnection> PeerConnectionFactory::peerConnection(const Configuration& configuration,
                                                                      const MediaConstraints& constraints,
                                                                      std::weak_ptr<PeerConnectionDelegate> delegate) {
    // Faults are read on every call, so a setFaults made between two calls affects the second
    // connection.
    if (engine_->currentFaults().nullPeerConnection) {
        log::platformLogger().debug([] { return std::string("No peer connection (injected failure)"); });
        return nullptr;
    }
    // An unusable ICE entry (often one of several a server hands out) must not cost the call its
    // media: it is left out, and with no usable entry at all the connection still has host candidates.
    auto usable = configuration;
    // The whole configuration is copied and only iceServers is replaced, so every other setting
    // reaches the connection as given.
    usable.iceServers = usableIceServers(configuration.iceServers);
    // PeerConnection's constructor is private to this friend factory, which is why new is used
    // here rather than make_shared.
    return std::shared_ptr<PeerConnection>(new PeerConnection(engine_, std::move(usable), constraints, std::move(delegate)));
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
    // The same engine mutex guards the faults while they are replaced, so a reader never sees a
    // half-copied value.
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
