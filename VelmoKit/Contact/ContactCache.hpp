#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "KorKit/Contact/Model/Contact.hpp"
#include "KorKit/Presence/Model/Presence.hpp"
#include "platform/core/Types.hpp"
#include "platform/device/ObjectCache.hpp"

namespace VelmoKit {

// The process-wide in-memory store of what the application server last reported about the
// signed-in user's address book: contacts, users' presences and device-contact thumbnails.
// Nothing of it is written to disk. Internal to the kit.
//
// Keys. A contact that came from a device address book is kept under its device identifier;
// one without a device identifier under its server id, so server-side contacts never share one
// entry. Removing by id drops the entry whichever of the two ids it carries.
//
// Ownership. The cache belongs to one signed-in user at a time: `bind` with another user empties
// it, so a new user starts clean. The services pass their user to every write (`owner`); a write
// for a user the cache is no longer bound to is dropped, so a late reply of the previous user's
// session never reaches the new user's cache.
//
// Threads: every operation is safe from any thread and acts as one whole step under the cache's
// lock, which is never held while calling out; results are copies. Nothing here calls back.
class ContactCache {
public:
    static constexpr std::size_t thumbnailLimit = 50;

    // What a contact list has to fetch, decided in one step; handed back to saveFetched.
    struct FetchPlan {
        bool device = false;  // this device's uploaded contacts
        bool remote = false;  // the server-side contacts ("kor", "domain", "static")
        std::uint64_t generation = 0;
    };

    static ContactCache& sharedInstance();

    // Binds the cache to `user`. Another user than the bound one empties contacts, presences and
    // thumbnails and marks both parts of the list as needed. Returns whether it did.
    bool bind(const std::string& user);
    // `user`'s session ended: when the cache is bound to that user, empties it and binds it to
    // nobody, so nothing of that session is served or written any more. Returns whether it did.
    bool unbind(const std::string& user);
    std::optional<std::string> boundUser() const;

    // True while the server-side contacts are not (or no longer) complete in the cache.
    bool needsRemoteContacts() const;
    void setNeedsRemoteContacts(bool needed);

    // Every cached contact, in no defined order.
    std::vector<KorKit::Contact> contacts() const;
    // The cached contacts of source "device".
    std::vector<KorKit::Contact> deviceContacts() const;

    // Merges a batch: the first contact of each key is kept and replaces the cached one.
    void save(const std::vector<KorKit::Contact>& contacts, const std::optional<std::string>& owner = std::nullopt);
    void save(const KorKit::Contact& contact, const std::optional<std::string>& owner = std::nullopt);
    // Removes the contact kept under `id` or carrying `id` as its server id, with its thumbnail.
    void remove(const std::string& id, const std::optional<std::string>& owner = std::nullopt);

    // The contact list's two steps: what to fetch, and saving what was fetched. A fetch marks a
    // part complete only when it was not paged and nothing emptied the cache in between (then
    // what it brought is stale and not saved). Returns every cached contact after the save, in
    // the same step; none when the cache now belongs to another user than `owner`.
    FetchPlan planFetch() const;
    std::optional<std::vector<KorKit::Contact>> saveFetched(const std::vector<KorKit::Contact>& contacts,
                                                            const FetchPlan& plan, bool paged,
                                                            const std::optional<std::string>& owner = std::nullopt);

    std::optional<KorKit::Presence> presence(const std::string& address) const;
    void save(const KorKit::Presence& presence, const std::optional<std::string>& owner = std::nullopt);

    // Keeps only the device contacts and marks the server-side ones as needed; presences and
    // thumbnails stay (the session was suspended).
    void removeRemoteContacts();
    // The session resumed: what the server pushed while it slept was lost, so no cached contact
    // or presence can be trusted. Drops every contact record and every presence and marks both
    // parts of the list as needed; thumbnails stay (they come from the address book).
    void removeStaleAfterResume();
    // Drops the device contacts and their thumbnails; the others and every presence stay.
    void removeDeviceContacts(const std::optional<std::string>& owner = std::nullopt);
    // Empties the contacts and the thumbnails; the flags and the presences stay.
    void clearContacts();
    void clearPresences();

    std::optional<platform::Data> thumbnail(const std::string& deviceContactID) const;
    void save(platform::Data thumbnail, const std::string& deviceContactID,
              const std::optional<std::string>& owner = std::nullopt);
    std::size_t thumbnailCount() const { return thumbnails_.count(); }

    // Back to the state of a new process, for tests.
    void resetForTesting();

private:
    ContactCache() = default;

    static std::string keyOf(const KorKit::Contact& contact);
    // Callers hold the lock.
    bool accepts(const std::optional<std::string>& owner) const;
    void store(const KorKit::Contact& contact);
    void erase(const std::string& key);
    void emptyLocked(bool thumbnailsToo = true);

    mutable std::mutex mutex_;  // guards the members below
    std::optional<std::string> boundUser_;
    bool needsRemoteContacts_ = true;
    bool needsDeviceContacts_ = true;
    std::uint64_t generation_ = 0;  // grows each time contacts are dropped wholesale
    std::unordered_map<std::string, KorKit::Contact> contactStore_;
    std::unordered_map<std::string, std::string> keyByServerID_;
    std::unordered_map<std::string, KorKit::Presence> presenceStore_;

    // Safe for concurrent use by itself.
    mutable platform::device::ObjectCache<std::string, platform::Data> thumbnails_{thumbnailLimit};
};

}  // namespace VelmoKit
