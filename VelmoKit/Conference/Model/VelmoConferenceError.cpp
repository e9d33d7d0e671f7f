/*
 * Builds, converts and describes conference errors. Each factory stores a case together with up to
 * two strings, first_ and second_, whose meaning depends on the case. The accessors return those
 * strings only for the cases that carry them and the shared kNone otherwise. adapt turns a caught
 * exception or an API client failure into one of these cases; the resource it is given becomes the
 * participant or invitation the error names. description renders each case through caseText with
 * its fields.
 */
#include "VelmoKit/Conference/Model/VelmoConferenceError.hpp"

#include "VelmoKit/ErrorText.hpp"

namespace VelmoKit {

using errortext::kNone;

VelmoConferenceError VelmoConferenceError::participantAlreadyInvited(std::string participant) {
    return {Case::participantAlreadyInvited, std::move(participant)};
}
VelmoConferenceError VelmoConferenceError::participantNotInvitedPreviously(std::string participant) {
    return {Case::participantNotInvitedPreviously, std::move(participant)};
}
VelmoConferenceError VelmoConferenceError::participantNotFound(std::string participant) {
    return {Case::participantNotFound, std::move(participant)};
}
// This is the only case that fills second_: the action goes in first_ and the state in second_.
VelmoConferenceError VelmoConferenceError::actionNotAllowed(std::string action, std::string forState) {
    return {Case::actionNotAllowed, std::move(action), std::move(forState)};
}
VelmoConferenceError VelmoConferenceError::noAnswerToInvite(std::string invitation) {
    return {Case::noAnswerToInvite, std::move(invitation)};
}
VelmoConferenceError VelmoConferenceError::invitationDeclined(std::string invitation) {
    return {Case::invitationDeclined, std::move(invitation)};
}
VelmoConferenceError VelmoConferenceError::internalError(std::string description) {
    return {Case::internalError, std::move(description)};
}
VelmoConferenceError VelmoConferenceError::hasAlreadyJoinedConference() { return {Case::hasAlreadyJoinedConference}; }
VelmoConferenceError VelmoConferenceError::notJoinedConference() { return {Case::notJoinedConference}; }
VelmoConferenceError VelmoConferenceError::roomNotCreated() { return {Case::roomNotCreated}; }
VelmoConferenceError VelmoConferenceError::invitationNotFound() { return {Case::invitationNotFound}; }
VelmoConferenceError VelmoConferenceError::busy() { return {Case::busy}; }
VelmoConferenceError VelmoConferenceError::forbidden() { return {Case::forbidden}; }

// Only badStatus failures are mapped by status. Anything else becomes internalError with the
// failure's localized description. Status 404 names the resource as a participant, while 408 and
// 603 name it as an invitation. An unlisted status such as 500 gives internalError("Server error
// 500").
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
    // Checked first, so an error already of this type passes through unchanged and is not wrapped.
    if (const auto* own = platform::errorAs<VelmoConferenceError>(error)) return *own;
    if (const auto* transport = platform::errorAs<PipeKit::ApiClientError>(error)) return adapt(*transport, resource);
    if (const auto* other = platform::errorAs<platform::Error>(error)) return internalError(other->localizedDescription());
    // An exception that is none of the known error types still yields internalError, with
    // platform::describe as its text.
    return internalError(platform::describe(error));
}

// first_ counts as a participant only in the three participant cases. For example,
// actionNotAllowed("a", "b").participant() returns kNone even though first_ holds "a".
const std::string& VelmoConferenceError::participant() const {
    return kind_ == Case::participantAlreadyInvited || kind_ == Case::participantNotInvitedPreviously ||
                   kind_ == Case::participantNotFound
               ? first_
               : kNone;
}
const std::string& VelmoConferenceError::action() const { return kind_ == Case::actionNotAllowed ? first_ : kNone; }
// Returns second_ only for actionNotAllowed, the one case that fills it.
const std::string& VelmoConferenceError::forState() const { return kind_ == Case::actionNotAllowed ? second_ : kNone; }
const std::string& VelmoConferenceError::invitation() const {
    return kind_ == Case::noAnswerToInvite || kind_ == Case::invitationDeclined ? first_ : kNone;
}
// Returning a reference to the shared kNone keeps the result valid however long the caller holds
// it.
const std::string& VelmoConferenceError::internalDescription() const {
    return kind_ == Case::internalError ? first_ : kNone;
}

std::string VelmoConferenceError::description() const {
    using errortext::caseText;
    // Each case passes caseText only the fields it carries, under the names its accessors use.
    switch (kind_) {
        case Case::participantAlreadyInvited: return caseText("participantAlreadyInvited", {{"participant", first_}});
        case Case::participantNotInvitedPreviously:
            return caseText("participantNotInvitedPreviously", {{"participant", first_}});
        case Case::participantNotFound: return caseText("participantNotFound", {{"participant", first_}});
        case Case::actionNotAllowed: return caseText("actionNotAllowed", {{"action", first_}, {"forState", second_}});
        case Case::noAnswerToInvite: return caseText("noAnswerToInvite", {{"invitation", first_}});
        case Case::invitationDeclined: return caseText("invitationDeclined", {{"invitation", first_}});
        case Case::internalError: return caseText("internalError", {{"description", first_}});
        case Case::hasAlreadyJoinedConference: return caseText("hasAlreadyJoinedConference");
        case Case::notJoinedConference: return caseText("notJoinedConference");
        case Case::roomNotCreated: return caseText("roomNotCreated");
        case Case::invitationNotFound: return caseText("invitationNotFound");
        case Case::busy: return caseText("busy");
        case Case::forbidden: return caseText("forbidden");
    }
    // Reached only when kind_ holds none of the listed cases. It then renders as internalError
    // with whatever first_ holds.
    return caseText("internalError", {{"description", first_}});
}

}  // namespace VelmoKit
