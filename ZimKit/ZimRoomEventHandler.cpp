/*
 * Derives the room-updated and room-destroyed streams from the dispatcher's events. Each stream
 * keeps room events with its action and decodes their payload into a Room. An event whose payload
 * fails to decode is reported under the stream's name and skipped.
 */
#include "ZimKit/ZimRoomEventHandler.hpp"

#include "ZimKit/Decoding.hpp"

namespace ZimKit {
namespace {

platform::rx::Observable<Room> roomsWithAction(const std::shared_ptr<ZimEventHandler>& dispatcher,
                                               const std::string& action, const std::string& streamName) {
    return dispatcher->eventPublisher()
        .filter([action](const ZimEvent& event) {
            // The action alone is matched only within the room domain.
            return event.domain == ZimEventDomain::room && event.action == action;
        })
        .compactMap([streamName](const ZimEvent& event) -> std::optional<Room> {
            try {
                // Decodes the payload, not the whole message; an empty payload arrives as {}.
                return decodeRecord<Room>(event.payload);
            } catch (...) {
                reportMalformedEvent(streamName, std::current_exception());
                return std::nullopt;
            }
        });
}

}  // namespace

// zimEventHandler_ is declared first, so it is already set when the two streams are built from it.
ZimRoomEventHandler::ZimRoomEventHandler(std::shared_ptr<ZimEventHandler> zimEventHandler)
    : zimEventHandler_(std::move(zimEventHandler)),
      roomUpdatedEvent_(roomsWithAction(zimEventHandler_, ZimAction::roomUpdate, "roomUpdatedEvent")),
      roomDestroyedEvent_(roomsWithAction(zimEventHandler_, ZimAction::roomDestroyed, "roomDestroyedEvent")) {}

}  // namespace ZimKit
