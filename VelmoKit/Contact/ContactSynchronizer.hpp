#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KorKit/Contact/Model/Contact.hpp"
#include "KorKit/Contact/Service/ContactService.hpp"
#include "KorKit/User/Capability.hpp"
#include "VelmoKit/Contact/ContactStore.hpp"
#include "platform/device/UserDefaults.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

// Keeps the server's copy of the device address book (records of source "device" carrying this
// device's id) in step with the device: the first time, and again once the list's hash differs
// from the one stored, it uploads the device contacts no server record equals, carrying the
// favourite mark of a server record they replace, and then deletes the server records no device
// contact equals. Records are compared by name, phones and e-mails only. Even the first upload
// compares with the server's copy, so no device contact is ever stored twice.
//
// The stored hash ("localContactHashKey") is written only once the upload it describes has been
// accepted, so a failed upload is tried again by the next synchronisation; the records it was to
// replace are deleted only after that too, so their favourite marks survive the retry. The hash
// belongs to the user it was written for: another user signing in on this device, or a hash
// whose user was never recorded, starts with a first upload.
//
// Threads: every operation may be called from any thread. Each step runs on the thread that
// delivered the step before it (the address book's background scheduler, the reply scheduler of
// the application-server client); nothing here has a thread or lock of its own apart from the
// subscription bag of the deletions.
class ContactSynchronizer : public std::enable_shared_from_this<ContactSynchronizer> {
public:
    // The capability that allows uploading the address book.
    static constexpr const char* contactsCapability = "+w3c-contacts-api";

    static std::shared_ptr<ContactSynchronizer> create(
        std::shared_ptr<ContactStore> contactStore, std::shared_ptr<KorKit::ContactService> contactService,
        std::vector<KorKit::Capability> capabilities, std::string userID,
        std::shared_ptr<platform::device::UserDefaults> defaults = platform::device::UserDefaults::standard());

    // Whether any capability of construction is exactly "+w3c-contacts-api".
    bool hasPermissionToUploadLocalContacts() const;

    // On subscription: with no hash stored for this user, reads the address book, reconciles the
    // server's copy with it, then stores its hash and yields true. With one stored, yields false
    // and reads nothing.
    platform::rx::Observable<bool> uploadAllContactsInFirstExecution();
    // Reads the address book; yields whether its hash differs from the stored one, with the list.
    platform::rx::Observable<std::pair<bool, std::vector<KorKit::Contact>>> contactSyncIsNeeded();
    // Reconciles the server copy with `localContacts`; yields true once the upload was accepted
    // (at once when nothing needs uploading). Deletions run beside it; their failures are logged.
    platform::rx::Observable<bool> fireContactSync(std::vector<KorKit::Contact> localContacts);

    // The hash stored for this user; 0 when none (never uploaded).
    std::int64_t storedHash() const;
    // Marks the address book as never uploaded.
    void resetStoredHash();

    // The persisted hash of a device list: order-dependent, stable across runs.
    static std::int64_t hashOf(const std::vector<KorKit::Contact>& contacts);

private:
    ContactSynchronizer(std::shared_ptr<ContactStore> contactStore, std::shared_ptr<KorKit::ContactService> contactService,
                        std::vector<KorKit::Capability> capabilities, std::string userID,
                        std::shared_ptr<platform::device::UserDefaults> defaults);

    void store(std::int64_t hash);
    // Reads the server's copy of this device's contacts, uploads the local records it lacks, then
    // deletes the server records no local record equals and stores the local list's hash.
    platform::rx::Observable<bool> reconcile(const std::vector<KorKit::Contact>& local);
    // The remote records no local record equals.
    static std::vector<KorKit::Contact> staleRecords(const std::vector<KorKit::Contact>& remote,
                                                     const std::vector<KorKit::Contact>& local);
    // Starts deleting these records; failures are logged.
    void removeInvalidContacts(const std::vector<KorKit::Contact>& stale);
    platform::rx::Observable<bool> upload(std::vector<KorKit::Contact> newContacts);

    const std::shared_ptr<ContactStore> contactStore_;
    const std::shared_ptr<KorKit::ContactService> contactService_;
    const std::vector<KorKit::Capability> capabilities_;
    const std::string userID_;
    const std::shared_ptr<platform::device::UserDefaults> defaults_;
    platform::rx::DisposeBag disposeBag_;  // the deletions
};

}  // namespace VelmoKit
