#pragma once

#include <string>

namespace KorKit {

// A permission of the signed-in user, granted to the user's domain or to the user. Consumers
// compare names; there is deliberately no equality of its own.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
class Capability {
public:
    enum class Case { domain, user };

    static Capability domain(std::string name) { return Capability(Case::domain, std::move(name)); }
    static Capability user(std::string name) { return Capability(Case::user, std::move(name)); }

    Case kind() const { return kind_; }
    const std::string& name() const { return name_; }

private:
    Capability(Case kind, std::string name) : kind_(kind), name_(std::move(name)) {}

    Case kind_;
    std::string name_;
};

// KorKit.Capability.domain(name: "+call-history")
std::string debugDescription(const Capability& capability);

}  // namespace KorKit
