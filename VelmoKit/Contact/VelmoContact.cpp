/*
 * Builds the application-facing contact either from application-supplied fields or from a server
 * record, and derives its user address and printable description. Every field except favourite and
 * presence is written only inside create, before the pointer is handed out, which is why their
 * getters take no lock. The two settable fields are read and written only under mutex_. The
 * file-local helpers and describe format lists in the same bracketed style that description uses.
 */
#include "VelmoKit/Contact/VelmoContact.hpp"

#include "KorKit/Client/KorClient.hpp"
#include "KorKit/Description.hpp"
#include "VelmoKit/Contact/ContactSource.hpp"

namespace VelmoKit {

namespace {

// Produces "[]" for an empty list. For two emails it produces "[KorKit.Email(type: …, email: …),
// KorKit.Email(…)]", with each value in KorKit's quoted form.
std::string describeEmails(const std::vector<KorKit::Email>& emails) {
    std::string out = "[";
    for (std::size_t i = 0; i < emails.size(); ++i) {
        if (i > 0) out += ", ";
        out += "KorKit.Email(type: " + KorKit::description::quoted(emails[i].type) +
               ", email: " + KorKit::description::quoted(emails[i].email) + ")";
    }
    return out + "]";
}

std::string describePhones(const std::vector<KorKit::Phone>& phones) {
    std::string out = "[";
    for (std::size_t i = 0; i < phones.size(); ++i) {
        if (i > 0) out += ", ";
        out += "KorKit.Phone(name: " + KorKit::description::quoted(phones[i].name) +
               ", callable: " + KorKit::description::quoted(phones[i].callable) + ")";
    }
    return out + "]";
}

}  // namespace

std::shared_ptr<VelmoContact> VelmoContact::create(std::string name, bool favorite, std::vector<KorKit::Email> emails,
                                                   std::vector<KorKit::Phone> phones) {
    // new is used instead of make_shared because the constructor is private.
    std::shared_ptr<VelmoContact> contact(new VelmoContact());
    contact->name_ = std::move(name);
    contact->favorite_ = favorite;
    contact->emails_ = std::move(emails);
    contact->phones_ = std::move(phones);
    // A contact the application makes is always of source kor, so readOnly is false for it.
    contact->source_ = ContactSource::kor;
    return contact;
}

std::shared_ptr<VelmoContact> VelmoContact::create(const KorKit::Contact& korContact) {
    std::shared_ptr<VelmoContact> contact(new VelmoContact());
    contact->name_ = korContact.name;
    contact->favorite_ = korContact.favorite;
    // This overload is the only one that sets the server id and the device identifier; the other
    // leaves both empty.
    contact->contactKorID_ = korContact.contactIDFromKor;
    contact->emails_ = korContact.emails;
    contact->phones_ = korContact.phones;
    contact->source_ = korContact.source;
    contact->contactDeviceID_ = korContact.contactIDFromDevice;
    return contact;
}

bool VelmoContact::favorite() const {
    std::lock_guard lock(mutex_);
    return favorite_;
}

void VelmoContact::setFavorite(bool favorite) {
    std::lock_guard lock(mutex_);
    favorite_ = favorite;
}

std::optional<KorKit::Presence> VelmoContact::presence() const {
    std::lock_guard lock(mutex_);
    return presence_;
}

void VelmoContact::setPresence(std::optional<KorKit::Presence> presence) {
    std::lock_guard lock(mutex_);
    presence_ = std::move(presence);
}

// source_ is read without the lock because it never changes after create.
bool VelmoContact::readOnly() const { return source_ != ContactSource::kor; }

std::optional<std::string> VelmoContact::address() const {
    // Example: for "@@alice@example", start is 2 and end is 7, giving the prefix followed by
    // "alice". For "bob", end is npos, so the whole id is used. For "" or "@@@", start is npos and
    // the result is nullopt.
    const auto start = contactKorID_.find_first_not_of('@');
    if (start == std::string::npos) return std::nullopt;
    const auto end = contactKorID_.find('@', start);
    return std::string(KorKit::KorClient::korUriPrefix) + contactKorID_.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string VelmoContact::description() const {
    // presence() and favorite() each take the lock on their own, and no lock is held while the
    // text is built.
    const auto presence = this->presence();
    return KorKit::Description("VelmoContact")
        .field("name", name_)
        .field("favorite", favorite())
        .field("contactKorID", contactKorID_)
        .field("emails", describeEmails(emails_))
        .field("phones", describePhones(phones_))
        .field("presence", presence ? "Optional(" + presence->description() + ")" : std::string("nil"))
        .field("source", source_)
        .field("contactDeviceID", contactDeviceID_)
        .str();
}

// A null entry prints as nil, so the list keeps one place per element.
std::string describe(const std::vector<VelmoContactPtr>& contacts) {
    std::string out = "[";
    bool first = true;
    for (const auto& contact : contacts) {
        if (!first) out += ", ";
        first = false;
        out += contact ? contact->description() : std::string("nil");
    }
    return out + "]";
}

}  // namespace VelmoKit
