/*
 * Sends the presence requests over the holder's socket through feature::send with the token
 * header, and decodes each reply. decodePresence handles single-presence replies and
 * decodePresences handles lists. Subscriptions go out as POST, reads as GET with an empty JSON
 * object body, and update as PUT with the presence's write form.
 */
#include "KorKit/Presence/Service/KorPresenceService.hpp"

#include "KorKit/Util/FeatureRequest.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"
#include "KorKit/Util/PathRepresentable.hpp"
#include "KorKit/Util/QueryBuilder.hpp"
#include "PipeKit/Decodable.hpp"

namespace KorKit {

using platform::rx::Observable;

namespace {

// The whole reply body is decoded as one presence.
Presence decodePresence(const PipeKit::Resource& resource) { return feature::decode<Presence>(resource.data); }

// The reply body is a bare array, and each element is decoded as a Presence.
std::vector<Presence> decodePresences(const PipeKit::Resource& resource) {
    return PipeKit::fromArray<std::vector<Presence>>(resource.data);
}

}  // namespace

// The trailing return covers a Path value outside the two enumerated cases.
std::string_view rawValue(KorPresenceService::Path path) {
    switch (path) {
        case KorPresenceService::Path::presence: return "/presence";
        case KorPresenceService::Path::batchPresence: return "/batch/presence";
    }
    return "";
}

std::shared_ptr<KorPresenceService> KorPresenceService::create(SocketHolder socketClient, TokenHeader tokenHeader) {
    return std::shared_ptr<KorPresenceService>(new KorPresenceService(std::move(socketClient), std::move(tokenHeader)));
}

Observable<Presence> KorPresenceService::subscribe(const std::string& address) {
    // A single subscription sends an object with one address member. The batch form below sends
    // the addresses as a bare JSON array instead.
    return feature::send(socketClient_, std::string(rawValue(Path::presence)), APIMethod::post, tokenHeader_,
                         {{PresenceApiField::address, address}})
        .map(decodePresence);
}

Observable<std::vector<Presence>> KorPresenceService::subscribe(const std::vector<std::string>& addresses) {
    return feature::send(socketClient_, std::string(rawValue(Path::batchPresence)), APIMethod::post, tokenHeader_,
                         nlohmann::json(addresses))
        .map(decodePresences);
}

Observable<Presence> KorPresenceService::presence(const std::string& address) {
    // Unlike the group reads, presence GETs carry an empty JSON object as their body.
    return feature::send(socketClient_, pathWith(Path::presence, address), APIMethod::get, tokenHeader_, nlohmann::json::object())
        .map(decodePresence);
}

Observable<std::vector<Presence>> KorPresenceService::userPresences(bool avatar) {
    const auto pathname =
        QueryBuilder(std::string(rawValue(Path::presence)), {{PresenceApiField::withoutAvatar, QueryBuilder::Value(avatar)}}).build();
    return feature::send(socketClient_, pathname, APIMethod::get, tokenHeader_, nlohmann::json::object()).map(decodePresences);
}

Observable<Presence> KorPresenceService::update(const Presence& presence) {
    // The one request whose empty id has a meaning: "/presence/" names the user's own presence.
    const auto pathname = presence.address.empty() ? std::string(rawValue(Path::presence)) + "/"
                                                   : pathWith(Path::presence, presence.address);
    // The body is toDictionary's six members, never the address, which travels only in the path.
    return feature::send(socketClient_, pathname, APIMethod::put, tokenHeader_, presence.toDictionary())
        .map([](const PipeKit::Resource& resource) { return PipeKit::fromArray<Presence>(resource.data); });
}

}  // namespace KorKit
