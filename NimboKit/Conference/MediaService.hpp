#pragma once

#include <memory>
#include <optional>
#include <string>

#include "PipeKit/Clients/SocketClient.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/webrtc/IceCandidate.hpp"
#include "platform/webrtc/SessionDescription.hpp"

namespace NimboKit {

// The media-server side of WebRTC negotiation for one conference: each step of a publisher or a
// subscriber as one media-server request. `medium` is the server's medium name ("sfuvideo",
// "sipcall"), `feed` the server's feed id; both pass unchanged.
//
// Every stream is cold: the request goes out when it is subscribed (and again, with the same id,
// on a further subscription). It emits one element and completes, or fails with ApiClientError,
// or completes without an element when the media socket is stopped meanwhile. Results arrive on
// the media socket's reply scheduler. Calls are safe from any thread.
class MediaService {
public:
    virtual ~MediaService() = default;

    // "open" with the local offer; the server's session description (its answer).
    virtual platform::rx::Observable<platform::webrtc::SessionDescription> publish(const std::string& medium,
                                                                                   const std::string& sdp) = 0;
    // "close" of a publication.
    virtual platform::rx::Observable<bool> unpublish(const std::string& medium) = 0;
    // "open" of a feed; the server's session description (its offer).
    virtual platform::rx::Observable<platform::webrtc::SessionDescription> subscribe(const std::string& medium,
                                                                                     const std::string& feed) = 0;
    // "close" of a subscription.
    virtual platform::rx::Observable<bool> unsubscribe(const std::string& medium, const std::string& feed) = 0;
    // "answer" to a subscription offer.
    virtual platform::rx::Observable<bool> answer(const std::string& medium, const std::string& feed,
                                                  const std::string& sdp) = 0;
    // "trickle" of one local candidate, or of the end of candidates when there is none.
    virtual platform::rx::Observable<bool> trickle(const std::string& medium,
                                                   const std::optional<platform::webrtc::IceCandidate>& candidate,
                                                   const std::optional<std::string>& feed) = 0;
};

// The media service over the conference's media socket. Stateless: copies share the socket.
class NBMediaService : public MediaService {
public:
    struct Action {
        static constexpr const char* open = "open";
        static constexpr const char* close = "close";
        static constexpr const char* answer = "answer";
        static constexpr const char* trickle = "trickle";
    };
    struct ApiField {
        static constexpr const char* medium = "medium";
        static constexpr const char* feed = "feed";
        static constexpr const char* jsep = "jsep";
        static constexpr const char* sdp = "sdp";
        static constexpr const char* type = "type";
        static constexpr const char* offer = "offer";
        static constexpr const char* answer = "answer";
        static constexpr const char* completed = "completed";
        static constexpr const char* candidate = "candidate";
        static constexpr const char* sdpMid = "sdpMid";
        static constexpr const char* sdpMLineIndex = "sdpMLineIndex";
    };

    explicit NBMediaService(std::shared_ptr<PipeKit::SocketClient> socketClient) : socketClient_(std::move(socketClient)) {}

    platform::rx::Observable<platform::webrtc::SessionDescription> publish(const std::string& medium,
                                                                           const std::string& sdp) override;
    platform::rx::Observable<bool> unpublish(const std::string& medium) override;
    platform::rx::Observable<platform::webrtc::SessionDescription> subscribe(const std::string& medium,
                                                                             const std::string& feed) override;
    platform::rx::Observable<bool> unsubscribe(const std::string& medium, const std::string& feed) override;
    platform::rx::Observable<bool> answer(const std::string& medium, const std::string& feed,
                                          const std::string& sdp) override;
    platform::rx::Observable<bool> trickle(const std::string& medium,
                                           const std::optional<platform::webrtc::IceCandidate>& candidate,
                                           const std::optional<std::string>& feed) override;

    // The session description of a publish or subscribe reply ({"jsep": {"type", "sdp"}}); throws
    // ApiClientError decodableError, carrying couldNotDecodeJSON("Could not decode jsep") for a
    // type other than exactly "offer" or "answer".
    static platform::webrtc::SessionDescription decodeJsep(const platform::Data& data);

    const std::shared_ptr<PipeKit::SocketClient>& socketClient() const { return socketClient_; }

private:
    platform::rx::Observable<PipeKit::Resource> send(const char* action, nlohmann::json payload);

    std::shared_ptr<PipeKit::SocketClient> socketClient_;
};

}  // namespace NimboKit
