/*
 * Builds, reads, writes, hashes and compares contacts. Reading takes the server's key names and
 * writing uses ContactApiField's, leaving out the id. Equality, order and hash rest on
 * compareTexts and textHash, so names that differ only in composed versus decomposed form count as
 * the same.
 */
#include "KorKit/Contact/Model/Contact.hpp"

#include "KorKit/Contact/Model/ContactApiField.hpp"
#include "KorKit/Contact/Model/TextHash.hpp"
#include "KorKit/Util/ListHash.hpp"

namespace KorKit {

Contact Contact::make(std::string source, std::string owner, std::string name, std::string deviceID,
                      std::string contactIDFromDevice, std::vector<Phone> phones, std::vector<Email> emails,
                      bool favorite, std::string contactIDFromKor) {
    Contact contact;
    contact.contactIDFromKor = std::move(contactIDFromKor);
    contact.source = std::move(source);
    contact.owner = std::move(owner);
    contact.name = std::move(name);
    contact.favorite = favorite;
    contact.deviceID = std::move(deviceID);
    contact.contactIDFromDevice = std::move(contactIDFromDevice);
    contact.emails = std::move(emails);
    contact.phones = std::move(phones);
    return contact;
}

Contact Contact::decode(const platform::json::Value& value) {
    // Rejects a value that is not an object before any key is read.
    value.requireObject();
    Contact contact;
    contact.contactIDFromKor = value.get<std::string>("id");
    contact.source = value.get<std::string>("source");
    contact.owner = value.get<std::string>("user");
    contact.name = value.get<std::string>("name");
    contact.favorite = value.get<bool>("favorite");
    contact.deviceID = value.get<std::string>("deviceId");
    contact.contactIDFromDevice = value.get<std::string>("contactDeviceId");
    contact.emails = value.get<std::vector<Email>>("emails");
    contact.phones = value.get<std::vector<Phone>>("phones");
    return contact;
}

platform::json::Json Contact::toDictionary() const {
    auto phoneList = platform::json::Json::array();
    for (const auto& phone : phones)
        phoneList.push_back({{ContactApiField::Phone::name, phone.name}, {ContactApiField::Phone::address, phone.callable}});
    auto emailList = platform::json::Json::array();
    for (const auto& email : emails)
        emailList.push_back({{ContactApiField::Email::type, email.type}, {ContactApiField::Email::email, email.email}});
    return {
        {ContactApiField::source, source},
        {ContactApiField::owner, owner},
        {ContactApiField::name, name},
        {ContactApiField::favorite, favorite},
        {ContactApiField::contactIDFromDevice, contactIDFromDevice},
        {ContactApiField::deviceID, deviceID},
        {ContactApiField::Phone::phones, std::move(phoneList)},
        {ContactApiField::Email::emails, std::move(emailList)},
    };
}

std::int64_t Contact::hashValue() const {
    // The order phones, e-mails, name is part of the persisted hash: swapping it changes every
    // stored value.
    return listHash(std::vector<std::int64_t>{listHash(phones), listHash(emails), textHash(name)});
}

bool operator==(const Contact& a, const Contact& b) {
    // Ignores id, source, owner, favourite and the device fields. The lists compare element by
    // element in order, so the same phones in another order make two contacts unequal.
    return a.emails == b.emails && a.phones == b.phones && compareTexts(a.name, b.name) == 0;
}

// Orders by name only: "Ann" with one phone and "Ann" with two are unequal, yet neither sorts
// before the other.
bool operator<(const Contact& a, const Contact& b) { return compareTexts(a.name, b.name) < 0; }

}  // namespace KorKit
