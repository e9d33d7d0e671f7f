/*
 * Gives the log-line name of each signalling, ICE connection and ICE gathering state. Each
 * function returns a string literal. A value outside its enumerators, such as one made by a cast,
 * falls through the switch to "unknown".
 */
#include "platform/webrtc/States.hpp"

namespace platform::webrtc {

const char* toString(SignalingState state) {
    switch (state) {
        case SignalingState::stable: return "stable";
        case SignalingState::haveLocalOffer: return "haveLocalOffer";
        case SignalingState::haveLocalPrAnswer: return "havelLocalPrAnswer";
        case SignalingState::haveRemoteOffer: return "haveRemoteOffer";
        case SignalingState::haveRemotePrAnswer: return "haveRemotePrAnswer";
        case SignalingState::closed: return "closed";
    }
    return "unknown";
}

const char* toString(IceConnectionState state) {
    switch (state) {
        // The ICE names drop the trailing underscore that new_ carries, since new is a keyword.
        case IceConnectionState::new_: return "new";
        case IceConnectionState::checking: return "checking";
        case IceConnectionState::connected: return "connected";
        case IceConnectionState::completed: return "completed";
        case IceConnectionState::failed: return "failed";
        case IceConnectionState::disconnected: return "disconnected";
        case IceConnectionState::closed: return "closed";
        // count has a case of its own, so it is logged as "count" rather than "unknown".
        case IceConnectionState::count: return "count";
    }
    return "unknown";
}

const char* toString(IceGatheringState state) {
    switch (state) {
        case IceGatheringState::new_: return "new";
        case IceGatheringState::gathering: return "gathering";
        case IceGatheringState::complete: return "complete";
    }
    return "unknown";
}

}  // namespace platform::webrtc
