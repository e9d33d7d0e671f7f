/*
 * Builds invitation-request errors from a case plus one text payload, maps transport and stream
 * failures onto those cases, and renders each case with its payload as text. Every factory stores
 * its payload in the single text_ field. Each accessor reads that field back only for the case
 * that owns it and returns kNone otherwise, so no accessor can expose another case's text.
 */
#include "VelmoKit/Invitation/Model/VelmoInvitationRequestError.hpp"

#include "VelmoKit/ErrorText.hpp"

namespace VelmoKit {

using errortext::kNone;

VelmoInvitationRequestError VelmoInvitationRequestError::alreadyRequested(std::string user) {
    return {Case::alreadyRequested, std::move(user)};
}
VelmoInvitationRequestError VelmoInvitationRequestError::participantNotFound(std::string participant) {
    return {Case::participantNotFound, std::move(participant)};
}
VelmoInvitationRequestError VelmoInvitationRequestError::noAnswerToInvitationRequest(std::string invitation) {
    return {Case::noAnswerToInvitationRequest, std::move(invitation)};
}
VelmoInvitationRequestError VelmoInvitationRequestError::invitationRequestDeclined(std::string invitation) {
    return {Case::invitationRequestDeclined, std::move(invitation)};
}
VelmoInvitationRequestError VelmoInvitationRequestError::internalError(std::string description) {
    return {Case::internalError, std::move(description)};
}
// busy and invitationRequestNotFound carry no payload, so their text stays default-constructed and
// description() prints only the case name.
VelmoInvitationRequestError VelmoInvitationRequestError::busy() { return {Case::busy}; }
VelmoInvitationRequestError VelmoInvitationRequestError::invitationRequestNotFound() {
    return {Case::invitationRequestNotFound};
}

// Only a badStatus error has a status worth mapping, so any other transport kind becomes
// internalError with its localized description. For example, status 486 gives busy with no
// payload, and status 500 gives internalError "Server error: 500".
VelmoInvitationRequestError VelmoInvitationRequestError::adapt(const PipeKit::ApiClientError& error,
                                                               const std::string& resource) {
    if (error.kind() != PipeKit::ApiClientError::Case::badStatus) return internalError(error.localizedDescription());
    // Statuses 404, 408 and 603 keep `resource` as their payload. The busy case drops it.
    switch (error.status()) {
        case 404: return participantNotFound(resource);
        case 408: return noAnswerToInvitationRequest(resource);
        case 486: return busy();
        case 603: return invitationRequestDeclined(resource);
        default: return internalError("Server error: " + std::to_string(error.status()));
    }
}

// Tries the most specific type first. An error already of this type passes through unchanged, so
// adapting twice never wraps it again. Next, a transport error goes through the status mapping.
// Then any platform error gives its localized description, and anything else gives its described
// form.
VelmoInvitationRequestError VelmoInvitationRequestError::adapt(const std::exception_ptr& error,
                                                               const std::string& resource) {
    if (const auto* own = platform::errorAs<VelmoInvitationRequestError>(error)) return *own;
    if (const auto* transport = platform::errorAs<PipeKit::ApiClientError>(error)) return adapt(*transport, resource);
    if (const auto* other = platform::errorAs<platform::Error>(error)) return internalError(other->localizedDescription());
    return internalError(platform::describe(error));
}

// Each payload accessor checks the case first, so text_ stored for one case never comes out under
// another accessor's name. invitation() serves both cases that carry an invitation id.
const std::string& VelmoInvitationRequestError::user() const { return kind_ == Case::alreadyRequested ? text_ : kNone; }
const std::string& VelmoInvitationRequestError::participant() const {
    return kind_ == Case::participantNotFound ? text_ : kNone;
}
const std::string& VelmoInvitationRequestError::invitation() const {
    return kind_ == Case::noAnswerToInvitationRequest || kind_ == Case::invitationRequestDeclined ? text_ : kNone;
}
const std::string& VelmoInvitationRequestError::internalDescription() const {
    return kind_ == Case::internalError ? text_ : kNone;
}

std::string VelmoInvitationRequestError::description() const {
    using errortext::caseText;
    // Each case renders its payload under the same key name as its accessor, which gives output
    // such as alreadyRequested with user set to the stored text.
    switch (kind_) {
        case Case::alreadyRequested: return caseText("alreadyRequested", {{"user", text_}});
        case Case::participantNotFound: return caseText("participantNotFound", {{"participant", text_}});
        case Case::noAnswerToInvitationRequest: return caseText("noAnswerToInvitationRequest", {{"invitation", text_}});
        case Case::invitationRequestDeclined: return caseText("invitationRequestDeclined", {{"invitation", text_}});
        case Case::internalError: return caseText("internalError", {{"description", text_}});
        case Case::busy: return caseText("busy");
        case Case::invitationRequestNotFound: return caseText("invitationRequestNotFound");
    }
    // Reached only when kind_ holds a value outside the listed cases. It renders that value as
    // internalError with whatever text it holds.
    return caseText("internalError", {{"description", text_}});
}

}  // namespace VelmoKit
