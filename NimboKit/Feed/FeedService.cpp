/*
 * Computes the next publisher and subscriber lists for a room from the current lists plus a
 * change, starting or stopping the affected peer connections along the way. A publisher update
 * tears down unwanted publishers, waits for all of those teardowns, then builds publishers for the
 * kinds still missing. A subscriber update adds or removes one feed/medium pair per call. Every
 * created publisher or subscriber gets a fresh PeerConnectionEventHandler paired with the caller's
 * stream handler, plus the factory held by this service.
 */
#include "NimboKit/Feed/FeedService.hpp"

#include <algorithm>

#include "NimboKit/Client/NBLog.hpp"

namespace NimboKit {

using platform::rx::Observable;

namespace {

// Returns the constraints of the given publishers in list order, used to compare the live set
// against the wanted one.
std::vector<FeedConstraint> constraintsOf(const FeedService::Publishers& publishers) {
    std::vector<FeedConstraint> constraints;
    for (const auto& publisher : publishers) constraints.push_back(publisher->constraint());
    return constraints;
}

// Renders the subscribers as "[a, b]" for the debug log; an empty list gives "[]".
std::string printed(const FeedService::Subscribers& subscribers) {
    std::string text = "[";
    for (std::size_t i = 0; i < subscribers.size(); ++i) text += (i ? ", " : "") + subscribers[i]->description();
    return text + "]";
}

}  // namespace

FeedService::Publishers NBFeedService::createPublishers(const std::vector<FeedConstraint>& constraints,
                                                        const std::shared_ptr<ConferenceConfiguration>& configuration,
                                                        const std::vector<platform::webrtc::IceServer>& iceServers,
                                                        const std::shared_ptr<MediaService>& mediaService,
                                                        const std::shared_ptr<MediaStreamEventHandler>& streamEventHandler) const {
    Publishers publishers;
    // Each publisher starts publishing before it joins the list, so callers receive publishers
    // that are already publishing.
    for (const auto constraint : constraints) {
        auto publisher = Publisher::create(constraint, configuration, mediaService, iceServers,
                                           {std::make_shared<PeerConnectionEventHandler>(), streamEventHandler},
                                           peerConnectionFactory_);
        publisher->publish();
        publishers.push_back(std::move(publisher));
    }
    return publishers;
}

Observable<FeedService::Publishers> NBFeedService::updatedPublishers(
    const Publishers& publishers, const std::vector<FeedConstraint>& constraints,
    const std::shared_ptr<ConferenceConfiguration>& configuration, const std::vector<platform::webrtc::IceServer>& iceServers,
    const std::shared_ptr<MediaService>& mediaService, const std::shared_ptr<MediaStreamEventHandler>& streamEventHandler) {
    // A kind asked for twice is still one publisher.
    const auto wanted = distinct(constraints);
    // A withdrawn publisher (the server refused its "open") publishes nothing: its kind counts as
    // missing, and it leaves the list (its "close" went out already).
    Publishers live;
    for (const auto& publisher : publishers)
        if (!publisher->withdrawn()) live.push_back(publisher);
    if (same(constraintsOf(live), wanted)) return Observable<Publishers>::just(live);

    // New publishers reuse the ICE servers of the first existing publisher, withdrawn or not; the
    // passed servers are used only when there was no publisher at all.
    const auto servers = publishers.empty() ? iceServers : publishers.front()->iceServers();
    std::vector<Observable<bool>> teardowns;
    Publishers kept;
    for (const auto& publisher : live) {
        if (contains(wanted, publisher->constraint())) kept.push_back(publisher);
        else teardowns.push_back(publisher->unpublish());
    }
    // A copy of this service, sharing the same factory pointer, is captured so the deferred map
    // can still create publishers after the caller's object is gone.
    auto self = std::make_shared<NBFeedService>(*this);
    // toArray holds the map back until every unpublish stream has completed; the bool values
    // themselves are ignored.
    return Observable<bool>::merge(std::move(teardowns))
        .toArray()
        .map([self, kept, wanted, configuration, servers, mediaService, streamEventHandler](const std::vector<bool>&) {
            // Example: with live kinds A and B and wanted kinds B and C, A is unpublished and B is
            // kept. After the teardown, missing is C, so the result is [new C, B].
            std::vector<FeedConstraint> missing;
            for (const auto constraint : wanted) {
                if (std::none_of(kept.begin(), kept.end(), [&](const auto& p) { return p->constraint() == constraint; }))
                    missing.push_back(constraint);
            }
            auto result = self->createPublishers(missing, configuration, servers, mediaService, streamEventHandler);
            result.insert(result.end(), kept.begin(), kept.end());
            return result;
        })
        .debug("New publishers")
        .catchError([live, wanted](platform::rx::Error error) {
            // The previous list stands in for a failed change.
            if (same(constraintsOf(live), wanted)) return Observable<Publishers>::error(error);
            // Reached when live differs from the wanted kinds. The error is dropped and the list
            // from before the change is emitted, including publishers whose unpublish had already
            // started.
            return Observable<Publishers>::just(live);
        });
}

Observable<FeedService::Subscribers> NBFeedService::updatedSubscribers(
    const Subscribers& subscribers, NimboEvent::Action action, const std::vector<platform::webrtc::IceServer>& iceServers,
    const std::string& feed, const std::string& medium, const std::shared_ptr<MediaService>& mediaService,
    const std::shared_ptr<MediaStreamEventHandler>& streamEventHandler) {
    auto& log = NBLog::sharedInstance();
    log.debug([&] { return "Updating subscribers: " + printed(subscribers); });
    // Only the first subscriber that provides this feed and medium is found. It decides both the
    // duplicate check and which subscriber is unsubscribed.
    const auto found = std::find_if(subscribers.begin(), subscribers.end(),
                                    [&](const auto& subscriber) { return subscriber->provides(feed, medium); });

    if (action == NimboEvent::Action::new_) {
        if (found != subscribers.end()) {
            log.error([&] { return "Already subscribed " + (*found)->description(); });
            // A duplicate new event leaves the list unchanged and creates nothing.
            return Observable<Subscribers>::just(subscribers);
        }
        if (!streamEventHandler) {
            log.error([&] { return "No stream event handler for feed " + feed + " " + medium; });
            return Observable<Subscribers>::just(subscribers);
        }
        auto subscriber = Subscriber::create(feed, mediaService, medium, iceServers,
                                             {std::make_shared<PeerConnectionEventHandler>(), streamEventHandler},
                                             peerConnectionFactory_);
        // The subscriber starts at call time, before anyone subscribes to the returned stream.
        subscriber->subscribe();
        auto updated = subscribers;
        updated.push_back(std::move(subscriber));
        return Observable<Subscribers>::just(std::move(updated));
    }

    // Any action other than new is handled as gone.
    if (found == subscribers.end()) {
        log.error([&] { return "Not subscribed to " + feed + " " + medium; });
        return Observable<Subscribers>::just(subscribers);
    }
    // The remaining list drops every subscriber that provides the pair; unsubscribe is called on
    // the found one.
    Subscribers remaining;
    for (const auto& subscriber : subscribers)
        if (!subscriber->provides(feed, medium)) remaining.push_back(subscriber);
    // The shortened list is emitted once the unsubscribe stream emits; if unsubscribe fails, its
    // error reaches the caller instead of a list.
    return (*found)->unsubscribe().map([remaining](bool) { return remaining; });
}

}  // namespace NimboKit
