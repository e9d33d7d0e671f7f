#pragma once

#include <string>

#include "platform/core/Error.hpp"

namespace VelmoKit {

// The kit's general error: sign-in, sign-out and the conference log. It has no adapter: its
// producers map their failures themselves. A plain value: safe to copy and read from any thread.
class VelmoClientError : public platform::Error {
public:
    // In this order: the position is the error code.
    enum class Case { notFound, actionNotAllowed, invalidURL, internalError, forbidden, wrongCredential };

    static VelmoClientError notFound(std::string resource);
    static VelmoClientError actionNotAllowed(std::string user, std::string action);
    static VelmoClientError invalidURL(std::string url);
    static VelmoClientError internalError(std::string description);
    static VelmoClientError forbidden();
    static VelmoClientError wrongCredential();

    Case kind() const { return kind_; }
    // Payloads; empty for the cases that do not carry them.
    const std::string& resource() const;            // notFound
    const std::string& user() const;                // actionNotAllowed
    const std::string& action() const;              // actionNotAllowed
    const std::string& url() const;                 // invalidURL
    const std::string& internalDescription() const; // internalError

    std::string domain() const override { return "VelmoKit.VelmoClientError"; }
    int code() const override { return static_cast<int>(kind_); }
    // The case with its payload: internalError(description: "Request ended due to timeout").
    std::string description() const override;

private:
    VelmoClientError(Case kind, std::string first = {}, std::string second = {})
        : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}
    const std::string& payload(Case wanted, const std::string& field) const;

    Case kind_;
    std::string first_;
    std::string second_;
};

}  // namespace VelmoKit
