#include "KorKit/Group/Event/GroupEventHandler.hpp"

#include <map>

#include "KorKit/Chat/Service/FeatureRequest.hpp"
#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorKit/Client/KorLog.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"

namespace KorKit {

namespace {

using Domain = KorEventHandler::DomainEvent;
using KorEvent = KorEventHandler::KorEvent;

auto domainAndMethod(Domain domain, const char* method) {
    return [domain, method](const KorEvent& event) { return event.domainEvent == domain && event.method == method; };
}

}  // namespace

std::shared_ptr<KorGroupEventHandler> KorGroupEventHandler::create(std::shared_ptr<KorEventHandler> korEventHandler) {
    return std::shared_ptr<KorGroupEventHandler>(new KorGroupEventHandler(std::move(korEventHandler)));
}

KorGroupEventHandler::KorGroupEventHandler(std::shared_ptr<KorEventHandler> korEventHandler)
    : korEventHandler_(std::move(korEventHandler)) {
    const auto events = korEventHandler_->publishEventChannel();

    newGroupEvent_ = events.filter(domainAndMethod(Domain::group, APIMethod::post)).compactMap([](const KorEvent& event) {
        return feature::decodeEvent<Group>(event, "new group");
    });

    groupDidRemoveParticipantEvent_ =
        events.filter(domainAndMethod(Domain::participantInGroup, APIMethod::delete_))
            .compactMap([](const KorEvent& event) -> std::optional<std::string> {
                const auto body = feature::decodeEvent<std::map<std::string, std::string>>(event, "group participant");
                if (!body) return std::nullopt;
                const auto groupId = body->find(GroupsApiField::groupId);
                if (groupId == body->end()) {
                    KorLog::sharedInstance().error([] { return std::string("Dropped a group participant event without groupId"); });
                    return std::nullopt;
                }
                return groupId->second;
            });

    groupDeletedEvent_ =
        events.filter(domainAndMethod(Domain::group, APIMethod::delete_)).compactMap([](const KorEvent& event) {
            if (!event.param)
                KorLog::sharedInstance().error([] { return std::string("Dropped a group deletion that names no group"); });
            return event.param;
        });

    groupUpdatedEvent_ = events.filter(domainAndMethod(Domain::group, APIMethod::put)).compactMap([](const KorEvent& event) {
        return feature::decodeEvent<Group>(event, "group update");
    });
}

}  // namespace KorKit
