/*
 * Builds the call event stream once, at construction, by narrowing the client's published server
 * events to the calls domain and decoding each one into a Call.
 */
#include "KorKit/Call/Event/CallEventHandler.hpp"

#include "KorKit/Util/FeatureRequest.hpp"
#include "KorKit/Client/Event/KorEventHandler.hpp"

namespace KorKit {

using KorEvent = KorEventHandler::KorEvent;

std::shared_ptr<CallEventHandler> CallEventHandler::create(std::shared_ptr<KorEventHandler> korEventHandler) {
    return std::shared_ptr<CallEventHandler>(new CallEventHandler(std::move(korEventHandler)));
}

// korEventHandler_ is set before callEventChannel_ reads it only because it is declared first; an
// event whose decode yields nothing is dropped by compactMap.
CallEventHandler::CallEventHandler(std::shared_ptr<KorEventHandler> korEventHandler)
    : korEventHandler_(std::move(korEventHandler)),
      callEventChannel_(
          korEventHandler_->publishEventChannel()
              .filter([](const KorEvent& event) { return event.domainEvent == KorEventHandler::DomainEvent::calls; })
              .compactMap([](const KorEvent& event) { return feature::decodeEvent<Call>(event, "call"); })) {}

}  // namespace KorKit
