/*
 * Builds an address record from one JSON object of a resolver reply, and forms the user's
 * application-server address from the record's id.
 */
#include "KorKit/Resolver/Model/AddressResolved.hpp"

#include "KorKit/Client/KorClient.hpp"

namespace KorKit {

AddressResolved AddressResolved::decode(const platform::json::Value& value) {
    value.requireObject();
    AddressResolved address;
    address.userID = value.get<std::string>("id");
    address.alias = value.get<std::string>("alias");
    address.email = value.get<std::string>("email");
    address.domain = value.get<std::string>("domain");
    address.username = value.get<std::string>("username");
    address.gatewayUsername = value.get<std::string>("gatewayUsername");
    // The JSON key is singular but holds a list of strings, read into the vector.
    address.mobilePhones = value.get<std::vector<std::string>>("mobilePhone");
    return address;
}

// Plain concatenation with no check: an empty userID yields the prefix alone.
std::string AddressResolved::korUri() const { return std::string(KorClient::korUriPrefix) + userID; }

}  // namespace KorKit
