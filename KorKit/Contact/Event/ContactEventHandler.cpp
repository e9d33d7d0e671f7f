#include "KorKit/Contact/Event/ContactEventHandler.hpp"

#include "KorKit/Chat/Service/FeatureRequest.hpp"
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

}  // namespace

std::shared_ptr<KorContactEventHandler> KorContactEventHandler::create(std::shared_ptr<KorEventHandler> korEventHandler,
                                                                       platform::rx::SchedulerPtr subscriptionScheduler) {
    if (!subscriptionScheduler) subscriptionScheduler = platform::rx::MainScheduler::instance();
    return std::shared_ptr<KorContactEventHandler>(
        new KorContactEventHandler(std::move(korEventHandler), std::move(subscriptionScheduler)));
}

KorContactEventHandler::KorContactEventHandler(std::shared_ptr<KorEventHandler> korEventHandler,
                                               platform::rx::SchedulerPtr subscriptionScheduler)
    : korEventHandler_(std::move(korEventHandler)) {
    const auto events = korEventHandler_->publishEventChannel().subscribeOn(subscriptionScheduler);

    const auto created =
        events
            .filter([](const KorEvent& event) { return event.domainEvent == Domain::contacts && event.method == APIMethod::post; })
            .compactMap([](const KorEvent& event) { return feature::decodeEvent<Contact>(event, "new contact"); });
    const auto insertedMany =
        events.filter([](const KorEvent& event) { return event.domainEvent == Domain::contactsInsertMany; })
            .compactMap([](const KorEvent& event) { return feature::decodeEvent<std::vector<Contact>>(event, "new contacts"); })
            .flatMap([](const std::vector<Contact>& contacts) { return Observable<Contact>::from(contacts); });
    newContactEvent_ = created.mergeWith(insertedMany).debug("New contact");

    contactUpdatedEvent_ =
        events
            .filter([](const KorEvent& event) { return event.domainEvent == Domain::contacts && event.method == APIMethod::put; })
            .compactMap([](const KorEvent& event) { return feature::decodeEvent<Contact>(event, "contact update"); });

    contactDeletedEvent_ =
        events.filter([](const KorEvent& event) { return event.domainEvent == Domain::contacts && event.method == kDeleted; })
            .compactMap([](const KorEvent& event) -> std::optional<std::string> {
                if (!event.param)
                    KorLog::sharedInstance().error([] { return std::string("Dropped a contact deletion that names no contact"); });
                return event.param;
            });
}

}  // namespace KorKit
