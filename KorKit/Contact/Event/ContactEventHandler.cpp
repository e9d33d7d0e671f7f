/*
 * Derives three contact streams from the event channel of one KorEventHandler. Each keeps only
 * events of the contact domains with a given method, turns each into a contact or an id, and drops
 * what cannot be turned. The streams are built once in the constructor, each from its own
 * subscribeOn'd channel, and the accessors hand out the same observables every time.
 */
#include "KorKit/Contact/Event/ContactEventHandler.hpp"

#include "KorKit/Util/FeatureRequest.hpp"
#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorKit/Client/KorLog.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"

namespace KorKit {

using platform::rx::Observable;

namespace {

using Domain = KorEventHandler::DomainEvent;
using KorEvent = KorEventHandler::KorEvent;

// The method of a deleted contact, as the server writes it.
constexpr const char* kDeleted = "del";

using Events = Observable<KorEvent>;

Observable<Contact> newContacts(const Events& events) {
    const auto created =
        events
            .filter([](const KorEvent& event) { return event.domainEvent == Domain::contacts && event.method == APIMethod::post; })
            .compactMap([](const KorEvent& event) { return feature::decodeEvent<Contact>(event, "new contact"); });
    // Both branches read the same events stream, so one subscriber of the merged stream subscribes
    // upstream twice.
    const auto insertedMany =
        events.filter([](const KorEvent& event) { return event.domainEvent == Domain::contactsInsertMany; })
            .compactMap([](const KorEvent& event) { return feature::decodeEvent<std::vector<Contact>>(event, "new contacts"); })
            .flatMap([](const std::vector<Contact>& contacts) { return Observable<Contact>::from(contacts); });
    return created.mergeWith(insertedMany).debug("New contact");
}

Observable<Contact> updatedContacts(const Events& events) {
    return events
        .filter([](const KorEvent& event) { return event.domainEvent == Domain::contacts && event.method == APIMethod::put; })
        .compactMap([](const KorEvent& event) { return feature::decodeEvent<Contact>(event, "contact update"); });
}

Observable<std::string> deletedContacts(const Events& events) {
    return events.filter([](const KorEvent& event) { return event.domainEvent == Domain::contacts && event.method == kDeleted; })
        .compactMap([](const KorEvent& event) -> std::optional<std::string> {
            if (!event.param)
                KorLog::sharedInstance().error([] { return std::string("Dropped a contact deletion that names no contact"); });
            return event.param;
        });
}

}  // namespace

std::shared_ptr<KorContactEventHandler> KorContactEventHandler::create(std::shared_ptr<KorEventHandler> korEventHandler,
                                                                       platform::rx::SchedulerPtr subscriptionScheduler) {
    // A null scheduler means subscribing happens on the main scheduler.
    if (!subscriptionScheduler) subscriptionScheduler = platform::rx::MainScheduler::instance();
    return std::shared_ptr<KorContactEventHandler>(
        new KorContactEventHandler(std::move(korEventHandler), std::move(subscriptionScheduler)));
}

KorContactEventHandler::KorContactEventHandler(std::shared_ptr<KorEventHandler> korEventHandler,
                                               platform::rx::SchedulerPtr subscriptionScheduler)
    : korEventHandler_(std::move(korEventHandler)),
      newContactEvent_(newContacts(korEventHandler_->publishEventChannel().subscribeOn(subscriptionScheduler))),
      contactUpdatedEvent_(updatedContacts(korEventHandler_->publishEventChannel().subscribeOn(subscriptionScheduler))),
      contactDeletedEvent_(deletedContacts(korEventHandler_->publishEventChannel().subscribeOn(subscriptionScheduler))) {}

}  // namespace KorKit
