/*
 * Turns each contact operation into one request on the application-server socket through
 * feature::send, giving it a path, a method, the token header and a JSON body, then maps the reply
 * resource to the stream's element. Deletions and the bulk upload drop the reply, single-contact
 * calls decode it as one Contact, and listings read it as an array. Paths start from rawValue of
 * Path, with query strings built by QueryBuilder. The socket holder and header are the only state,
 * and they are only read.
 */
#include "KorKit/Contact/Service/KorContactService.hpp"

#include "KorKit/Util/FeatureRequest.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"
#include "KorKit/Contact/Model/ContactApiField.hpp"
#include "KorKit/Util/PathRepresentable.hpp"
#include "KorKit/Util/QueryBuilder.hpp"
#include "PipeKit/Decodable.hpp"

namespace KorKit {

using platform::Unit;
using platform::rx::Observable;

namespace {

// Reply mapper for the calls whose body is not read: every reply becomes Unit.
Unit ignored(const PipeKit::Resource&) { return Unit{}; }

// Reply mapper for the single-contact calls: the reply data decoded as one Contact.
Contact decodeContact(const PipeKit::Resource& resource) { return feature::decode<Contact>(resource.data); }

std::string contactsPath() { return std::string(rawValue(KorContactService::Path::contacts)); }

}  // namespace

// Both cases return, so the empty string is reached only by a value that is neither enumerator.
std::string_view rawValue(KorContactService::Path path) {
    switch (path) {
        case KorContactService::Path::contacts: return "/contacts";
        case KorContactService::Path::insertMany: return "/contacts/insert_many";
    }
    return "";
}

// The constructor is private, so this is the only way to build the service. It calls new because
// std::make_shared cannot reach a private constructor.
std::shared_ptr<KorContactService> KorContactService::create(SocketHolder socketClient, TokenHeader tokenHeader) {
    return std::shared_ptr<KorContactService>(new KorContactService(std::move(socketClient), std::move(tokenHeader)));
}

// Each contact is sent in its write form, in input order; an empty vector still sends one request
// with an empty list.
Observable<Unit> KorContactService::add(const std::vector<Contact>& contacts, const std::string& source) {
    auto forms = nlohmann::json::array();
    for (const auto& contact : contacts) forms.push_back(contact.toDictionary());
    nlohmann::json body = {{ContactApiField::source, source}, {ContactApiField::contacts, std::move(forms)}};
    return feature::send(socketClient_, std::string(rawValue(Path::insertMany)), APIMethod::post, tokenHeader_, std::move(body))
        .map(ignored);
}

Observable<Unit> KorContactService::deleteContacts(const std::string& deviceId) {
    // Without a device id the request would delete the collection itself.
    const auto pathname = deviceId.empty()
                              ? std::nullopt
                              : std::optional<std::string>(
                                    QueryBuilder(contactsPath(), {{ContactApiField::deviceID, QueryBuilder::Value(deviceId)}}).build());
    return feature::send(socketClient_, pathname, APIMethod::delete_, tokenHeader_, nlohmann::json::object()).map(ignored);
}

Observable<std::vector<Contact>> KorContactService::contacts(const std::optional<std::vector<std::string>>& sources,
                                                             const std::optional<std::string>& deviceId,
                                                             const std::optional<Pagination>& pagination) {
    // Only the filters that are given become query parameters, and a given but empty source list
    // is still sent. Pagination adds limit and offset together, never one alone.
    QueryBuilder::Params params;
    if (sources) params[ContactApiField::source] = QueryBuilder::Value(*sources);
    if (deviceId) params[ContactApiField::deviceID] = QueryBuilder::Value(*deviceId);
    if (pagination) {
        params[ContactApiField::limit] = QueryBuilder::Value(pagination->limit());
        params[ContactApiField::offset] = QueryBuilder::Value(pagination->offset());
    }
    return feature::send(socketClient_, QueryBuilder(contactsPath(), std::move(params)).build(), APIMethod::get, tokenHeader_,
                         nlohmann::json::object())
        .map([](const PipeKit::Resource& resource) { return PipeKit::fromArray<std::vector<Contact>>(resource.data); });
}

Observable<Unit> KorContactService::deleteContact(const Contact& contact) {
    // The path is built from the contact's server id, contactIDFromKor, not from any other
    // identifier the contact carries.
    return feature::send(socketClient_, pathWith(Path::contacts, contact.contactIDFromKor), APIMethod::delete_, tokenHeader_,
                         nlohmann::json::object())
        .map(ignored);
}

Observable<Contact> KorContactService::add(const Contact& contact) {
    // The delivered contact is the one decoded from the reply, not the argument passed in.
    return feature::send(socketClient_, contactsPath(), APIMethod::post, tokenHeader_, contact.toDictionary()).map(decodeContact);
}

Observable<Contact> KorContactService::contactIdentifiedBy(const std::string& id) {
    return feature::send(socketClient_, pathWith(Path::contacts, id), APIMethod::get, tokenHeader_, nlohmann::json::object())
        .map(decodeContact);
}

Observable<std::optional<Contact>> KorContactService::contactWith(const std::string& name,
                                                                  const std::optional<std::string>& source) {
    // The name is always queried; the source narrows the search only when given.
    QueryBuilder::Params params{{ContactApiField::name, QueryBuilder::Value(name)}};
    if (source) params[ContactApiField::source] = QueryBuilder::Value(*source);
    return feature::send(socketClient_, QueryBuilder(contactsPath(), std::move(params)).build(), APIMethod::get, tokenHeader_,
                         nlohmann::json::object())
        .map([](const PipeKit::Resource& resource) -> std::optional<Contact> {
            // The server may list several matches. Only the first is delivered, and an empty list
            // gives nullopt rather than an error.
            auto found = PipeKit::fromArray<std::vector<Contact>>(resource.data);
            if (found.empty()) return std::nullopt;
            return std::move(found.front());
        });
}

Observable<Contact> KorContactService::update(const Contact& contact) {
    // Like deleteContact, this is addressed by contactIDFromKor; the body is the full write form
    // and the delivered contact is decoded from the reply.
    return feature::send(socketClient_, pathWith(Path::contacts, contact.contactIDFromKor), APIMethod::put, tokenHeader_,
                         contact.toDictionary())
        .map(decodeContact);
}

}  // namespace KorKit
