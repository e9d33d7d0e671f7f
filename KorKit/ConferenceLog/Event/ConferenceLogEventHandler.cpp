/*
 * Builds the conference-log stream once, when the handler is made. Server events are narrowed to
 * posts on the conferences domain, and each one left is decoded into a ConferenceEntry; events
 * that fail to decode are dropped. The event handler it was built from is kept alongside.
 */
#include "KorKit/ConferenceLog/Event/ConferenceLogEventHandler.hpp"

#include "KorKit/Util/FeatureRequest.hpp"
#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"

namespace KorKit {

using KorEvent = KorEventHandler::KorEvent;

std::shared_ptr<KorConferenceLogEventHandler> KorConferenceLogEventHandler::create(
    std::shared_ptr<KorEventHandler> korEventHandler) {
    return std::shared_ptr<KorConferenceLogEventHandler>(new KorConferenceLogEventHandler(std::move(korEventHandler)));
}

KorConferenceLogEventHandler::KorConferenceLogEventHandler(std::shared_ptr<KorEventHandler> korEventHandler)
    : newConferenceEntry_(
          korEventHandler->publishEventChannel()
              .filter([](const KorEvent& event) {
                  return event.domainEvent == KorEventHandler::DomainEvent::conferences && event.method == APIMethod::post;
              })
              .compactMap([](const KorEvent& event) { return feature::decodeEvent<ConferenceEntry>(event, "conference log"); })),
      korEventHandler_(std::move(korEventHandler)) {}

}  // namespace KorKit
