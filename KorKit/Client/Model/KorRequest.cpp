/*
 * Makes request envelopes, each holding its id reservation for as long as it lives, and turns one
 * into the JSON object that goes out on the socket.
 */
#include "KorKit/Client/Model/KorRequest.hpp"

#include "KorKit/Client/Model/KorRequestApiField.hpp"

namespace KorKit {

std::shared_ptr<const KorRequest> KorRequest::create(Fields fields) {
    return create(std::move(fields), RequestIdRegistry::shared());
}

std::shared_ptr<const KorRequest> KorRequest::create(Fields fields, RequestIdRegistry& registry) {
    // The constructor is private, so every envelope is made here: its id is reserved before it
    // exists, and it lives behind a pointer to const.
    return std::shared_ptr<const KorRequest>(new KorRequest(std::move(fields), registry.reserve()));
}

nlohmann::json KorRequest::toDictionary() const {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : fields_.headers) headers[name] = value;
    nlohmann::json dictionary = nlohmann::json::object();
    dictionary[KorRequestApiField::requestID] = id();
    dictionary[KorRequestApiField::headers] = std::move(headers);
    // Headers are always an object and a missing body becomes an empty object, so a request with
    // neither sends "headers": {} and "body": {}.
    dictionary[KorRequestApiField::body] = fields_.body ? *fields_.body : nlohmann::json::object();
    dictionary[KorRequestApiField::pathName] = fields_.pathname;
    dictionary[KorRequestApiField::method] = fields_.method;
    dictionary[KorRequestApiField::version] = kVersion;
    return dictionary;
}

}  // namespace KorKit
