/*
 * Implements the peer connection delegate by turning the engine's callbacks into
 * PeerConnectionEvent values pushed to one publish subject. Each event factory sets its case plus
 * the one payload field that case carries, leaving the others at their defaults: null stream,
 * default candidate, stable and new. Signaling, ICE connection, stream and candidate callbacks are
 * forwarded one for one. Gathering changes are filtered, renegotiation is only logged, and
 * candidate removal and data channels are ignored.
 */
#include "NimboKit/Feed/PeerConnectionEventHandler.hpp"

#include "NimboKit/Client/NBLog.hpp"
#include "platform/webrtc/PeerConnection.hpp"

namespace NimboKit {

using platform::webrtc::IceGatheringState;
using Event = PeerConnectionEventHandler::PeerConnectionEvent;

// The stream pointer is stored as given, so a null stream yields an event whose stream() is null.
Event Event::addStream(std::shared_ptr<platform::webrtc::MediaStream> stream) {
    Event event(Case::addStream);
    event.stream_ = std::move(stream);
    return event;
}

Event Event::removeStream(std::shared_ptr<platform::webrtc::MediaStream> stream) {
    Event event(Case::removeStream);
    event.stream_ = std::move(stream);
    return event;
}

Event Event::newIceCandidate(platform::webrtc::IceCandidate candidate) {
    Event event(Case::newIceCandidate);
    event.candidate_ = std::move(candidate);
    return event;
}

Event Event::signalingStateChange(platform::webrtc::SignalingState state) {
    Event event(Case::signalingStateChange);
    event.signalingState_ = state;
    return event;
}

Event Event::iceConnectionStateChange(platform::webrtc::IceConnectionState state) {
    Event event(Case::iceConnectionStateChange);
    event.iceConnectionState_ = state;
    return event;
}

Event Event::completeTrickle() { return Event(Case::completeTrickle); }

// Null streams print as nil, and candidates print only their sdpMid, which is empty when absent.
std::string Event::description() const {
    switch (kind_) {
        case Case::addStream: return "addStream(" + (stream_ ? stream_->streamId() : std::string("nil")) + ")";
        case Case::removeStream: return "removeStream(" + (stream_ ? stream_->streamId() : std::string("nil")) + ")";
        case Case::newIceCandidate: return "newIceCandidate(" + candidate_.sdpMid.value_or("") + ")";
        case Case::signalingStateChange: return std::string("signalingStateChange(") + toString(signalingState_) + ")";
        case Case::iceConnectionStateChange:
            return std::string("iceConnectionStateChange(") + toString(iceConnectionState_) + ")";
        case Case::completeTrickle: break;
    }
    // Reached only for completeTrickle, the case the switch breaks out of.
    return "completeTrickle";
}

// Without a logger argument, the handler uses the shared NBLog instance.
PeerConnectionEventHandler::PeerConnectionEventHandler() : PeerConnectionEventHandler(NBLog::sharedInstance()) {}

// Only a reference is kept, so the logger must outlive the handler.
PeerConnectionEventHandler::PeerConnectionEventHandler(platform::log::Logger& log) : log_(log) {}

void PeerConnectionEventHandler::didChangeSignalingState(const std::shared_ptr<platform::webrtc::PeerConnection>&,
                                                         platform::webrtc::SignalingState state) {
    peerConnectionEventPublisher_.onNext(Event::signalingStateChange(state));
}

void PeerConnectionEventHandler::didAddStream(const std::shared_ptr<platform::webrtc::PeerConnection>&,
                                              const std::shared_ptr<platform::webrtc::MediaStream>& stream) {
    // A null stream logs an empty id but is still forwarded.
    log_.debug([&] { return "New stream event: " + (stream ? stream->streamId() : std::string()); });
    peerConnectionEventPublisher_.onNext(Event::addStream(stream));
}

void PeerConnectionEventHandler::didRemoveStream(const std::shared_ptr<platform::webrtc::PeerConnection>&,
                                                 const std::shared_ptr<platform::webrtc::MediaStream>& stream) {
    log_.debug([&] { return "Remove stream event: " + (stream ? stream->streamId() : std::string()); });
    peerConnectionEventPublisher_.onNext(Event::removeStream(stream));
}

void PeerConnectionEventHandler::shouldNegotiate(const std::shared_ptr<platform::webrtc::PeerConnection>& peerConnection) {
    // The lambda builds the report from the connection's three states; a null connection yields
    // only the first line.
    log_.warning([&] {
        std::string line = "WARNING: Renegotiation needed but unimplemented\niceConnectionState: ";
        if (!peerConnection) return line;
        line += toString(peerConnection->iceConnectionState());
        line += "\nsignalingState: ";
        line += toString(peerConnection->signalingState());
        line += "\niceGatheringState: ";
        line += toString(peerConnection->iceGatheringState());
        return line;
    });
}

void PeerConnectionEventHandler::didChangeIceConnectionState(const std::shared_ptr<platform::webrtc::PeerConnection>&,
                                                             platform::webrtc::IceConnectionState state) {
    peerConnectionEventPublisher_.onNext(Event::iceConnectionStateChange(state));
}

void PeerConnectionEventHandler::didChangeIceGatheringState(const std::shared_ptr<platform::webrtc::PeerConnection>&,
                                                            IceGatheringState state) {
    // Every gathering state other than complete emits nothing, so one completeTrickle is emitted
    // each time gathering reaches complete.
    if (state == IceGatheringState::complete) peerConnectionEventPublisher_.onNext(Event::completeTrickle());
}

void PeerConnectionEventHandler::didGenerateIceCandidate(const std::shared_ptr<platform::webrtc::PeerConnection>&,
                                                         const platform::webrtc::IceCandidate& candidate) {
    peerConnectionEventPublisher_.onNext(Event::newIceCandidate(candidate));
}

// Removed candidates are neither logged nor emitted.
void PeerConnectionEventHandler::didRemoveIceCandidates(const std::shared_ptr<platform::webrtc::PeerConnection>&,
                                                        const std::vector<platform::webrtc::IceCandidate>&) {}

// Opened data channels are ignored and emit nothing.
void PeerConnectionEventHandler::didOpenDataChannel(const std::shared_ptr<platform::webrtc::PeerConnection>&,
                                                    const std::shared_ptr<platform::webrtc::DataChannel>&) {}

}  // namespace NimboKit
