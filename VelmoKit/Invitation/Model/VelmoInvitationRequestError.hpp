#pragma once

#include <exception>
#include <string>

#include "PipeKit/ApiClientError.hpp"
#include "platform/core/Error.hpp"

namespace VelmoKit {

// The error of invitation requests. A plain value: safe to copy and read from any thread; adapt()
// may be called from any thread.
class VelmoInvitationRequestError : public platform::Error {
public:
    // In this order (cases with a payload first): the position is the error code.
    enum class Case {
        alreadyRequested,
        participantNotFound,
        noAnswerToInvitationRequest,
        invitationRequestDeclined,
        internalError,
        busy,
        invitationRequestNotFound
    };

    static VelmoInvitationRequestError alreadyRequested(std::string user);
    static VelmoInvitationRequestError participantNotFound(std::string participant);
    static VelmoInvitationRequestError noAnswerToInvitationRequest(std::string invitation);
    static VelmoInvitationRequestError invitationRequestDeclined(std::string invitation);
    static VelmoInvitationRequestError internalError(std::string description);
    static VelmoInvitationRequestError busy();
    static VelmoInvitationRequestError invitationRequestNotFound();

    // A refusal of the server: 404 participantNotFound, 408 noAnswerToInvitationRequest, 486 busy,
    // 603 invitationRequestDeclined (the payloads carry `resource`); any other status (403
    // included) is internalError "Server error: " and the status. Every other transport failure
    // (the time-out included) is internalError with its localized description.
    static VelmoInvitationRequestError adapt(const PipeKit::ApiClientError& error, const std::string& resource);
    // Any failure of a stream: a transport error as above, one of ours unchanged, anything else
    // internalError with its localized description.
    static VelmoInvitationRequestError adapt(const std::exception_ptr& error, const std::string& resource);

    Case kind() const { return kind_; }
    // Payloads; empty for the cases that do not carry them.
    const std::string& user() const;                 // alreadyRequested
    const std::string& participant() const;          // participantNotFound
    const std::string& invitation() const;           // noAnswerToInvitationRequest, invitationRequestDeclined
    const std::string& internalDescription() const;  // internalError

    std::string domain() const override { return "VelmoKit.VelmoInvitationRequestError"; }
    int code() const override { return static_cast<int>(kind_); }
    // The case with its payload: alreadyRequested(user: "gw-ann").
    std::string description() const override;

private:
    VelmoInvitationRequestError(Case kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

    Case kind_;
    std::string text_;
};

}  // namespace VelmoKit
