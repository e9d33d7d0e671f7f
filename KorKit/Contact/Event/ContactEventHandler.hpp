#pragma once

#include <memory>
#include <string>

#include "KorKit/Contact/Model/Contact.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Scheduler.hpp"

namespace KorKit {

class KorEventHandler;

// The contact events the server pushes, as typed hot streams.
//
// Threads: the streams may be subscribed and disposed from any thread; they deliver on the thread
// the implementation names (the application server's: the thread that publishes the server event,
// the socket's callback thread).
class ContactEventHandler {
public:
    virtual ~ContactEventHandler() = default;

    virtual platform::rx::Observable<Contact> newContactEvent() const = 0;
    virtual platform::rx::Observable<Contact> contactUpdatedEvent() const = 0;
    // Ids of contacts deleted on the server.
    virtual platform::rx::Observable<std::string> contactDeletedEvent() const = 0;
};

// Filters the client's server events of the two contact domains. Each subscription subscribes to
// the server events on `subscriptionScheduler` (the main thread unless given) and filters and
// decodes for itself on the thread that publishes the event; an event that cannot become its
// record is logged and skipped, so the stream goes on with later events.
//
// Threads: the streams may be subscribed and disposed from any thread; the handler keeps only what
// it was built with.
class KorContactEventHandler final : public ContactEventHandler {
public:
    static std::shared_ptr<KorContactEventHandler> create(std::shared_ptr<KorEventHandler> korEventHandler,
                                                          platform::rx::SchedulerPtr subscriptionScheduler = nullptr);

    const std::shared_ptr<KorEventHandler>& korEventHandler() const { return korEventHandler_; }

    // "/contacts" with "post" (one contact) and "/contacts/insert_many" with any method (each
    // contact of the array on its own), merged in arrival order.
    platform::rx::Observable<Contact> newContactEvent() const override { return newContactEvent_; }
    // "/contacts[/<id>]" with "put".
    platform::rx::Observable<Contact> contactUpdatedEvent() const override { return contactUpdatedEvent_; }
    // "/contacts/<id>" with "del": the id.
    platform::rx::Observable<std::string> contactDeletedEvent() const override { return contactDeletedEvent_; }

private:
    KorContactEventHandler(std::shared_ptr<KorEventHandler> korEventHandler, platform::rx::SchedulerPtr subscriptionScheduler);

    std::shared_ptr<KorEventHandler> korEventHandler_;
    platform::rx::Observable<Contact> newContactEvent_;
    platform::rx::Observable<Contact> contactUpdatedEvent_;
    platform::rx::Observable<std::string> contactDeletedEvent_;
};

}  // namespace KorKit
