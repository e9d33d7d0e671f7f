/*
 * Builds the single presence stream from the client's published events. Subscription is moved onto
 * the given scheduler, then only presence events with method put pass, and each is decoded into a
 * Presence. compactMap drops any event that does not decode. The stream is built once and returned
 * as stored.
 */
#include "KorKit/Presence/Event/PresenceEventHandler.hpp"

#include "KorKit/Util/FeatureRequest.hpp"
#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"

namespace KorKit {

using KorEvent = KorEventHandler::KorEvent;

std::shared_ptr<PresenceEventHandler> PresenceEventHandler::create(std::shared_ptr<KorEventHandler> korEventHandler,
                                                                   platform::rx::SchedulerPtr subscriptionScheduler) {
    // A null scheduler falls back to the main scheduler, so subscribeOn always receives one.
    if (!subscriptionScheduler) subscriptionScheduler = platform::rx::MainScheduler::instance();
    return std::shared_ptr<PresenceEventHandler>(
        new PresenceEventHandler(std::move(korEventHandler), std::move(subscriptionScheduler)));
}

PresenceEventHandler::PresenceEventHandler(std::shared_ptr<KorEventHandler> korEventHandler,
                                           platform::rx::SchedulerPtr subscriptionScheduler)
    : korEventHandler_(std::move(korEventHandler)),
      presenceUpdatedEvent_(
          korEventHandler_->publishEventChannel()
              .subscribeOn(std::move(subscriptionScheduler))
              .filter([](const KorEvent& event) {
                  // Only "put" counts here, so presence events with any other method are ignored.
                  return event.domainEvent == KorEventHandler::DomainEvent::presence && event.method == APIMethod::put;
              })
              .compactMap([](const KorEvent& event) { return feature::decodeEvent<Presence>(event, "presence"); })) {}

}  // namespace KorKit
