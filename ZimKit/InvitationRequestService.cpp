/*
 * The two-argument cancel forwards to the implementation's three-argument cancel with
 * ConferenceCode::cancel.
 */
#include "ZimKit/InvitationRequestService.hpp"

#include "ZimKit/ZimInvitationService.hpp"

namespace ZimKit {

void InvitationRequestService::cancel(const std::string& invitation, const std::string& fromUser) {
    cancel(invitation, fromUser, ConferenceCode::cancel);
}

}  // namespace ZimKit
