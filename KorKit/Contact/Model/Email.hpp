#pragma once

#include <cstdint>
#include <string>

#include "platform/json/Json.hpp"

namespace KorKit {

// One e-mail address of a contact. Equal when label and address are; ordered by the address
// alone, so two entries differing only in their label are unequal while neither sorts first.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct Email {
    std::string type;   // the label
    std::string email;  // the address

    // Keys "type" then "email", both required texts.
    static Email decode(const platform::json::Value& value);

    // Stable across runs; enters the persisted device-contact list hash.
    std::int64_t hashValue() const;

    friend bool operator==(const Email& a, const Email& b);
    friend bool operator<(const Email& a, const Email& b);
    friend bool operator>(const Email& a, const Email& b) { return b < a; }
    friend bool operator<=(const Email& a, const Email& b) { return !(b < a); }
    friend bool operator>=(const Email& a, const Email& b) { return !(a < b); }
};

}  // namespace KorKit
