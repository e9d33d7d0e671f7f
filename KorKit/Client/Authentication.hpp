#pragma once

#include <string>

namespace KorKit {

// How a user signs in: with a user name and password, with a token of an identity provider, or
// anonymously. Holds secrets: it has no printed form.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
class Authentication {
public:
    enum class Case { basic, token, anonymous };

    static Authentication basic(std::string username, std::string password) {
        return Authentication(Case::basic, std::move(username), std::move(password));
    }
    static Authentication token(std::string token, std::string provider) {
        return Authentication(Case::token, std::move(token), std::move(provider));
    }
    static Authentication anonymous() { return Authentication(Case::anonymous, {}, {}); }

    Case kind() const { return kind_; }
    // basic
    const std::string& username() const { return first_; }
    const std::string& password() const { return second_; }
    // token
    const std::string& tokenValue() const { return first_; }
    const std::string& provider() const { return second_; }

private:
    Authentication(Case kind, std::string first, std::string second)
        : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

    Case kind_;
    std::string first_;
    std::string second_;
};

}  // namespace KorKit
