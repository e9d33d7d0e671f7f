#pragma once

#include <memory>

#include "ZimKit/ZimEventHandler.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Observable.hpp"

namespace ZimKit {

// The server's pings, out of the dispatcher's stream.
//
// Threads: pingEvent may be subscribed and disposed from any thread; it delivers on the thread that
// publishes the server message (the signalling socket's callback thread).
class RegisterEventHandler {
public:
    explicit RegisterEventHandler(std::shared_ptr<ZimEventHandler> zimEventHandler);

    const std::shared_ptr<ZimEventHandler>& zimEventHandler() const { return zimEventHandler_; }
    // The payload of every "ping" (whether it came as a request or a cancel).
    platform::rx::Observable<platform::Data> pingEvent() const { return pingEvent_; }

private:
    std::shared_ptr<ZimEventHandler> zimEventHandler_;
    platform::rx::Observable<platform::Data> pingEvent_;
};

}  // namespace ZimKit
