#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KorKit/Contact/Model/Email.hpp"
#include "KorKit/Contact/Model/Phone.hpp"
#include "platform/json/Json.hpp"

namespace KorKit {

// One entry of the user's address book as the application server keeps it.
//
// Equality, hash and order cover only what a person sees of a contact (name, e-mail addresses,
// phones): the public kit compares device and server copies of one contact with them, and the
// hash is persisted as part of the device-contact list hash, so it is the same in every run.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct Contact {
    std::string contactIDFromKor;  // "id"; empty for a contact not yet stored on the server
    std::string source;            // "kor", "device", "domain", "static"
    std::string owner;             // "user"
    std::string name;
    bool favorite = false;
    std::string deviceID;             // "deviceId"
    std::string contactIDFromDevice;  // "contactDeviceId"
    std::vector<Email> emails;
    std::vector<Phone> phones;
    std::vector<Phone> unnormalizedPhones;  // always empty: neither read nor written

    // A contact built on the device for upload: no server id, not a favourite, no e-mail
    // addresses unless given.
    static Contact make(std::string source, std::string owner, std::string name, std::string deviceID,
                        std::string contactIDFromDevice, std::vector<Phone> phones, std::vector<Email> emails = {},
                        bool favorite = false, std::string contactIDFromKor = {});

    // Every key required: "id", "source", "user", "name", "favorite", "deviceId",
    // "contactDeviceId", "emails", "phones".
    static Contact decode(const platform::json::Value& value);

    // The write form of request bodies: the eight keys other than "id".
    platform::json::Json toDictionary() const;

    // The list hash of (phones' list hash, e-mails' list hash, the name's text hash).
    std::int64_t hashValue() const;

    friend bool operator==(const Contact& a, const Contact& b);
    // By name alone.
    friend bool operator<(const Contact& a, const Contact& b);
    friend bool operator>(const Contact& a, const Contact& b) { return b < a; }
    friend bool operator<=(const Contact& a, const Contact& b) { return !(b < a); }
    friend bool operator>=(const Contact& a, const Contact& b) { return !(a < b); }
};

}  // namespace KorKit
