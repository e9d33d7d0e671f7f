#pragma once

#include "ZimKit/Room.hpp"
#include "platform/rx/Observable.hpp"

namespace ZimKit {

// The rooms the server reports as updated or destroyed (hot streams).
class RoomEventHandler {
public:
    virtual ~RoomEventHandler() = default;
    virtual platform::rx::Observable<Room> roomUpdatedEvent() const = 0;
    virtual platform::rx::Observable<Room> roomDestroyedEvent() const = 0;
};

}  // namespace ZimKit
