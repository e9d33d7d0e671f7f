#pragma once

#include <string>

#include "platform/core/Error.hpp"

namespace VelmoKit {

// A platform permission the user has not granted: "VideoPermission" (the camera) or
// "ContactsPermission" (the address book). A plain value: safe to copy and read from any thread.
class PermissionError : public platform::Error {
public:
    enum class Case { notGranted };

    static PermissionError notGranted(std::string permission) { return PermissionError(std::move(permission)); }

    Case kind() const { return Case::notGranted; }
    const std::string& permission() const { return permission_; }

    std::string domain() const override { return "VelmoKit.PermissionError"; }
    int code() const override { return 0; }
    // notGranted(permission: "VideoPermission")
    std::string description() const override;

private:
    explicit PermissionError(std::string permission) : permission_(std::move(permission)) {}

    std::string permission_;
};

}  // namespace VelmoKit
