#pragma once

#include <exception>
#include <string>

#include "PipeKit/ApiClientError.hpp"
#include "platform/core/Error.hpp"

namespace VelmoKit {

// The error of chats, contacts, groups, presence and user resolution. A plain value: safe to copy
// and read from any thread; adapt() may be called from any thread.
class VelmoResourceError : public platform::Error {
public:
    // In this order: the position is the error code.
    enum class Case { resourceNotFound, forbidden, internalError, notAllowed, timeout };

    static VelmoResourceError resourceNotFound(std::string resource);
    static VelmoResourceError forbidden(std::string resource);
    static VelmoResourceError internalError(std::string description);
    static VelmoResourceError notAllowed(std::string action);
    static VelmoResourceError timeout();

    // A refusal of the server: 404 is resourceNotFound and 403 forbidden, each carrying
    // `resource`; any other status is internalError "Server error: " and the status. Every other
    // transport failure (the time-out included) is internalError with its localized description.
    static VelmoResourceError adapt(const PipeKit::ApiClientError& error, const std::string& resource);
    // Any failure of a stream: a transport error as above, one of ours unchanged, anything else
    // internalError with its localized description.
    static VelmoResourceError adapt(const std::exception_ptr& error, const std::string& resource);

    Case kind() const { return kind_; }
    // Payloads; empty for the cases that do not carry them.
    const std::string& resource() const;             // resourceNotFound, forbidden
    const std::string& internalDescription() const;  // internalError
    const std::string& action() const;               // notAllowed

    std::string domain() const override { return "VelmoKit.VelmoResourceError"; }
    int code() const override { return static_cast<int>(kind_); }
    // The case with its payload: resourceNotFound(resource: "kor-user:42").
    std::string description() const override;

private:
    VelmoResourceError(Case kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

    Case kind_;
    std::string text_;
};

}  // namespace VelmoKit
