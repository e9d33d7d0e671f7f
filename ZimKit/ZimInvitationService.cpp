/*
 * Sends invitation traffic through the shared socket holder. invite goes through detail::send with
 * its own invitationID and decodes the reply into an InvitationResponse. cancel, accept and
 * decline are one-way ZimResponse objects sent with detail::sendAnswer, with "requestID" set to
 * the invitation id.
 */
#include "ZimKit/ZimInvitationService.hpp"

#include "ZimKit/Decoding.hpp"
#include "ZimKit/RequestSending.hpp"

namespace ZimKit {

using Json = nlohmann::json;

platform::rx::Observable<InvitationResponse> ZimInvitationService::invite(
    const std::string& user, const std::string& toRoom, const std::string& fromUser,
    const std::map<std::string, bool>& mediaTypes, const std::optional<std::string>& replyOf,
    const std::string& invitationID) {
    // The room goes inside "payload" as {"room": toRoom}, while from, to and mediatypes stay
    // top-level. Every entry of mediaTypes is copied into the empty object below.
    Json body = {{ApiField::fromUser, fromUser},
                 {ApiField::toUser, user},
                 {ApiField::mediaTypes, Json::object()},
                 {ZimRequest::ApiField::payload, Json{{ApiField::roomID, toRoom}}}};
    for (const auto& [name, on] : mediaTypes) body[ApiField::mediaTypes][name] = on;
    // "replyOf" is written only when given, so an empty optional leaves the key out entirely.
    if (replyOf) body[ApiField::replyOf] = *replyOf;
    auto request = std::make_shared<const ZimRequest>(invitationID, Action::invitation, std::move(body));
    return detail::send(socketClient_, request).map([](const PipeKit::Resource& resource) {
        return decodeRecord<InvitationResponse>(resource.data);
    });
}

void ZimInvitationService::cancel(const std::string& invitation, const std::string& fromUser, int errorCode) {
    detail::sendAnswer(socketClient_, ZimResponse(invitation, ZimResponse::ResponseType::cancel, Action::invitation,
                                                  Json{{ApiField::fromUser, fromUser}, {ApiField::error, errorCode}}));
}

void ZimInvitationService::accept(const std::string& invitation, const std::string& fromUser) {
    detail::sendAnswer(socketClient_, ZimResponse(invitation, ZimResponse::ResponseType::answer, Action::invitation,
                                                  Json{{ApiField::fromUser, fromUser}}));
}

// Like accept this is an "answer", but it adds "error" (603 by default), which marks the refusal.
void ZimInvitationService::decline(const std::string& invitation, const std::string& fromUser, int errorCode) {
    detail::sendAnswer(socketClient_, ZimResponse(invitation, ZimResponse::ResponseType::answer, Action::invitation,
                                                  Json{{ApiField::fromUser, fromUser}, {ApiField::error, errorCode}}));
}

}  // namespace ZimKit
