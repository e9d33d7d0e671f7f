#include "VelmoKit/Conference/Model/VelmoConferenceError.hpp"

#include "VelmoKit/ErrorText.hpp"

namespace VelmoKit {

namespace {
const std::string kNone;
}

using C = VelmoConferenceError::Case;

VelmoConferenceError VelmoConferenceError::participantAlreadyInvited(std::string participant) {
    return {C::participantAlreadyInvited, std::move(participant)};
}
VelmoConferenceError VelmoConferenceError::participantNotInvitedPreviously(std::string participant) {
    return {C::participantNotInvitedPreviously, std::move(participant)};
}
VelmoConferenceError VelmoConferenceError::participantNotFound(std::string participant) {
    return {C::participantNotFound, std::move(participant)};
}
VelmoConferenceError VelmoConferenceError::actionNotAllowed(std::string action, std::string forState) {
    return {C::actionNotAllowed, std::move(action), std::move(forState)};
}
VelmoConferenceError VelmoConferenceError::noAnswerToInvite(std::string invitation) {
    return {C::noAnswerToInvite, std::move(invitation)};
}
VelmoConferenceError VelmoConferenceError::invitationDeclined(std::string invitation) {
    return {C::invitationDeclined, std::move(invitation)};
}
VelmoConferenceError VelmoConferenceError::internalError(std::string description) {
    return {C::internalError, std::move(description)};
}
VelmoConferenceError VelmoConferenceError::hasAlreadyJoinedConference() { return {C::hasAlreadyJoinedConference}; }
VelmoConferenceError VelmoConferenceError::notJoinedConference() { return {C::notJoinedConference}; }
VelmoConferenceError VelmoConferenceError::roomNotCreated() { return {C::roomNotCreated}; }
VelmoConferenceError VelmoConferenceError::invitationNotFound() { return {C::invitationNotFound}; }
VelmoConferenceError VelmoConferenceError::busy() { return {C::busy}; }
VelmoConferenceError VelmoConferenceError::forbidden() { return {C::forbidden}; }

VelmoConferenceError VelmoConferenceError::adapt(const PipeKit::ApiClientError& error, const std::string& resource) {
    if (error.kind() != PipeKit::ApiClientError::Case::badStatus) return internalError(error.localizedDescription());
    switch (error.status()) {
        case 403: return forbidden();
        case 404: return participantNotFound(resource);
        case 408: return noAnswerToInvite(resource);
        case 486: return busy();
        case 603: return invitationDeclined(resource);
        default: return internalError("Server error " + std::to_string(error.status()));
    }
}

VelmoConferenceError VelmoConferenceError::adapt(const std::exception_ptr& error, const std::string& resource) {
    if (const auto* own = platform::errorAs<VelmoConferenceError>(error)) return *own;
    if (const auto* transport = platform::errorAs<PipeKit::ApiClientError>(error)) return adapt(*transport, resource);
    if (const auto* other = platform::errorAs<platform::Error>(error)) return internalError(other->localizedDescription());
    return internalError(platform::describe(error));
}

const std::string& VelmoConferenceError::participant() const {
    return kind_ == C::participantAlreadyInvited || kind_ == C::participantNotInvitedPreviously ||
                   kind_ == C::participantNotFound
               ? first_
               : kNone;
}
const std::string& VelmoConferenceError::action() const { return kind_ == C::actionNotAllowed ? first_ : kNone; }
const std::string& VelmoConferenceError::forState() const { return kind_ == C::actionNotAllowed ? second_ : kNone; }
const std::string& VelmoConferenceError::invitation() const {
    return kind_ == C::noAnswerToInvite || kind_ == C::invitationDeclined ? first_ : kNone;
}
const std::string& VelmoConferenceError::internalDescription() const {
    return kind_ == C::internalError ? first_ : kNone;
}

std::string VelmoConferenceError::description() const {
    using errortext::caseText;
    switch (kind_) {
        case C::participantAlreadyInvited: return caseText("participantAlreadyInvited", {{"participant", first_}});
        case C::participantNotInvitedPreviously:
            return caseText("participantNotInvitedPreviously", {{"participant", first_}});
        case C::participantNotFound: return caseText("participantNotFound", {{"participant", first_}});
        case C::actionNotAllowed: return caseText("actionNotAllowed", {{"action", first_}, {"forState", second_}});
        case C::noAnswerToInvite: return caseText("noAnswerToInvite", {{"invitation", first_}});
        case C::invitationDeclined: return caseText("invitationDeclined", {{"invitation", first_}});
        case C::internalError: return caseText("internalError", {{"description", first_}});
        case C::hasAlreadyJoinedConference: return caseText("hasAlreadyJoinedConference");
        case C::notJoinedConference: return caseText("notJoinedConference");
        case C::roomNotCreated: return caseText("roomNotCreated");
        case C::invitationNotFound: return caseText("invitationNotFound");
        case C::busy: return caseText("busy");
        case C::forbidden: return caseText("forbidden");
    }
    return caseText("internalError", {{"description", first_}});
}

}  // namespace VelmoKit
