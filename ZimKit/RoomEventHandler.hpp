#pragma once

#include "ZimKit/Room.hpp"
#include "platform/rx/Observable.hpp"

namespace ZimKit {

// The rooms the server reports as updated or destroyed (hot streams).
//
// Threads: the streams may be subscribed and disposed from any thread; they deliver on the thread
// the implementation names (the signalling one: the socket's callback thread).
class RoomEventHandler {
public:
    virtual ~RoomEventHandler() = default;
    virtual platform::rx::Observable<Room> roomUpdatedEvent() const = 0;
    virtual platform::rx::Observable<Room> roomDestroyedEvent() const = 0;
};

}  // namespace ZimKit
