/*
 * Turns each negotiation step into one request on the media socket: a JSON payload built from the
 * field names goes into a NimboRequest with its action, and the socket client sends it. Replies to
 * "open" are decoded into a session description through the Jsep decoder; replies to "close",
 * "answer" and "trickle" become true whatever their body. decodeJsep reports every ApiClientError
 * met while decoding as a decodableError.
 */
#include "NimboKit/Conference/MediaService.hpp"

#include "NimboKit/Client/NimboRequest.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Decodable.hpp"

namespace NimboKit {

using platform::rx::Observable;
using platform::webrtc::SessionDescription;
using Json = nlohmann::json;

namespace {

// Decoder for the reply's "jsep" object; sdpType starts as offer, but decode either overwrites it
// or throws.
struct Jsep {
    platform::webrtc::SdpType sdpType = platform::webrtc::SdpType::offer;
    std::string sdp;

    static Jsep decode(const platform::json::Value& value) {
        const auto info = value[NBMediaService::ApiField::jsep];
        Jsep jsep;
        jsep.sdp = info[NBMediaService::ApiField::sdp].as<std::string>();
        const auto type = info[NBMediaService::ApiField::type].as<std::string>();
        // Exact, case-sensitive comparison with "offer" and "answer"; any other text throws
        // couldNotDecodeJSON, which decodeJsep then wraps.
        if (type == NBMediaService::ApiField::offer) {
            jsep.sdpType = platform::webrtc::SdpType::offer;
        } else if (type == NBMediaService::ApiField::answer) {
            jsep.sdpType = platform::webrtc::SdpType::answer;
        } else {
            throw PipeKit::ApiClientError::couldNotDecodeJSON("Could not decode jsep");
        }
        return jsep;
    }
};

// Every reply becomes true with its content dropped, so callers learn only that the server
// answered.
Observable<bool> acknowledged(const Observable<PipeKit::Resource>& reply) {
    return reply.map([](const PipeKit::Resource&) { return true; });
}

}  // namespace

SessionDescription NBMediaService::decodeJsep(const platform::Data& data) {
    try {
        const auto jsep = PipeKit::fromArray<Jsep>(data);
        return SessionDescription(jsep.sdpType, jsep.sdp);
    } catch (const PipeKit::ApiClientError& e) {
        // An error that is already decodableError is rethrown unchanged, so it is never wrapped
        // twice; any other ApiClientError becomes decodableError carrying the original exception.
        // Exceptions of other types pass through unwrapped.
        if (e.kind() == PipeKit::ApiClientError::Case::decodableError) throw;
        throw PipeKit::ApiClientError::decodableError(std::current_exception());
    }
}

Observable<PipeKit::Resource> NBMediaService::send(const char* action, Json payload) {
    // Each call builds a new request, handed to the socket client as a shared immutable object.
    return socketClient_->send(std::make_shared<const NimboRequest>(NimboRequest::make(action, std::move(payload))));
}

Observable<SessionDescription> NBMediaService::publish(const std::string& medium, const std::string& sdp) {
    // The local offer goes nested as jsep {type: "offer", sdp}; a reply that fails to decode
    // throws inside map and so fails the stream.
    return send(Action::open, {{ApiField::medium, medium}, {ApiField::jsep, {{ApiField::type, ApiField::offer}, {ApiField::sdp, sdp}}}})
        .debug("MediaService::publish::send")
        .map([](const PipeKit::Resource& resource) { return decodeJsep(resource.data); })
        .debug("MediaService::publish::extract");
}

Observable<bool> NBMediaService::unpublish(const std::string& medium) {
    return acknowledged(send(Action::close, {{ApiField::medium, medium}}));
}

Observable<SessionDescription> NBMediaService::subscribe(const std::string& medium, const std::string& feed) {
    return send(Action::open, {{ApiField::medium, medium}, {ApiField::feed, feed}})
        .map([](const PipeKit::Resource& resource) { return decodeJsep(resource.data); });
}

Observable<bool> NBMediaService::unsubscribe(const std::string& medium, const std::string& feed) {
    return acknowledged(send(Action::close, {{ApiField::feed, feed}, {ApiField::medium, medium}}));
}

Observable<bool> NBMediaService::answer(const std::string& medium, const std::string& feed, const std::string& sdp) {
    return acknowledged(send(Action::answer, {{ApiField::feed, feed},
                                              {ApiField::medium, medium},
                                              {ApiField::jsep, {{ApiField::type, ApiField::answer}, {ApiField::sdp, sdp}}}}));
}

Observable<bool> NBMediaService::trickle(const std::string& medium,
                                         const std::optional<platform::webrtc::IceCandidate>& candidate,
                                         const std::optional<std::string>& feed) {
    // The feed key is left out entirely when no feed is given, rather than sent empty.
    Json payload{{ApiField::medium, medium}};
    if (feed) payload[ApiField::feed] = *feed;
    if (candidate) {
        // An absent sdpMid is sent as an empty string; the line index and the candidate text pass
        // unchanged.
        payload[ApiField::candidate] = {{ApiField::sdpMid, candidate->sdpMid.value_or("")},
                                        {ApiField::sdpMLineIndex, candidate->sdpMLineIndex},
                                        {ApiField::candidate, candidate->sdp}};
    } else {
        // With no candidate the payload carries {completed: true} in place of a candidate.
        payload[ApiField::candidate] = {{ApiField::completed, true}};
    }
    return acknowledged(send(Action::trickle, std::move(payload)));
}

}  // namespace NimboKit
