/*
 * Turns the client's published server events into the four group streams. Each stream keeps one
 * domain and method pair, then compactMaps the event into its value, so an event that yields no
 * value is dropped and the stream goes on. The constructor builds all four streams once from
 * publishEventChannel, and each getter hands out the stored observable.
 */
#include "KorKit/Group/Event/GroupEventHandler.hpp"

#include <map>

#include "KorKit/Util/FeatureRequest.hpp"
#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorKit/Client/KorLog.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"

namespace KorKit {

namespace {

using Domain = KorEventHandler::DomainEvent;
using KorEvent = KorEventHandler::KorEvent;

// Builds the filter predicate for one domain and method. It captures the method pointer, so that
// pointer must stay valid for as long as the stream lives.
auto domainAndMethod(Domain domain, const char* method) {
    return [domain, method](const KorEvent& event) { return event.domainEvent == domain && event.method == method; };
}

using Events = platform::rx::Observable<KorEvent>;

// stream is the name handed to decodeEvent with each event. An event that does not decode into a
// Group gives no value, and compactMap skips it.
platform::rx::Observable<Group> groups(const Events& events, const char* method, const char* stream) {
    return events.filter(domainAndMethod(Domain::group, method)).compactMap([stream](const KorEvent& event) {
        return feature::decodeEvent<Group>(event, stream);
    });
}

platform::rx::Observable<std::string> removedParticipations(const Events& events) {
    return events.filter(domainAndMethod(Domain::participantInGroup, APIMethod::delete_))
        .compactMap([](const KorEvent& event) -> std::optional<std::string> {
            // The body is decoded as a map of texts, so a body holding a member that is not text
            // fails as a whole and the event is dropped.
            const auto body = feature::decodeEvent<std::map<std::string, std::string>>(event, "group participant");
            if (!body) return std::nullopt;
            const auto groupId = body->find(GroupsApiField::groupId);
            // A body without groupId is logged and dropped, so no empty id is ever emitted.
            if (groupId == body->end()) {
                KorLog::sharedInstance().error([] { return std::string("Dropped a group participant event without groupId"); });
                return std::nullopt;
            }
            return groupId->second;
        });
}

platform::rx::Observable<std::string> deletedGroups(const Events& events) {
    return events.filter(domainAndMethod(Domain::group, APIMethod::delete_)).compactMap([](const KorEvent& event) {
        // event.param is returned as it is. An absent id is logged here and then dropped by
        // compactMap, while a present id passes through.
        if (!event.param) KorLog::sharedInstance().error([] { return std::string("Dropped a group deletion that names no group"); });
        return event.param;
    });
}

}  // namespace

// The constructor is private, so create uses new rather than make_shared, which could not reach
// it.
std::shared_ptr<KorGroupEventHandler> KorGroupEventHandler::create(std::shared_ptr<KorEventHandler> korEventHandler) {
    return std::shared_ptr<KorGroupEventHandler>(new KorGroupEventHandler(std::move(korEventHandler)));
}

// Each stream initializer reads korEventHandler_. This works only because that member is declared
// before the four streams, and members initialize in declaration order.
KorGroupEventHandler::KorGroupEventHandler(std::shared_ptr<KorEventHandler> korEventHandler)
    : korEventHandler_(std::move(korEventHandler)),
      newGroupEvent_(groups(korEventHandler_->publishEventChannel(), APIMethod::post, "new group")),
      groupDidRemoveParticipantEvent_(removedParticipations(korEventHandler_->publishEventChannel())),
      groupDeletedEvent_(deletedGroups(korEventHandler_->publishEventChannel())),
      groupUpdatedEvent_(groups(korEventHandler_->publishEventChannel(), APIMethod::put, "group update")) {}

}  // namespace KorKit
