#pragma once

#include <string>

#include "platform/core/Error.hpp"

namespace platform::device {

// Failures of the device address book: access refused, or a read that did not work.
class AddressBookError : public Error {
public:
    enum class Kind { accessDenied = 100, enumerationFailed = 200, queryFailed = 201, invalidData = 300 };

    AddressBookError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

    Kind kind() const { return kind_; }

    std::string domain() const override { return "platform.device.AddressBook"; }
    int code() const override { return static_cast<int>(kind_); }
    std::string description() const override { return "Address book: " + reason_; }

private:
    Kind kind_;
    std::string reason_;
};

}  // namespace platform::device
