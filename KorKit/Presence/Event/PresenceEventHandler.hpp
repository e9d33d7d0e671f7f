#pragma once

#include <memory>

#include "KorKit/Presence/Model/Presence.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Scheduler.hpp"

namespace KorKit {

class KorEventHandler;

// The presences the server pushes ("/presence[/<address>]" with "put"). Each subscription
// subscribes to the server events on `subscriptionScheduler` (the main thread unless given) and
// decodes on the thread that publishes the event; a body that is no presence is logged and
// skipped, so the stream goes on with later events.
//
// Threads: the stream may be subscribed and disposed from any thread; the handler keeps only what
// it was built with.
class PresenceEventHandler {
public:
    static std::shared_ptr<PresenceEventHandler> create(std::shared_ptr<KorEventHandler> korEventHandler,
                                                        platform::rx::SchedulerPtr subscriptionScheduler = nullptr);

    const std::shared_ptr<KorEventHandler>& korEventHandler() const { return korEventHandler_; }
    platform::rx::Observable<Presence> presenceUpdatedEvent() const { return presenceUpdatedEvent_; }

private:
    PresenceEventHandler(std::shared_ptr<KorEventHandler> korEventHandler, platform::rx::SchedulerPtr subscriptionScheduler);

    std::shared_ptr<KorEventHandler> korEventHandler_;
    platform::rx::Observable<Presence> presenceUpdatedEvent_;
};

}  // namespace KorKit
