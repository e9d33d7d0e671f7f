#pragma once

#include <exception>
#include <string>

#include "PipeKit/ApiClientError.hpp"
#include "platform/core/Error.hpp"

namespace VelmoKit {

// The error of conference objects and of conference creation. A plain value: safe to copy and
// read from any thread; adapt() may be called from any thread.
class VelmoConferenceError : public platform::Error {
public:
    // In this order (cases with a payload first): the position is the error code.
    enum class Case {
        participantAlreadyInvited,
        participantNotInvitedPreviously,
        participantNotFound,
        actionNotAllowed,
        noAnswerToInvite,
        invitationDeclined,
        internalError,
        hasAlreadyJoinedConference,
        notJoinedConference,
        roomNotCreated,
        invitationNotFound,
        busy,
        forbidden
    };

    static VelmoConferenceError participantAlreadyInvited(std::string participant);
    static VelmoConferenceError participantNotInvitedPreviously(std::string participant);
    static VelmoConferenceError participantNotFound(std::string participant);
    static VelmoConferenceError actionNotAllowed(std::string action, std::string forState);
    static VelmoConferenceError noAnswerToInvite(std::string invitation);
    static VelmoConferenceError invitationDeclined(std::string invitation);
    static VelmoConferenceError internalError(std::string description);
    static VelmoConferenceError hasAlreadyJoinedConference();
    static VelmoConferenceError notJoinedConference();
    static VelmoConferenceError roomNotCreated();
    static VelmoConferenceError invitationNotFound();
    static VelmoConferenceError busy();
    static VelmoConferenceError forbidden();

    // A refusal of the server: 403 forbidden, 404 participantNotFound, 408 noAnswerToInvite, 486
    // busy, 603 invitationDeclined (the payloads carry `resource`); any other status is
    // internalError "Server error " and the status, without a colon. Every other transport
    // failure (the time-out included) is internalError with its localized description.
    static VelmoConferenceError adapt(const PipeKit::ApiClientError& error, const std::string& resource);
    // Any failure of a stream: a transport error as above, one of ours unchanged, anything else
    // internalError with its localized description.
    static VelmoConferenceError adapt(const std::exception_ptr& error, const std::string& resource);

    Case kind() const { return kind_; }
    // Payloads; empty for the cases that do not carry them.
    const std::string& participant() const;          // participantAlreadyInvited, participantNotInvitedPreviously, participantNotFound
    const std::string& action() const;               // actionNotAllowed
    const std::string& forState() const;             // actionNotAllowed
    const std::string& invitation() const;           // noAnswerToInvite, invitationDeclined
    const std::string& internalDescription() const;  // internalError

    std::string domain() const override { return "VelmoKit.VelmoConferenceError"; }
    int code() const override { return static_cast<int>(kind_); }
    // The case with its payload: actionNotAllowed(action: "invite", forState: "waiting").
    std::string description() const override;

private:
    VelmoConferenceError(Case kind, std::string first = {}, std::string second = {})
        : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

    Case kind_;
    std::string first_;
    std::string second_;
};

}  // namespace VelmoKit
