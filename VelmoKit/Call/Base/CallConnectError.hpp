#pragma once

#include <optional>
#include <string>

#include "PipeKit/ApiClientError.hpp"
#include "platform/core/Error.hpp"

namespace VelmoKit {

// Why placing or answering a one-to-one call failed: the camera permission was refused
// (notGranted, permission "VideoPermission"), or the application server refused or lost the
// call request (requestFailed, with the transport error as it came). internalError covers what
// fits neither. A plain value: safe to copy and read from any thread.
class CallConnectError : public platform::Error {
public:
    enum class Case { notGranted, requestFailed, internalError };

    static CallConnectError notGranted(std::string permission) {
        return CallConnectError(Case::notGranted, std::move(permission), std::nullopt);
    }
    static CallConnectError requestFailed(PipeKit::ApiClientError error) {
        return CallConnectError(Case::requestFailed, {}, std::move(error));
    }
    static CallConnectError internalError(std::string description) {
        return CallConnectError(Case::internalError, std::move(description), std::nullopt);
    }

    Case kind() const { return kind_; }
    // The permission of notGranted; empty otherwise.
    std::string permission() const { return kind_ == Case::notGranted ? text_ : std::string(); }
    // The transport error of requestFailed; none otherwise.
    const std::optional<PipeKit::ApiClientError>& apiClientError() const { return apiClientError_; }

    std::string domain() const override { return "VelmoKit.CallConnectError"; }
    int code() const override { return static_cast<int>(kind_); }
    // notGranted(permission: "VideoPermission"), requestFailed(error: ...), internalError(description: ...)
    std::string description() const override;

private:
    CallConnectError(Case kind, std::string text, std::optional<PipeKit::ApiClientError> error)
        : kind_(kind), text_(std::move(text)), apiClientError_(std::move(error)) {}

    Case kind_;
    std::string text_;
    std::optional<PipeKit::ApiClientError> apiClientError_;
};

}  // namespace VelmoKit
