#include "VelmoKit/Invitation/Model/VelmoInvitationRequestError.hpp"

#include "VelmoKit/ErrorText.hpp"

namespace VelmoKit {

namespace {
const std::string kNone;
}

using C = VelmoInvitationRequestError::Case;

VelmoInvitationRequestError VelmoInvitationRequestError::alreadyRequested(std::string user) {
    return {C::alreadyRequested, std::move(user)};
}
VelmoInvitationRequestError VelmoInvitationRequestError::participantNotFound(std::string participant) {
    return {C::participantNotFound, std::move(participant)};
}
VelmoInvitationRequestError VelmoInvitationRequestError::noAnswerToInvitationRequest(std::string invitation) {
    return {C::noAnswerToInvitationRequest, std::move(invitation)};
}
VelmoInvitationRequestError VelmoInvitationRequestError::invitationRequestDeclined(std::string invitation) {
    return {C::invitationRequestDeclined, std::move(invitation)};
}
VelmoInvitationRequestError VelmoInvitationRequestError::internalError(std::string description) {
    return {C::internalError, std::move(description)};
}
VelmoInvitationRequestError VelmoInvitationRequestError::busy() { return {C::busy}; }
VelmoInvitationRequestError VelmoInvitationRequestError::invitationRequestNotFound() {
    return {C::invitationRequestNotFound};
}

VelmoInvitationRequestError VelmoInvitationRequestError::adapt(const PipeKit::ApiClientError& error,
                                                               const std::string& resource) {
    if (error.kind() != PipeKit::ApiClientError::Case::badStatus) return internalError(error.localizedDescription());
    switch (error.status()) {
        case 404: return participantNotFound(resource);
        case 408: return noAnswerToInvitationRequest(resource);
        case 486: return busy();
        case 603: return invitationRequestDeclined(resource);
        default: return internalError("Server error: " + std::to_string(error.status()));
    }
}

VelmoInvitationRequestError VelmoInvitationRequestError::adapt(const std::exception_ptr& error,
                                                               const std::string& resource) {
    if (const auto* own = platform::errorAs<VelmoInvitationRequestError>(error)) return *own;
    if (const auto* transport = platform::errorAs<PipeKit::ApiClientError>(error)) return adapt(*transport, resource);
    if (const auto* other = platform::errorAs<platform::Error>(error)) return internalError(other->localizedDescription());
    return internalError(platform::describe(error));
}

const std::string& VelmoInvitationRequestError::user() const { return kind_ == C::alreadyRequested ? text_ : kNone; }
const std::string& VelmoInvitationRequestError::participant() const {
    return kind_ == C::participantNotFound ? text_ : kNone;
}
const std::string& VelmoInvitationRequestError::invitation() const {
    return kind_ == C::noAnswerToInvitationRequest || kind_ == C::invitationRequestDeclined ? text_ : kNone;
}
const std::string& VelmoInvitationRequestError::internalDescription() const {
    return kind_ == C::internalError ? text_ : kNone;
}

std::string VelmoInvitationRequestError::description() const {
    using errortext::caseText;
    switch (kind_) {
        case C::alreadyRequested: return caseText("alreadyRequested", {{"user", text_}});
        case C::participantNotFound: return caseText("participantNotFound", {{"participant", text_}});
        case C::noAnswerToInvitationRequest: return caseText("noAnswerToInvitationRequest", {{"invitation", text_}});
        case C::invitationRequestDeclined: return caseText("invitationRequestDeclined", {{"invitation", text_}});
        case C::internalError: return caseText("internalError", {{"description", text_}});
        case C::busy: return caseText("busy");
        case C::invitationRequestNotFound: return caseText("invitationRequestNotFound");
    }
    return caseText("internalError", {{"description", text_}});
}

}  // namespace VelmoKit
