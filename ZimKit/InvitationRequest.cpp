/*
 * Decodes and prints an invitation request, which has the fields of an invitation without replyOf.
 * The media flags use the same reader as Invitation, so a "mediatypes" that is not an object fails
 * the decode.
 */
#include "ZimKit/InvitationRequest.hpp"

#include "ZimKit/Description.hpp"
#include "ZimKit/Invitation.hpp"

namespace ZimKit {

InvitationRequest InvitationRequest::decode(const platform::json::Value& value) {
    value.requireObject();
    InvitationRequest request;
    request.invitationID = value.get<std::string>("requestID");
    request.fromUser = value.get<std::string>("from");
    request.toUser = value.get<std::string>("to");
    request.mediatypes = detail::decodeMediatypes(value);
    return request;
}

std::string InvitationRequest::description() const {
    // Fields print with mediatypes before toUser, an order that differs from Invitation's printed
    // form.
    return detail::describeRecord("InvitationRequest", {{"invitationID", detail::quoted(invitationID)},
                                                        {"fromUser", detail::quoted(fromUser)},
                                                        {"mediatypes", detail::mediatypesText(mediatypes)},
                                                        {"toUser", detail::quoted(toUser)}});
}

}  // namespace ZimKit
