/*
 * Reconciles the server's records of source "device" for this device's id with the address book
 * read through ContactStore. uploadAllContactsInFirstExecution, contactSyncIsNeeded and
 * fireContactSync all build deferred streams, so nothing is read or sent until subscription. The
 * work always ends in reconcile, which fetches the server copy, uploads the local records it lacks
 * and, only after the upload succeeds, deletes stale records and persists the list hash with its
 * owner in UserDefaults. Each callback holds only a weak reference to the synchronizer, so a
 * stream that is still pending does not keep it alive and finishes empty once it is gone.
 */
#include "VelmoKit/Contact/ContactSynchronizer.hpp"

#include <algorithm>

#include "KorKit/Util/ListHash.hpp"
#include "VelmoKit/Contact/ContactSource.hpp"
#include "VelmoKit/Extensions/DeviceKeys.hpp"
#include "VelmoKit/VelmoLog.hpp"

namespace VelmoKit {

using KorKit::Contact;
using platform::rx::Observable;

namespace {

// One source location is shared by both debug lines and the deletion error log.
constexpr platform::log::SourceLocation removeInvalidContactsLocation{__FILE__, "removeInvalidContacts(from:comparing:)",
                                                                      __LINE__};

// Uses Contact's own operator==, so it is a linear scan for each lookup; reconcile and
// staleRecords are therefore quadratic in list size.
bool containsEqual(const std::vector<Contact>& list, const Contact& contact) {
    return std::any_of(list.begin(), list.end(), [&](const Contact& other) { return other == contact; });
}

// Server ids only: names, phone numbers and e-mail addresses never reach the log.
std::string serverIDs(const std::vector<Contact>& contacts) {
    std::string out = "[";
    for (std::size_t i = 0; i < contacts.size(); ++i) {
        if (i > 0) out += ", ";
        out += contacts[i].contactIDFromKor;
    }
    return out + "]";
}

}  // namespace

// Goes through new because the constructor is private and make_shared cannot reach it. The
// instance must be shared-owned for weak_from_this to work in the streams.
std::shared_ptr<ContactSynchronizer> ContactSynchronizer::create(std::shared_ptr<ContactStore> contactStore,
                                                                 std::shared_ptr<KorKit::ContactService> contactService,
                                                                 std::vector<KorKit::Capability> capabilities,
                                                                 std::string userID,
                                                                 std::shared_ptr<platform::device::UserDefaults> defaults) {
    return std::shared_ptr<ContactSynchronizer>(new ContactSynchronizer(std::move(contactStore), std::move(contactService),
                                                                        std::move(capabilities), std::move(userID),
                                                                        std::move(defaults)));
}

ContactSynchronizer::ContactSynchronizer(std::shared_ptr<ContactStore> contactStore,
                                         std::shared_ptr<KorKit::ContactService> contactService,
                                         std::vector<KorKit::Capability> capabilities, std::string userID,
                                         std::shared_ptr<platform::device::UserDefaults> defaults)
    : contactStore_(std::move(contactStore)),
      contactService_(std::move(contactService)),
      capabilities_(std::move(capabilities)),
      userID_(std::move(userID)),
      defaults_(std::move(defaults)) {}

bool ContactSynchronizer::hasPermissionToUploadLocalContacts() const {
    return std::any_of(capabilities_.begin(), capabilities_.end(),
                       [](const KorKit::Capability& capability) { return capability.name() == contactsCapability; });
}

std::int64_t ContactSynchronizer::hashOf(const std::vector<Contact>& contacts) { return KorKit::listHash(contacts); }

// Reading the owner first keeps one user's hash from hiding another user's first upload.
std::int64_t ContactSynchronizer::storedHash() const {
    // A hash stored for another user, or before owners were recorded (its user is unknown),
    // counts as none: the first upload then compares with this user's server copy.
    const auto owner = defaults_->string(kLocalContactHashOwner);
    if (!owner || *owner != userID_) return 0;
    return defaults_->integer(kLocalContactHash);
}

// The hash is written before its owner, and both go to the same defaults object.
void ContactSynchronizer::store(std::int64_t hash) {
    defaults_->setInteger(kLocalContactHash, hash);
    defaults_->setString(kLocalContactHashOwner, userID_);
}

// Stores 0 under this user, which storedHash reports as none, so the first-execution path runs
// again.
void ContactSynchronizer::resetStoredHash() { store(0); }

Observable<bool> ContactSynchronizer::uploadAllContactsInFirstExecution() {
    std::weak_ptr<ContactSynchronizer> weakSelf = weak_from_this();
    return Observable<bool>::deferred([weakSelf]() -> Observable<bool> {
        const auto self = weakSelf.lock();
        if (!self) return Observable<bool>::empty();
        // Any stored nonzero hash means the address book is not read at all.
        if (self->storedHash() != 0) return Observable<bool>::just(false);
        // No hash of this user's: the server may still hold this device's contacts (another user
        // signed in here meanwhile, or the hash was stored by an older version), so a blind upload
        // would store them twice. Reconcile with the server's copy instead.
        return self->contactStore_->contacts(self->userID_, customDeviceID(self->defaults_))
            .flatMap([weakSelf](const std::vector<Contact>& local) {
                const auto self = weakSelf.lock();
                if (!self) return Observable<bool>::empty();
                return self->reconcile(local);
            });
    });
}

Observable<std::pair<bool, std::vector<Contact>>> ContactSynchronizer::contactSyncIsNeeded() {
    std::weak_ptr<ContactSynchronizer> weakSelf = weak_from_this();
    using Answer = std::pair<bool, std::vector<Contact>>;
    return Observable<Answer>::deferred([weakSelf]() -> Observable<Answer> {
        const auto self = weakSelf.lock();
        if (!self) return Observable<Answer>::empty();
        return self->contactStore_->contacts(self->userID_, customDeviceID(self->defaults_))
            .compactMap([weakSelf](const std::vector<Contact>& local) -> std::optional<Answer> {
                const auto self = weakSelf.lock();
                if (!self) return std::nullopt;
                // The hash is compared with whatever is stored, so a stored 0 reads as needed
                // unless hashOf also gives 0. Dropping the answer when self is gone ends the
                // stream with no value.
                return Answer(hashOf(local) != self->storedHash(), local);
            });
    });
}

Observable<bool> ContactSynchronizer::fireContactSync(std::vector<Contact> localContacts) {
    std::weak_ptr<ContactSynchronizer> weakSelf = weak_from_this();
    // The list is moved into the deferred closure, so every subscription reconciles the same
    // snapshot.
    return Observable<bool>::deferred([weakSelf, local = std::move(localContacts)]() -> Observable<bool> {
        const auto self = weakSelf.lock();
        if (!self) return Observable<bool>::empty();
        return self->reconcile(local);
    });
}

Observable<bool> ContactSynchronizer::reconcile(const std::vector<Contact>& local) {
    std::weak_ptr<ContactSynchronizer> weakSelf = weak_from_this();
    return contactService_
        ->contacts(std::vector<std::string>{ContactSource::device}, customDeviceID(defaults_), std::nullopt)
        .flatMap([weakSelf, local](const std::vector<Contact>& remote) {
            const auto self = weakSelf.lock();
            if (!self) return Observable<bool>::empty();
            // Server records that no local record equals, so edited contacts show up here with
            // their old content.
            const auto stale = staleRecords(remote, local);
            std::vector<Contact> added;
            for (const auto& contact : local) {
                if (containsEqual(remote, contact)) continue;
                auto record = contact;
                const auto old = std::find_if(stale.begin(), stale.end(), [&](const Contact& candidate) {
                    return candidate.favorite && candidate.contactIDFromDevice == contact.contactIDFromDevice;
                });
                // The favourite mark comes only from a stale favourite with the same device id,
                // and any mark the local record carried is overwritten. For example, if device
                // contact "7" was renamed and its old server record was a favourite, the new
                // record is uploaded with favorite set to true.
                record.favorite = old != stale.end();
                added.push_back(std::move(record));
            }
            // Hashes the whole local list, including the records that need no upload.
            const auto hash = hashOf(local);
            // The stale records go only once their replacements are stored: deleted before, a
            // failed upload would leave nothing to carry their favourite marks from on the retry.
            return self->upload(std::move(added)).doOnNext([weakSelf, hash, stale](bool) {
                const auto self = weakSelf.lock();
                if (!self) return;
                self->removeInvalidContacts(stale);
                self->store(hash);
            });
        });
}

std::vector<Contact> ContactSynchronizer::staleRecords(const std::vector<Contact>& remote,
                                                       const std::vector<Contact>& local) {
    auto& log = VelmoLog::sharedInstance();
    log.debug([&] { return "Remote: " + std::to_string(remote.size()) + " contacts Local: " + std::to_string(local.size()) + " contacts"; },
              removeInvalidContactsLocation);
    std::vector<Contact> stale;
    for (const auto& contact : remote)
        if (!containsEqual(local, contact)) stale.push_back(contact);
    log.debug([&] { return "Contacts to delete: " + serverIDs(stale); }, removeInvalidContactsLocation);
    return stale;
}

void ContactSynchronizer::removeInvalidContacts(const std::vector<Contact>& stale) {
    // Each deletion is its own subscription, kept in disposeBag_ and not awaited, so one failure
    // neither stops the others nor reaches the caller.
    for (const auto& contact : stale) {
        contactService_->deleteContact(contact)
            .subscribe({}, [](platform::rx::Error error) {
                VelmoLog::sharedInstance().error([error] { return platform::describe(error); }, removeInvalidContactsLocation);
            })
            .disposed(disposeBag_);
    }
}

Observable<bool> ContactSynchronizer::upload(std::vector<Contact> newContacts) {
    // With nothing to add, the call yields true at once, so the deletions and the hash store still
    // run.
    if (newContacts.empty()) return Observable<bool>::just(true);
    return contactService_->add(newContacts, ContactSource::device).map([](platform::Unit) { return true; });
}

}  // namespace VelmoKit
