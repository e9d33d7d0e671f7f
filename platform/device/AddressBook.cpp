/*
 * Keeps an in-memory address book behind a mutex and simulates the device's contact permission.
 * Contacts, authorisation status, the user's answer, label texts and read failures are set through
 * setters or loaded from JSON. requestAccess runs on its own serial queue; for a notDetermined
 * status it counts a prompt and turns the configured answer into authorized or denied. The read
 * methods throw AddressBookError unless the status is authorized. requestAccess calls
 * shared_from_this(), so the object must be owned by a shared_ptr like those create() and shared()
 * return.
 */
#include "platform/device/AddressBook.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/core/Random.hpp"
#include "platform/json/Json.hpp"
#include "platform/log/Log.hpp"

namespace platform::device {
namespace {

// Keys not listed here are returned as they are by localizedStringForLabel.
std::map<std::string, std::string> defaultLabelTexts() {
    return {{"home", "home"},       {"work", "work"},         {"mobile", "mobile"}, {"main", "main"},
            {"other", "other"},     {"homeFax", "home fax"},  {"workFax", "work fax"},
            {"pager", "pager"},     {"school", "school"}};
}

// Matches the text against toString of each of the four statuses; any other text gives nothing.
std::optional<AuthorizationStatus> statusFromString(std::string_view text) {
    for (auto status : {AuthorizationStatus::notDetermined, AuthorizationStatus::restricted, AuthorizationStatus::denied,
                        AuthorizationStatus::authorized})
        if (text == toString(status)) return status;
    return std::nullopt;
}

LabeledValue decodeLabeledValue(const json::Value& v) {
    v.requireObject();
    return {v.getIfPresent<std::string>("label"), v.get<std::string>("value")};
}

// A missing or null key gives an empty list; any other non-array value raises a type mismatch at
// that key's path.
std::vector<LabeledValue> decodeLabeledValues(const json::Value& v, std::string_view key) {
    std::vector<LabeledValue> out;
    if (!v.contains(key) || v.json()[std::string(key)].is_null()) return out;
    const auto list = v[key];
    if (!list.json().is_array()) list.typeMismatch("an array");
    for (std::size_t i = 0; i < list.json().size(); ++i)
        out.push_back(decodeLabeledValue(json::Value(list.json()[i], list.childPath(i))));
    return out;
}

AddressBookContact decodeContact(const json::Value& v) {
    v.requireObject();
    AddressBookContact contact;
    // Missing strings become empty; setContacts later gives an empty identifier a random UUID.
    contact.identifier = v.getIfPresent<std::string>("identifier").value_or("");
    contact.givenName = v.getIfPresent<std::string>("givenName").value_or("");
    contact.familyName = v.getIfPresent<std::string>("familyName").value_or("");
    contact.phoneNumbers = decodeLabeledValues(v, "phoneNumbers");
    contact.emailAddresses = decodeLabeledValues(v, "emailAddresses");
    contact.thumbnailImageData = v.getIfPresent<Data>("thumbnail");
    return contact;
}

}  // namespace

AddressBook::AddressBook() : queue_(dispatch::serialQueue("device.addressbook")), labelTexts_(defaultLabelTexts()) {}

std::shared_ptr<AddressBook> AddressBook::create() { return std::shared_ptr<AddressBook>(new AddressBook()); }

std::shared_ptr<AddressBook> AddressBook::shared() {
    // Created on the first call and shared by every caller afterwards.
    static const std::shared_ptr<AddressBook> instance = create();
    return instance;
}

AuthorizationStatus AddressBook::authorizationStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void AddressBook::requestAccess(AccessCompletion completion) {
    auto self = shared_from_this();
    // The lambda holds self, which keeps the book alive until the queued work runs; the completion
    // is called after the lock is released.
    queue_->async([self, completion = std::move(completion)] {
        bool granted = false;
        std::exception_ptr error;
        {
            std::lock_guard lock(self->mutex_);
            switch (self->status_) {
                case AuthorizationStatus::authorized:
                    granted = true;
                    break;
                case AuthorizationStatus::notDetermined:
                    // Only this case counts a prompt and changes the status, so a later request
                    // gets the stored outcome without asking again.
                    ++self->prompts_;
                    granted = self->userGrants_;
                    self->status_ = granted ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
                    // A refusal by the user reports an error only when setUserAnswer asked for
                    // one; a denied or restricted status always does.
                    if (!granted && self->refusalCarriesError_)
                        error = std::make_exception_ptr(
                            AddressBookError(AddressBookError::Kind::accessDenied, "the user refused access"));
                    break;
                case AuthorizationStatus::denied:
                case AuthorizationStatus::restricted:
                    error = std::make_exception_ptr(AddressBookError(
                        AddressBookError::Kind::accessDenied,
                        std::string("access is ") + toString(self->status_)));
                    break;
            }
        }
        if (completion) completion(granted, error);
    });
}

void AddressBook::requireAccess() const {
    // status_ is read without locking here; both callers shown hold mutex_ already.
    if (status_ != AuthorizationStatus::authorized)
        throw AddressBookError(AddressBookError::Kind::accessDenied,
                               std::string("no access to the address book (") + toString(status_) + ")");
}

std::vector<std::string> AddressBook::identifiers() const {
    std::lock_guard lock(mutex_);
    requireAccess();
    if (enumerationFails_) throw AddressBookError(AddressBookError::Kind::enumerationFailed, "enumeration failed");
    std::vector<std::string> out;
    out.reserve(contacts_.size());
    for (const auto& contact : contacts_) out.push_back(contact.identifier);
    return out;
}

std::vector<AddressBookContact> AddressBook::contacts(const std::vector<std::string>& identifiers, ContactKeys keys) const {
    // Built before locking, so duplicate identifiers collapse. Output follows the book's order
    // rather than the request's, and unknown identifiers are skipped.
    const std::set<std::string> wanted(identifiers.begin(), identifiers.end());
    std::lock_guard lock(mutex_);
    requireAccess();
    if (queryFails_) throw AddressBookError(AddressBookError::Kind::queryFailed, "query failed");
    std::vector<AddressBookContact> out;
    for (const auto& contact : contacts_) {
        if (!wanted.count(contact.identifier)) continue;
        AddressBookContact loaded;
        // The identifier is always copied; the other fields stay empty unless their key is
        // requested.
        loaded.identifier = contact.identifier;
        if (keys.givenName) loaded.givenName = contact.givenName;
        if (keys.familyName) loaded.familyName = contact.familyName;
        if (keys.phoneNumbers) loaded.phoneNumbers = contact.phoneNumbers;
        if (keys.emailAddresses) loaded.emailAddresses = contact.emailAddresses;
        if (keys.thumbnailImageData) loaded.thumbnailImageData = contact.thumbnailImageData;
        out.push_back(std::move(loaded));
    }
    return out;
}

std::string AddressBook::localizedStringForLabel(const std::optional<std::string>& label) const {
    if (!label) return "";
    std::lock_guard lock(mutex_);
    const auto it = labelTexts_.find(*label);
    return it == labelTexts_.end() ? *label : it->second;
}

void AddressBook::setContacts(std::vector<AddressBookContact> contacts) {
    // Contacts without an identifier get a fresh UUID, so every stored contact has one.
    for (auto& contact : contacts)
        if (contact.identifier.empty()) contact.identifier = uuidString();
    std::lock_guard lock(mutex_);
    contacts_ = std::move(contacts);
}

std::string AddressBook::addContact(AddressBookContact contact) {
    if (contact.identifier.empty()) contact.identifier = uuidString();
    auto identifier = contact.identifier;
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(contacts_.begin(), contacts_.end(),
                                 [&](const AddressBookContact& c) { return c.identifier == identifier; });
    // A contact whose identifier already exists replaces the first match in place instead of being
    // added again.
    if (it != contacts_.end())
        *it = std::move(contact);
    else
        contacts_.push_back(std::move(contact));
    return identifier;
}

void AddressBook::removeContact(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    // Removes every contact with that identifier; an unknown identifier leaves the book unchanged.
    contacts_.erase(std::remove_if(contacts_.begin(), contacts_.end(),
                                   [&](const AddressBookContact& c) { return c.identifier == identifier; }),
                    contacts_.end());
}

void AddressBook::loadFromFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw AddressBookError(AddressBookError::Kind::invalidData, "cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    // The whole file is read as bytes and handed to loadFromJson, whose errors propagate to the
    // caller.
    loadFromJson(text.str());
}

void AddressBook::loadFromJson(std::string_view text) {
    const auto document = json::parse(text);
    const json::Value root(document);
    root.requireObject();
    std::optional<AuthorizationStatus> status;
    if (const auto statusText = root.getIfPresent<std::string>("authorizationStatus")) {
        status = statusFromString(*statusText);
        // The status is checked before the contacts are read, so an unknown status fails the load
        // before anything changes.
        if (!status) root["authorizationStatus"].dataCorrupted("unknown authorisation status");
    }
    const auto list = root["contacts"];
    if (!list.json().is_array()) list.typeMismatch("an array");
    std::vector<AddressBookContact> contacts;
    for (std::size_t i = 0; i < list.json().size(); ++i)
        contacts.push_back(decodeContact(json::Value(list.json()[i], list.childPath(i))));
    // Nothing is stored until the whole document has decoded, so a failing document leaves the
    // book as it was.
    setContacts(std::move(contacts));
    if (status) setAuthorizationStatus(*status);
}

void AddressBook::setAuthorizationStatus(AuthorizationStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

// Sets what the next request answers while the status is notDetermined, and whether a refusal
// carries an error.
void AddressBook::setUserAnswer(bool grants, bool refusalCarriesError) {
    std::lock_guard lock(mutex_);
    userGrants_ = grants;
    refusalCarriesError_ = refusalCarriesError;
}

void AddressBook::setLabelTexts(std::map<std::string, std::string> texts) {
    std::lock_guard lock(mutex_);
    labelTexts_ = std::move(texts);
}

// Makes identifiers() and contacts() throw enumerationFailed or queryFailed once the access check
// has passed.
void AddressBook::setReadFailures(bool enumerationFails, bool queryFails) {
    std::lock_guard lock(mutex_);
    enumerationFails_ = enumerationFails;
    queryFails_ = queryFails;
}

// Counts the requests that found the status notDetermined.
int AddressBook::accessPrompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

}  // namespace platform::device
