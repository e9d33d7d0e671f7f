#pragma once

#include <memory>
#include <string>
#include <vector>

#include "NimboKit/Conference/ConferenceConfiguration.hpp"
#include "NimboKit/Conference/FeedConstraint.hpp"
#include "NimboKit/Conference/MediaService.hpp"
#include "NimboKit/Conference/MediaStreamEventHandler.hpp"
#include "NimboKit/Conference/Publisher.hpp"
#include "NimboKit/Feed/NimboEvent.hpp"
#include "NimboKit/Feed/Subscriber.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/webrtc/IceServer.hpp"

namespace NimboKit {

// Decides which publishers and subscribers of a room to tear down and which to create when the
// wanted local media or the server's feeds change, and hands back the new list; it keeps none.
// Stateless: safe from any thread. Work done at call time runs on the caller's thread.
class FeedService {
public:
    using Publishers = std::vector<std::shared_ptr<Publisher>>;
    using Subscribers = std::vector<std::shared_ptr<Subscriber>>;

    virtual ~FeedService() = default;

    // Brings the publishers in line with the wanted kinds (repeats ignored). Unwanted publishers
    // are unpublished at call time; once every "close" has finished, the stream creates (and
    // starts) publishers for the missing kinds and emits the new ones followed by the kept ones.
    // A withdrawn publisher counts as missing and is left out of the list.
    virtual platform::rx::Observable<Publishers> updatedPublishers(
        const Publishers& publishers, const std::vector<FeedConstraint>& constraints,
        const std::shared_ptr<ConferenceConfiguration>& configuration, const std::vector<platform::webrtc::IceServer>& iceServers,
        const std::shared_ptr<MediaService>& mediaService, const std::shared_ptr<MediaStreamEventHandler>& streamEventHandler) = 0;

    // Subscribes to a new feed (at call time) or drops the subscriber of a gone one.
    virtual platform::rx::Observable<Subscribers> updatedSubscribers(
        const Subscribers& subscribers, NimboEvent::Action action, const std::vector<platform::webrtc::IceServer>& iceServers,
        const std::string& feed, const std::string& medium, const std::shared_ptr<MediaService>& mediaService,
        const std::shared_ptr<MediaStreamEventHandler>& streamEventHandler) = 0;
};

class NBFeedService : public FeedService {
public:
    // `peerConnectionFactory`: handed to every publisher and subscriber made here; by default each makes its own.
    explicit NBFeedService(std::shared_ptr<platform::webrtc::PeerConnectionFactory> peerConnectionFactory = nullptr)
        : peerConnectionFactory_(std::move(peerConnectionFactory)) {}

    platform::rx::Observable<Publishers> updatedPublishers(
        const Publishers& publishers, const std::vector<FeedConstraint>& constraints,
        const std::shared_ptr<ConferenceConfiguration>& configuration, const std::vector<platform::webrtc::IceServer>& iceServers,
        const std::shared_ptr<MediaService>& mediaService,
        const std::shared_ptr<MediaStreamEventHandler>& streamEventHandler) override;

    platform::rx::Observable<Subscribers> updatedSubscribers(
        const Subscribers& subscribers, NimboEvent::Action action, const std::vector<platform::webrtc::IceServer>& iceServers,
        const std::string& feed, const std::string& medium, const std::shared_ptr<MediaService>& mediaService,
        const std::shared_ptr<MediaStreamEventHandler>& streamEventHandler) override;

    // One new, publishing publisher per constraint, in order.
    Publishers createPublishers(const std::vector<FeedConstraint>& constraints,
                                const std::shared_ptr<ConferenceConfiguration>& configuration,
                                const std::vector<platform::webrtc::IceServer>& iceServers,
                                const std::shared_ptr<MediaService>& mediaService,
                                const std::shared_ptr<MediaStreamEventHandler>& streamEventHandler) const;

private:
    std::shared_ptr<platform::webrtc::PeerConnectionFactory> peerConnectionFactory_;
};

}  // namespace NimboKit
