/*
 * Reads, hashes and compares the e-mail and phone values of a contact, all through compareTexts
 * and textHash, so canonically equivalent texts match.
 */
#include "KorKit/Contact/Model/Email.hpp"
#include "KorKit/Contact/Model/Phone.hpp"
#include "KorKit/Contact/Model/TextHash.hpp"

namespace KorKit {

Email Email::decode(const platform::json::Value& value) {
    value.requireObject();
    Email email;
    email.type = value.get<std::string>("type");
    email.email = value.get<std::string>("email");
    return email;
}

// Both the label and the address enter the hash, as both enter equality.
std::int64_t Email::hashValue() const { return mixFieldHashes(textHash(type), textHash(email)); }

bool operator==(const Email& a, const Email& b) {
    return compareTexts(a.type, b.type) == 0 && compareTexts(a.email, b.email) == 0;
}

bool operator<(const Email& a, const Email& b) { return compareTexts(a.email, b.email) < 0; }

Phone Phone::decode(const platform::json::Value& value) {
    value.requireObject();
    Phone phone;
    phone.name = value.get<std::string>("name");
    phone.callable = value.get<std::string>("address");
    return phone;
}

std::int64_t Phone::hashValue() const { return mixFieldHashes(textHash(name), textHash(callable)); }

bool operator==(const Phone& a, const Phone& b) {
    return compareTexts(a.name, b.name) == 0 && compareTexts(a.callable, b.callable) == 0;
}

// Orders by the number alone, so a sort leaves two labels of one number in no fixed order.
bool operator<(const Phone& a, const Phone& b) { return compareTexts(a.callable, b.callable) < 0; }

}  // namespace KorKit
