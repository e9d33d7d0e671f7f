#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Types.hpp"
#include "platform/device/AddressBookError.hpp"
#include "platform/device/AuthorizationStatus.hpp"
#include "platform/dispatch/Dispatch.hpp"

namespace platform::device {

// A phone number or e-mail address with its label ("mobile", "work", ...; none when unlabelled).
struct LabeledValue {
    std::optional<std::string> label;
    std::string value;

    friend bool operator==(const LabeledValue&, const LabeledValue&) = default;
};

// One contact of the address book. A read fills only the properties it asked for (ContactKeys);
// the identifier is always there.
struct AddressBookContact {
    std::string identifier;
    std::string givenName;
    std::string familyName;
    std::vector<LabeledValue> phoneNumbers;
    std::vector<LabeledValue> emailAddresses;
    std::optional<Data> thumbnailImageData;

    friend bool operator==(const AddressBookContact&, const AddressBookContact&) = default;
};

// Which properties a read loads.
struct ContactKeys {
    bool givenName = false;
    bool familyName = false;
    bool phoneNumbers = false;
    bool emailAddresses = false;
    bool thumbnailImageData = false;

    static ContactKeys identifierOnly() { return {}; }
    static ContactKeys all() { return {true, true, true, true, true}; }
};

// The device's address book: an in-memory store that the application (or a test) fills, directly
// or from a JSON file, behind the access rules of the platform. Reading needs authorised access;
// asking for access is answered later, on the address book's own thread, as the user would.
//
// JSON file: {"authorizationStatus": "authorized" (optional), "contacts": [{"identifier": "...",
// "givenName": "...", "familyName": "...", "phoneNumbers": [{"label": "mobile", "value": "..."}],
// "emailAddresses": [...], "thumbnail": "<Base64>"}]}; every member but "contacts" is optional.
class AddressBook : public std::enable_shared_from_this<AddressBook> {
public:
    using AccessCompletion = std::function<void(bool granted, std::exception_ptr error)>;

    // The device's address book, shared by the whole process.
    static std::shared_ptr<AddressBook> shared();
    // A separate, empty address book (status not determined, the user grants access).
    static std::shared_ptr<AddressBook> create();

    AuthorizationStatus authorizationStatus() const;

    // Asks for access. Authorised: granted. Not determined: the user is asked and answers (see
    // setUserAnswer); the status becomes authorised or denied. Denied or restricted: refused with
    // AddressBookError accessDenied, without asking. Always answered later, on the address book's
    // thread, never on the caller's.
    void requestAccess(AccessCompletion completion);

    // The identifiers of every contact, in the address book's order. Throws AddressBookError:
    // accessDenied without authorised access, enumerationFailed when a test asked for it.
    std::vector<std::string> identifiers() const;

    // The contacts with the given identifiers, unified, in the address book's order (not the
    // request's), loading `keys`; unknown identifiers are skipped. Throws like identifiers(),
    // queryFailed when a test asked for it.
    std::vector<AddressBookContact> contacts(const std::vector<std::string>& identifiers, ContactKeys keys) const;

    // The text of a label in the device's language; an unknown label as it is, none as "".
    std::string localizedStringForLabel(const std::optional<std::string>& label) const;

    // Filling the store. A contact without identifier gets a new one, which is returned.
    void setContacts(std::vector<AddressBookContact> contacts);
    std::string addContact(AddressBookContact contact);
    void removeContact(const std::string& identifier);
    // Replaces the contacts (and the status, when the file gives one). Throws json::DecodingError
    // for malformed content and AddressBookError invalidData for an unreadable file; the store is
    // unchanged then.
    void loadFromFile(const std::filesystem::path& file);
    void loadFromJson(std::string_view text);

    // What a user or the platform does, for applications and tests.
    void setAuthorizationStatus(AuthorizationStatus status);
    void setUserAnswer(bool grants, bool refusalCarriesError = true);
    void setLabelTexts(std::map<std::string, std::string> texts);
    void setReadFailures(bool enumerationFails, bool queryFails);
    // How often the user has been asked.
    int accessPrompts() const;

private:
    AddressBook();
    void requireAccess() const;

    dispatch::QueuePtr queue_;
    mutable std::mutex mutex_;
    std::vector<AddressBookContact> contacts_;
    AuthorizationStatus status_ = AuthorizationStatus::notDetermined;
    bool userGrants_ = true;
    bool refusalCarriesError_ = true;
    std::map<std::string, std::string> labelTexts_;
    bool enumerationFails_ = false;
    bool queryFails_ = false;
    int prompts_ = 0;
};

}  // namespace platform::device
