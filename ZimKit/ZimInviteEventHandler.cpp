/*
 * Builds four invitation streams by filtering the dispatcher's events on domain and
 * "request"/"cancel" type. New invitations and invitation requests are decoded into records, and
 * cancels are reduced to the cancelled id string. Undecodable events are reported or dropped, and
 * then skipped through compactMap.
 */
#include "ZimKit/ZimInviteEventHandler.hpp"

#include "ZimKit/Decoding.hpp"

namespace ZimKit {
namespace {

using platform::rx::Observable;

Observable<ZimEvent> eventsOf(const std::shared_ptr<ZimEventHandler>& dispatcher, ZimEventDomain domain,
                              const char* requestType) {
    // The request type is copied into a std::string so the lambda does not hold the caller's
    // pointer.
    return dispatcher->eventPublisher().filter([domain, type = std::string(requestType)](const ZimEvent& event) {
        return event.domain == domain && event.requestType == type;
    });
}

// The text "requestID" of a cancel message; nothing when it has none.
std::optional<std::string> cancelledID(const ZimEvent& event) {
    try {
        // Reparses the pretty-printed whole message; a DecodingError leaves the result as nothing,
        // so the cancel is skipped.
        const auto message = platform::json::parse(event.message);
        const auto it = message.find("requestID");
        if (it != message.end() && it->is_string()) return it->get<std::string>();
    } catch (const platform::json::DecodingError&) {
    }
    return std::nullopt;
}

Observable<NewInvitation> newInvitations(const std::shared_ptr<ZimEventHandler>& dispatcher) {
    return eventsOf(dispatcher, ZimEventDomain::invitation, "request")
        .compactMap([](const ZimEvent& event) -> std::optional<NewInvitation> {
            try {
                // The Invitation comes from the whole message and the Room from its payload; a
                // failure in either reports the event and skips it.
                auto invitation = decodeRecord<Invitation>(event.message);
                return NewInvitation{std::move(invitation), decodeRecord<Room>(event.payload)};
            } catch (...) {
                reportMalformedEvent("newInvitationEvent", std::current_exception());
                return std::nullopt;
            }
        })
        .debug("ZimInviteEventHandler::newInvitationEvent");
}

Observable<InvitationRequest> newInvitationRequests(const std::shared_ptr<ZimEventHandler>& dispatcher) {
    return eventsOf(dispatcher, ZimEventDomain::invitationRequest, "request")
        .compactMap([](const ZimEvent& event) -> std::optional<InvitationRequest> {
            try {
                // Unlike a new invitation, this decodes only the whole message and has no debug
                // tag.
                return decodeRecord<InvitationRequest>(event.message);
            } catch (...) {
                reportMalformedEvent("newInvitationRequestEvent", std::current_exception());
                return std::nullopt;
            }
        });
}

}  // namespace

// Members are initialised in declaration order, so zimEventHandler_ is set first; the streams must
// read it, not the moved-from parameter.
ZimInviteEventHandler::ZimInviteEventHandler(std::shared_ptr<ZimEventHandler> zimEventHandler)
    : zimEventHandler_(std::move(zimEventHandler)),
      newInvitationEvent_(newInvitations(zimEventHandler_)),
      cancelInvitationEvent_(
          eventsOf(zimEventHandler_, ZimEventDomain::invitation, "cancel").compactMap(cancelledID).debug("CancelEvent")),
      newInvitationRequestEvent_(newInvitationRequests(zimEventHandler_)),
      cancelInvitationRequestEvent_(
          eventsOf(zimEventHandler_, ZimEventDomain::invitationRequest, "cancel").compactMap(cancelledID)) {}

}  // namespace ZimKit
