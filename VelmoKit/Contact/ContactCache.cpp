/*
 * Keeps one process-wide, lock-guarded cache of contacts, presences and device-contact thumbnails
 * for a single bound user. Contacts sit in contactStore_ under a prefixed key, and keyByServerID_
 * maps each server id to the key that now holds it, so removal by id can find an entry under
 * either id. Every public call takes mutex_ and then uses the private helpers (accepts, store,
 * erase, emptyLocked), which expect the lock to be held already. generation_ rises on each
 * wholesale drop, so that a FetchPlan taken earlier no longer matches in saveFetched. The needs
 * flags tell planFetch which part of the list to fetch again.
 */
#include "VelmoKit/Contact/ContactCache.hpp"

#include <unordered_set>

#include "VelmoKit/Contact/ContactSource.hpp"

namespace VelmoKit {

using KorKit::Contact;
using KorKit::Presence;

ContactCache& ContactCache::sharedInstance() {
    // Never destroyed: replies may still arrive on other threads while the process exits.
    static auto* instance = new ContactCache();
    return *instance;
}

// For example, device id "A1" gives "device/A1", and an empty device id with server id "42" gives
// "server/42". The device id wins whenever it is present.
std::string ContactCache::keyOf(const Contact& contact) {
    // Two name spaces, so a device identifier never meets a server id that happens to be equal.
    if (!contact.contactIDFromDevice.empty()) return "device/" + contact.contactIDFromDevice;
    return "server/" + contact.contactIDFromKor;
}

// No owner always passes. A given owner passes only when it equals the bound user, so while
// nothing is bound every owned write is dropped.
bool ContactCache::accepts(const std::optional<std::string>& owner) const { return !owner || owner == boundUser_; }

// Overwrites or inserts the entry under its key and keeps keyByServerID_ pointing at that key.
void ContactCache::store(const Contact& contact) {
    const auto key = keyOf(contact);
    if (const auto it = contactStore_.find(key); it != contactStore_.end()) {
        const auto& previousID = it->second.contactIDFromKor;
        // The old server id's index entry goes only if it still points here. If the contact was
        // re-saved with server id "9" instead of "5", then "5" must stop resolving to this key,
        // but another key that took "5" keeps its mapping.
        if (const auto index = keyByServerID_.find(previousID); index != keyByServerID_.end() && index->second == key)
            keyByServerID_.erase(index);
        it->second = contact;
    } else {
        contactStore_.emplace(key, contact);
    }
    // A later contact with the same server id moves the index to its own key, and the earlier
    // entry stays in contactStore_.
    if (!contact.contactIDFromKor.empty()) keyByServerID_[contact.contactIDFromKor] = key;
}

// Removes the entry under key, its index entry if that still points at it, and its thumbnail. A
// missing key does nothing, so callers may try keys freely.
void ContactCache::erase(const std::string& key) {
    const auto it = contactStore_.find(key);
    if (it == contactStore_.end()) return;
    if (const auto index = keyByServerID_.find(it->second.contactIDFromKor);
        index != keyByServerID_.end() && index->second == key)
        keyByServerID_.erase(index);
    if (!it->second.contactIDFromDevice.empty()) thumbnails_.removeObject(it->second.contactIDFromDevice);
    contactStore_.erase(it);
}

void ContactCache::emptyLocked(bool thumbnailsToo) {
    contactStore_.clear();
    keyByServerID_.clear();
    presenceStore_.clear();
    if (thumbnailsToo) thumbnails_.removeAllObjects();
    // Both parts are marked as needed, so the next planFetch asks for everything again.
    needsRemoteContacts_ = true;
    needsDeviceContacts_ = true;
    ++generation_;
}

bool ContactCache::bind(const std::string& user) {
    std::lock_guard lock(mutex_);
    // Rebinding the same user keeps everything and returns false.
    if (boundUser_ == user) return false;
    emptyLocked();
    boundUser_ = user;
    return true;
}

bool ContactCache::unbind(const std::string& user) {
    std::lock_guard lock(mutex_);
    if (boundUser_ != user) return false;
    emptyLocked();
    boundUser_.reset();
    return true;
}

std::optional<std::string> ContactCache::boundUser() const {
    std::lock_guard lock(mutex_);
    return boundUser_;
}

bool ContactCache::needsRemoteContacts() const {
    std::lock_guard lock(mutex_);
    return needsRemoteContacts_;
}

void ContactCache::setNeedsRemoteContacts(bool needed) {
    std::lock_guard lock(mutex_);
    needsRemoteContacts_ = needed;
}

std::vector<Contact> ContactCache::contacts() const {
    std::lock_guard lock(mutex_);
    std::vector<Contact> all;
    all.reserve(contactStore_.size());
    for (const auto& [key, contact] : contactStore_) all.push_back(contact);
    return all;
}

// Filters by source and not by key prefix, because a record can carry a device id whatever its
// source says.
std::vector<Contact> ContactCache::deviceContacts() const {
    std::lock_guard lock(mutex_);
    std::vector<Contact> device;
    for (const auto& [key, contact] : contactStore_)
        if (contact.source == ContactSource::device) device.push_back(contact);
    return device;
}

void ContactCache::save(const std::vector<Contact>& contacts, const std::optional<std::string>& owner) {
    std::lock_guard lock(mutex_);
    if (!accepts(owner)) return;
    // The first contact of each key wins: for [A, B] that both give "device/1", only A is stored.
    std::unordered_set<std::string> seen;
    for (const auto& contact : contacts)
        if (seen.insert(keyOf(contact)).second) store(contact);
}

void ContactCache::save(const Contact& contact, const std::optional<std::string>& owner) {
    std::lock_guard lock(mutex_);
    if (!accepts(owner)) return;
    store(contact);
}

void ContactCache::remove(const std::string& id, const std::optional<std::string>& owner) {
    std::lock_guard lock(mutex_);
    if (!accepts(owner)) return;
    // The key is copied before erase runs, because erase deletes this index entry and the
    // reference would dangle. The direct keys are tried next in case the id was the entry's own
    // key, and the thumbnail under id goes even when no contact matched.
    if (const auto index = keyByServerID_.find(id); index != keyByServerID_.end()) erase(std::string(index->second));
    erase("device/" + id);
    erase("server/" + id);
    thumbnails_.removeObject(id);
}

ContactCache::FetchPlan ContactCache::planFetch() const {
    std::lock_guard lock(mutex_);
    FetchPlan plan;
    plan.remote = needsRemoteContacts_;
    plan.device = needsDeviceContacts_;
    // With the flag cleared, a cache that holds no device contact still plans a device fetch.
    if (!plan.device) {
        // The server may have had none of this device's contacts last time: ask again then.
        bool anyDevice = false;
        for (const auto& [key, contact] : contactStore_)
            if (contact.source == ContactSource::device) {
                anyDevice = true;
                break;
            }
        plan.device = !anyDevice;
    }
    // Captured under the same lock as the flags, so saveFetched can tell whether anything was
    // dropped after this plan was made.
    plan.generation = generation_;
    return plan;
}

std::optional<std::vector<Contact>> ContactCache::saveFetched(const std::vector<Contact>& contacts, const FetchPlan& plan,
                                                              bool paged, const std::optional<std::string>& owner) {
    std::lock_guard lock(mutex_);
    if (!accepts(owner)) return std::nullopt;
    // Emptied meanwhile (suspend, delete-all): what was fetched before is stale.
    if (plan.generation == generation_) {
        std::unordered_set<std::string> seen;
        for (const auto& contact : contacts)
            if (seen.insert(keyOf(contact)).second) store(contact);
        // A paged result may be partial, so the flags stay set and the next plan fetches that part
        // again.
        if (!paged) {
            if (plan.remote) needsRemoteContacts_ = false;
            if (plan.device) needsDeviceContacts_ = false;
        }
    }
    std::vector<Contact> all;
    all.reserve(contactStore_.size());
    for (const auto& [key, contact] : contactStore_) all.push_back(contact);
    return all;
}

std::optional<Presence> ContactCache::presence(const std::string& address) const {
    std::lock_guard lock(mutex_);
    const auto it = presenceStore_.find(address);
    if (it == presenceStore_.end()) return std::nullopt;
    return it->second;
}

// The check runs before the lock, since it needs no shared state.
void ContactCache::save(const Presence& presence, const std::optional<std::string>& owner) {
    // A presence without address belongs to nobody: kept, it would answer for every empty key.
    if (presence.address.empty()) return;
    std::lock_guard lock(mutex_);
    if (!accepts(owner)) return;
    presenceStore_.insert_or_assign(presence.address, presence);
}

// Takes no owner, so it acts whatever user is bound.
void ContactCache::removeRemoteContacts() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> remote;
    // Keys are collected first, because erasing from contactStore_ inside the range loop would
    // invalidate its iterator.
    for (const auto& [key, contact] : contactStore_)
        if (contact.source != ContactSource::device) remote.push_back(key);
    for (const auto& key : remote) {
        // The thumbnails stay: only the records are dropped.
        const auto it = contactStore_.find(key);
        if (const auto index = keyByServerID_.find(it->second.contactIDFromKor);
            index != keyByServerID_.end() && index->second == key)
            keyByServerID_.erase(index);
        contactStore_.erase(it);
    }
    needsRemoteContacts_ = true;
    // Any fetch planned before this point is now dropped as stale by saveFetched.
    ++generation_;
}

