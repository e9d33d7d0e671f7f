/*
 * Derives the ping stream from the dispatcher's event publisher once, at construction.
 */
#include "ZimKit/RegisterEventHandler.hpp"

namespace ZimKit {

RegisterEventHandler::RegisterEventHandler(std::shared_ptr<ZimEventHandler> zimEventHandler)
    : zimEventHandler_(std::move(zimEventHandler)),
      pingEvent_(zimEventHandler_->eventPublisher()
                     .filter([](const ZimEvent& event) {
                         // Only domain and action are checked, so a ping of either type, request
                         // or cancel, passes.
                         return event.domain == ZimEventDomain::register_ && event.action == ZimAction::ping;
                     })
                     .map([](const ZimEvent& event) { return event.payload; })) {}

}  // namespace ZimKit
