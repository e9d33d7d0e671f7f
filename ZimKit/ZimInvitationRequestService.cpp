/*
 * Sends invitation-request traffic through the shared socket holder. request goes through
 * detail::send and decodes the reply into an InvitationResponse. cancel, accept and decline go
 * through detail::sendAnswer as ZimResponse objects whose "requestID" is the invitation id, and
 * they expect no reply.
 */
#include "ZimKit/ZimInvitationRequestService.hpp"

#include "ZimKit/Decoding.hpp"
#include "ZimKit/RequestSending.hpp"

namespace ZimKit {

using Json = nlohmann::json;

platform::rx::Observable<InvitationResponse> ZimInvitationRequestService::request(
    const std::string& invitation, const std::string& fromUser, const std::string& toUser,
    const std::map<std::string, bool>& mediaTypes) {
    // "mediatypes" starts as an empty object, so an empty map still sends {} rather than omitting
    // the key.
    Json body = {{ApiField::fromUser, fromUser}, {ApiField::toUser, toUser}, {ApiField::mediatypes, Json::object()}};
    for (const auto& [name, on] : mediaTypes) body[ApiField::mediatypes][name] = on;
    // The invitation id doubles as the request id, so the reply is matched by that same id.
    auto request = std::make_shared<const ZimRequest>(invitation, Action::invitationRequest, std::move(body));
    return detail::send(socketClient_, request).map([](const PipeKit::Resource& resource) {
        return decodeRecord<InvitationResponse>(resource.data);
    });
}

void ZimInvitationRequestService::cancel(const std::string& invitation, const std::string& fromUser, int errorCode) {
    detail::sendAnswer(socketClient_,
                       ZimResponse(invitation, ZimResponse::ResponseType::cancel, Action::invitationRequest,
                                   Json{{ApiField::fromUser, fromUser}, {ApiField::error, errorCode}}));
}

void ZimInvitationRequestService::accept(const std::string& invitation, const std::string& fromUser) {
    detail::sendAnswer(socketClient_, ZimResponse(invitation, ZimResponse::ResponseType::answer,
                                                  Action::invitationRequest, Json{{ApiField::fromUser, fromUser}}));
}

void ZimInvitationRequestService::decline(const std::string& invitation, const std::string& fromUser, int errorCode) {
    // decline uses the same "answer" type as accept; only the added "error" code tells the two
    // apart on the wire.
    detail::sendAnswer(socketClient_,
                       ZimResponse(invitation, ZimResponse::ResponseType::answer, Action::invitationRequest,
                                   Json{{ApiField::fromUser, fromUser}, {ApiField::error, errorCode}}));
}

}  // namespace ZimKit