void ContactCache::removeStaleAfterResume() {
    std::lock_guard lock(mutex_);
    // Thumbnails come from the address book, not the servers: they stay. The generation moves
    // on, so a list fetched before the resume and answered after it is dropped as stale too.
    emptyLocked(false);
}

void ContactCache::removeDeviceContacts(const std::optional<std::string>& owner) {
    std::lock_guard lock(mutex_);
    if (!accepts(owner)) return;
    std::vector<std::string> device;
    for (const auto& [key, contact] : contactStore_)
        if (contact.source == ContactSource::device) device.push_back(key);
    // Uses erase, so each device contact's thumbnail goes with it, which removeRemoteContacts
    // avoids.
    for (const auto& key : device) erase(key);
    needsDeviceContacts_ = true;
    ++generation_;
}

// The needs flags are left as they are, and the generation bump still drops fetches that are in
// flight.
void ContactCache::clearContacts() {
    std::lock_guard lock(mutex_);
    contactStore_.clear();
    keyByServerID_.clear();
    thumbnails_.removeAllObjects();
    ++generation_;
}

void ContactCache::clearPresences() {
    std::lock_guard lock(mutex_);
    presenceStore_.clear();
}

// Reads without mutex_ and relies on thumbnails_ guarding itself, so it does not wait on contact
// writes.
std::optional<platform::Data> ContactCache::thumbnail(const std::string& deviceContactID) const {
    return thumbnails_.object(deviceContactID);
}

void ContactCache::save(platform::Data thumbnail, const std::string& deviceContactID,
                        const std::optional<std::string>& owner) {
    std::lock_guard lock(mutex_);
    if (!accepts(owner)) return;
    // thumbnails_ is built with thumbnailLimit (50); what it does once full is up to that cache.
    thumbnails_.setObject(std::move(thumbnail), deviceContactID);
}

void ContactCache::resetForTesting() {
    std::lock_guard lock(mutex_);
    emptyLocked();
    boundUser_.reset();
}

}  // namespace VelmoKit
