#pragma once

#include <exception>
#include <string>

#include "platform/core/Error.hpp"

namespace PipeKit {

// The transport error of every request stream of the kit.
//
// Threads: a plain value (an error object): copy it and hand it between threads freely; one
// instance is not safe for concurrent mutation.
class ApiClientError : public platform::Error {
public:
    // In this order: the position is the error code.
    enum class Case { decodableError, couldNotDecodeJSON, badStatus, other, invalidUrl, couldNotEncodeJSON, clientNotReady, timeout };

    static ApiClientError decodableError(std::exception_ptr error);
    static ApiClientError couldNotDecodeJSON(std::string data);
    static ApiClientError badStatus(int status);
    static ApiClientError other(std::exception_ptr error);
    static ApiClientError invalidUrl(std::string url);
    static ApiClientError couldNotEncodeJSON();
    static ApiClientError clientNotReady();
    static ApiClientError timeout();

    Case kind() const { return kind_; }
    // The carried error of decodableError and other.
    const std::exception_ptr& error() const { return error_; }
    // The carried text of couldNotDecodeJSON and invalidUrl.
    const std::string& text() const { return text_; }
    int status() const { return status_; }

    std::string domain() const override { return "PipeKit.ApiClientError"; }
    int code() const override { return static_cast<int>(kind_); }
    std::string description() const override;

    // Same case and same payload; carried errors compare by identity.
    friend bool operator==(const ApiClientError& a, const ApiClientError& b);

private:
    explicit ApiClientError(Case kind) : kind_(kind) {}

    Case kind_;
    std::exception_ptr error_;
    std::string text_;
    int status_ = 0;
};

}  // namespace PipeKit
