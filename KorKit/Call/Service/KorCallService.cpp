/*
 * Sends call-record requests over the client's socket and decodes each reply's data into a Call.
 * Both operations turn their arguments into a JSON body. They pass it to feature::send together
 * with a path, a method and the token header. They then map the resulting resource through one
 * shared decoder, so nothing is sent until the stream is subscribed.
 */
#include "KorKit/Call/Service/KorCallService.hpp"

#include "KorKit/Util/FeatureRequest.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"
#include "KorKit/Util/PathRepresentable.hpp"

namespace KorKit {

using platform::rx::Observable;

namespace {

Call decodeCall(const PipeKit::Resource& resource) { return feature::decode<Call>(resource.data); }

}  // namespace

std::string_view rawValue(KorCallService::Path path) {
    switch (path) {
        case KorCallService::Path::call: return "/calls";
    }
    return "";
}

std::shared_ptr<KorCallService> KorCallService::create(SocketHolder socketClient, TokenHeader tokenHeader) {
    return std::shared_ptr<KorCallService>(new KorCallService(std::move(socketClient), std::move(tokenHeader)));
}

Observable<Call> KorCallService::createCall(const std::string& from, const std::string& to,
                                            const std::map<std::string, std::string>& context) {
    // Starting from an empty object means an empty map still sends "context": {} and not null.
    auto contextObject = nlohmann::json::object();
    for (const auto& [key, value] : context) contextObject[key] = value;
    nlohmann::json body = {{CallApiField::callee, to}, {CallApiField::caller, from}, {CallApiField::context, std::move(contextObject)}};
    return feature::send(socketClient_, std::string(rawValue(Path::call)), APIMethod::post, tokenHeader_, std::move(body))
        .map(decodeCall);
}

Observable<Call> KorCallService::update(const std::string& call, CallState state,
                                        const std::map<std::string, platform::json::Json>& context) {
    auto contextObject = nlohmann::json::object();
    for (const auto& [key, value] : context) contextObject[key] = value;
    // The state travels as its raw text, so CallState::missed becomes "missed"; the context values
    // are copied as JSON without change.
    nlohmann::json body = {{CallApiField::state, std::string(rawValue(state))}, {CallApiField::context, std::move(contextObject)}};
    // pathWith appends the call id to the "/calls" path, and the PUT goes to that pathname.
    return feature::send(socketClient_, pathWith(Path::call, call), APIMethod::put, tokenHeader_, std::move(body)).map(decodeCall);
}

}  // namespace KorKit
