#pragma once

#include <cstdint>
#include <string>

#include "platform/json/Json.hpp"

namespace KorKit {

// One number or address at which a contact can be called. Equal when label and number are;
// ordered by the number alone.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct Phone {
    std::string name;      // the label
    std::string callable;  // "address": the number or address

    // Keys "name" then "address", both required texts.
    static Phone decode(const platform::json::Value& value);

    // Stable across runs; enters the persisted device-contact list hash.
    std::int64_t hashValue() const;

    friend bool operator==(const Phone& a, const Phone& b);
    friend bool operator<(const Phone& a, const Phone& b);
    friend bool operator>(const Phone& a, const Phone& b) { return b < a; }
    friend bool operator<=(const Phone& a, const Phone& b) { return !(b < a); }
    friend bool operator>=(const Phone& a, const Phone& b) { return !(a < b); }
};

}  // namespace KorKit
