#pragma once

namespace platform::webrtc {

enum class SignalingState { stable, haveLocalOffer, haveLocalPrAnswer, haveRemoteOffer, haveRemotePrAnswer, closed };

enum class IceConnectionState { new_, checking, connected, completed, failed, disconnected, closed, count };

enum class IceGatheringState { new_, gathering, complete };

// The names written in log lines. The signalling names keep the kit's historical spelling
// ("havelLocalPrAnswer"): people and tools that read those lines match on it.
const char* toString(SignalingState state);
const char* toString(IceConnectionState state);
const char* toString(IceGatheringState state);

}  // namespace platform::webrtc
