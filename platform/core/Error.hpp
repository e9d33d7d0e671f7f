#pragma once

#include <exception>
#include <string>

namespace platform {

// Base of every error the kit raises. Streams carry errors as std::exception_ptr;
// errorAs<E>() finds out what they hold.
class Error : public std::exception {
public:
    ~Error() override = default;

    virtual std::string domain() const = 0;
    virtual int code() const { return 0; }
    virtual std::string description() const = 0;
    virtual std::string localizedDescription() const { return description(); }

    const char* what() const noexcept override;

private:
    mutable std::string what_;
};

// The error held by `error` when it is an E (or derives from it), else nullptr.
// The pointer stays valid as long as `error` (or a copy of it) is alive.
template <class E>
const E* errorAs(const std::exception_ptr& error) noexcept {
    if (!error) return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        return &e;
    } catch (...) {
        return nullptr;
    }
}

// Readable text for any error travelling in a stream: a kit error's description,
// a standard exception's what(), or a fixed text for anything else.
std::string describe(const std::exception_ptr& error);

// An error for situations that have no dedicated type: domain and text given by the thrower.
class GenericError : public Error {
public:
    GenericError(std::string domain, int code, std::string description)
        : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}
    std::string domain() const override { return domain_; }
    int code() const override { return code_; }
    std::string description() const override { return description_; }

private:
    std::string domain_;
    int code_;
    std::string description_;
};

}  // namespace platform
