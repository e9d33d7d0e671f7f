#pragma once

namespace platform::webrtc {

// Failures a test can ask the simulated engine for, to exercise the error paths of its callers.
// A factory starts with the process-wide defaults; changing a factory's faults affects the peer
// connections it has already made as well.
struct EngineFaults {
    bool nullPeerConnection = false;        // the factory yields no peer connection
    bool failOffer = false;                 // offer() completes with an error
    bool failAnswer = false;                // answer() completes with an error
    bool failSetLocalDescription = false;   // setLocalDescription() completes with an error
    bool failSetRemoteDescription = false;  // setRemoteDescription() completes with an error
    // The ICE connection, as read when a connection starts its checks (both descriptions set):
    bool failIce = false;        // goes checking, then failed, and stays failed
    bool disconnectIce = false;  // goes checking, connected, then disconnected
    bool reconnectIce = false;   // with disconnectIce: connected again after the disconnection

    friend bool operator==(const EngineFaults&, const EngineFaults&) = default;
};

}  // namespace platform::webrtc
