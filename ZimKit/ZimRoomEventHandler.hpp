#pragma once

#include <memory>

#include "ZimKit/RoomEventHandler.hpp"
#include "ZimKit/ZimEventHandler.hpp"

namespace ZimKit {

// Room events out of the dispatcher's stream. A room event whose payload is not a room is
// reported and skipped; the stream goes on with later events.
//
// Threads: the streams may be subscribed and disposed from any thread and deliver on the thread
// that publishes the server message (the signalling socket's callback thread), decoded there by
// each subscription for itself. The setters (for tests) are not safe for concurrent use: call them
// before the handler is shared.
class ZimRoomEventHandler : public RoomEventHandler {
public:
    explicit ZimRoomEventHandler(std::shared_ptr<ZimEventHandler> zimEventHandler);

    const std::shared_ptr<ZimEventHandler>& zimEventHandler() const { return zimEventHandler_; }

    platform::rx::Observable<Room> roomUpdatedEvent() const override { return roomUpdatedEvent_; }
    platform::rx::Observable<Room> roomDestroyedEvent() const override { return roomDestroyedEvent_; }
    void setRoomUpdatedEvent(platform::rx::Observable<Room> stream) { roomUpdatedEvent_ = std::move(stream); }
    void setRoomDestroyedEvent(platform::rx::Observable<Room> stream) { roomDestroyedEvent_ = std::move(stream); }

private:
    std::shared_ptr<ZimEventHandler> zimEventHandler_;
    platform::rx::Observable<Room> roomUpdatedEvent_;
    platform::rx::Observable<Room> roomDestroyedEvent_;
};

}  // namespace ZimKit
