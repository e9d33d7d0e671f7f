/*
 * Sends resolver requests on the held socket with the token header, then unwraps each reply into
 * address records. Both operations pass the reply resource through readResolved, which parses the
 * body, takes the "resolved" member, serialises it again and decodes it as an array.
 */
#include "KorKit/Resolver/Service/KorResolverService.hpp"

#include "KorKit/Util/FeatureRequest.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"
#include "KorKit/User/UserApiField.hpp"
#include "PipeKit/Decodable.hpp"

namespace KorKit {

using platform::rx::Observable;
using PipeKit::ApiClientError;

namespace {

std::vector<AddressResolved> readResolved(const PipeKit::Resource& resource) {
    // Data that is no JSON at all fails with the reader's own error.
    const auto json = platform::json::parse(resource.data);
    // find runs only on an object; otherwise member is set to end, so the one check below covers
    // both cases.
    const auto member = json.is_object() ? json.find(UserApiField::Resolver::resolved) : json.end();
    // A non-object reply and one without the member both fail with the raw body as text.
    if (!json.is_object() || member == json.end())
        throw ApiClientError::couldNotDecodeJSON(platform::stringFromData(resource.data));
    // The array decoder takes raw bytes, so the member is re-serialised: {"resolved":[]} becomes
    // "[]" and yields an empty vector.
    const auto text = member->dump();
    return PipeKit::fromArray<std::vector<AddressResolved>>(platform::Data(text.begin(), text.end()));
}

}  // namespace

std::shared_ptr<KorResolverService> KorResolverService::create(SocketHolder socketClient, TokenHeader tokenHeader) {
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<KorResolverService>(new KorResolverService(std::move(socketClient), std::move(tokenHeader)));
}

Observable<std::vector<AddressResolved>> KorResolverService::addressResolved(const std::string& address) {
    // The address is wrapped in a one-element array: "x" is sent as ["x"].
    return feature::send(socketClient_, std::string(path), APIMethod::post, tokenHeader_, nlohmann::json::array({address}))
        .map(readResolved);
}

Observable<std::vector<AddressResolved>> KorResolverService::addressesResolved() {
    return feature::send(socketClient_, std::string(path), APIMethod::get, tokenHeader_, nlohmann::json::object())
        .map(readResolved);
}

}  // namespace KorKit
