/*
 * Decodes, encodes and prints the reply to an invitation. encode writes the same three keys that
 * decode reads, so an encoded response decodes back to an equal value.
 */
#include "ZimKit/InvitationResponse.hpp"

#include "ZimKit/Description.hpp"

namespace ZimKit {

InvitationResponse InvitationResponse::decode(const platform::json::Value& value) {
    value.requireObject();
    InvitationResponse response;
    // The wire keys "from" and "to" land in fromAddress and toAddress; all three members are read
    // as strings through value.get.
    response.fromAddress = value.get<std::string>("from");
    response.toAddress = value.get<std::string>("to");
    response.whoAccepted = value.get<std::string>("whoAccepted");
    return response;
}

nlohmann::json InvitationResponse::encode() const {
    return nlohmann::json{{"from", fromAddress}, {"to", toAddress}, {"whoAccepted", whoAccepted}};
}

std::string InvitationResponse::description() const {
    return detail::describeRecord("InvitationResponse", {{"fromAddress", detail::quoted(fromAddress)},
                                                         {"toAddress", detail::quoted(toAddress)},
                                                         {"whoAccepted", detail::quoted(whoAccepted)}});
}

}  // namespace ZimKit
