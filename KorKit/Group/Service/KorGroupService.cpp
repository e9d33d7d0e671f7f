/*
 * Sends the group requests over the holder's socket through feature::send, each with the token
 * header and an empty JSON array body. It then maps the reply Resource into the caller's type:
 * Unit for the two participation changes, and the decoded list or single group for the reads.
 * Paths come from rawValue, with the group id put in by pathReplacingId or pathWith.
 */
#include "KorKit/Group/Service/KorGroupService.hpp"

#include "KorKit/Util/FeatureRequest.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"
#include "KorKit/DataFor.hpp"
#include "KorKit/Util/PathRepresentable.hpp"
#include "KorKit/Util/QueryBuilder.hpp"
#include "PipeKit/Decodable.hpp"

namespace KorKit {

using platform::Unit;
using platform::rx::Observable;

// Maps each Path to its server text. The trailing return covers a value outside the three
// enumerated cases.
std::string_view rawValue(KorGroupService::Path path) {
    switch (path) {
        case KorGroupService::Path::groups: return "/usersGroup";
        case KorGroupService::Path::groupParticipationsWithId: return "/usersGroup/:id/participants";
        case KorGroupService::Path::groupParticipants: return "/usersGroups/participations";
    }
    return "";
}

// The constructor is private, hence new instead of make_shared.
std::shared_ptr<KorGroupService> KorGroupService::create(SocketHolder socketClient, TokenHeader tokenHeader) {
    return std::shared_ptr<KorGroupService>(new KorGroupService(std::move(socketClient), std::move(tokenHeader)));
}

// The reply body is ignored, so success means only that a reply arrived.
Observable<Unit> KorGroupService::removeUserFromAllGroups() {
    return feature::send(socketClient_, std::string(rawValue(Path::groupParticipants)), APIMethod::delete_, tokenHeader_,
                         nlohmann::json::array())
        .map([](const PipeKit::Resource&) { return Unit{}; });
}

Observable<Unit> KorGroupService::addUserToGroup(const std::string& groupId) {
    return feature::send(socketClient_, pathReplacingId(Path::groupParticipationsWithId, groupId), APIMethod::post,
                         tokenHeader_, nlohmann::json::array())
        .map([](const PipeKit::Resource&) { return Unit{}; });
}

// The flag goes into the query through QueryBuilder, which decides how it is spelled. The list is
// nested under "groupList", so dataFor extracts that member before fromArray decodes each element
// as a Group.
Observable<std::vector<Group>> KorGroupService::groups(bool userIsParticipanting) {
    const auto pathname = QueryBuilder(std::string(rawValue(Path::groups)),
                                       {{GroupsApiField::participating, QueryBuilder::Value(userIsParticipanting)}})
                              .build();
    return feature::send(socketClient_, pathname, APIMethod::get, tokenHeader_, nlohmann::json::array())
        .map([](const PipeKit::Resource& resource) {
            return PipeKit::fromArray<std::vector<Group>>(dataFor(resource.data, GroupsApiField::groupList));
        });
}

Observable<Group> KorGroupService::group(const std::string& groupId) {
    // Here the whole reply body is the group, unlike groups(), whose list sits under a key.
    return feature::send(socketClient_, pathWith(Path::groups, groupId), APIMethod::get, tokenHeader_, nlohmann::json::array())
        .map([](const PipeKit::Resource& resource) { return feature::decode<Group>(resource.data); });
}

}  // namespace KorKit
