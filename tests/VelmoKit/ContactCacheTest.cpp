/*
 * Unit tests for the process-wide contact cache, covering how it keys, replaces and removes
 * contacts, how it keeps presences and a bounded thumbnail store, how it plans and records
 * fetches, how it isolates one bound user from the next, and how a batch save appears to readers
 * on another thread. Every test works on the one shared instance, which the fixture resets before
 * and after each test so that no state carries over. The helpers build contacts that differ only
 * in source, server id, device identifier and name. Results are compared as sorted name lists, so
 * the cache's own order never matters.
 */
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VelmoKit/Contact/ContactCache.hpp"

namespace contact_cache_test {

using KorKit::Contact;
using VelmoKit::ContactCache;

// Only source, server id, device contact id and name vary; owner, device, the two lists and the
// flag are fixed, and the server id goes in Contact::make's last argument. The name defaults to
// "n".
Contact record(std::string source, std::string serverID, std::string deviceContactID, std::string name = "n") {
    return Contact::make(std::move(source), "owner", std::move(name), "device-1", std::move(deviceContactID), {}, {}, false,
                         std::move(serverID));
}

// Sets only the two fields the cache tests read: the address it is kept under and the online flag.
KorKit::Presence presence(std::string address, bool online) {
    KorKit::Presence p;
    p.address = std::move(address);
    p.online = online;
    return p;
}

// Sorts but keeps duplicates, so two entries with the same name would both show and fail an exact
// comparison.
std::vector<std::string> names(std::vector<Contact> contacts) {
    std::vector<std::string> out;
    for (const auto& c : contacts) out.push_back(c.name);
    std::sort(out.begin(), out.end());
    return out;
}

// cache is a reference to the singleton, not a copy, so the reset in SetUp and TearDown is what
// isolates tests from each other.
class ContactCacheTest : public testing::Test {
protected:
    void SetUp() override { cache.resetForTesting(); }
    void TearDown() override { cache.resetForTesting(); }
    ContactCache& cache = ContactCache::sharedInstance();
};

// A fresh cache must report that the server-side contacts are still needed, and sharedInstance
// must hand out the same object each time.
TEST_F(ContactCacheTest, FreshCacheIsEmptyAndNeedsTheServerSideContacts) {
    EXPECT_TRUE(cache.contacts().empty());
    EXPECT_TRUE(cache.deviceContacts().empty());
    EXPECT_FALSE(cache.presence("kor-user:1"));
    EXPECT_FALSE(cache.thumbnail("abc"));
    EXPECT_TRUE(cache.needsRemoteContacts());
    EXPECT_EQ(&cache, &ContactCache::sharedInstance());
}

// Device contacts are keyed by their device identifier, the others by their server id: server
// contacts without a device identifier no longer collapse into one entry.
TEST_F(ContactCacheTest, KeysNeverCollapse) {
    // The three non-device contacts all have an empty device id and would share one entry if keyed
    // by it. "e" has device id "s1", which is "a"'s server id, so the two key spaces must not be
    // mixed.
    cache.save(std::vector<Contact>{record("kor", "s1", "", "a"), record("domain", "s2", "", "b"),
                                    record("static", "s3", "", "c"), record("device", "s4", "d1", "d"),
                                    // a device identifier equal to another contact's server id
                                    record("device", "s5", "s1", "e")});
    EXPECT_EQ(names(cache.contacts()), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // Only the contacts with source "device" count as device contacts.
    EXPECT_EQ(names(cache.deviceContacts()), (std::vector<std::string>{"d", "e"}));
}

TEST_F(ContactCacheTest, BatchKeepsTheFirstOfEachKeyAndLaterSavesReplace) {
    // Two entries share device key d1: within one batch "first" is kept and "second" is dropped.
    cache.save(std::vector<Contact>{record("device", "", "d1", "first"), record("device", "", "d1", "second"),
                                    record("kor", "s1", "", "kept")});
    EXPECT_EQ(names(cache.contacts()), (std::vector<std::string>{"first", "kept"}));
    // A later save under an existing key replaces the entry, whether it is a batch (d1 becomes
    // "third") or a single contact (s1 becomes "replaced").
    cache.save(std::vector<Contact>{record("device", "", "d1", "third")});
    EXPECT_EQ(names(cache.contacts()), (std::vector<std::string>{"kept", "third"}));
    cache.save(record("kor", "s1", "", "replaced"));
    EXPECT_EQ(names(cache.contacts()), (std::vector<std::string>{"replaced", "third"}));
    // An empty batch changes nothing; it does not clear the cache.
    cache.save(std::vector<Contact>{});
    EXPECT_EQ(cache.contacts().size(), 2u);
}

// A delete event carries the server id; it removes the entry whichever id it is kept under.
TEST_F(ContactCacheTest, RemoveMatchesEitherId) {
    cache.save(std::vector<Contact>{record("device", "s-dev", "d1", "device"), record("kor", "s-kor", "", "kor")});
    // The thumbnail is stored under the device identifier d1, while the removal below uses the
    // server id s-dev; the thumbnail must still go.
    cache.save(platform::Data{1, 2}, "d1");
    // An id that matches nothing is a no-op.
    cache.remove("unknown");
    EXPECT_EQ(cache.contacts().size(), 2u);
    cache.remove("s-dev");  // the server id of a device contact
    EXPECT_EQ(names(cache.contacts()), (std::vector<std::string>{"kor"}));
    EXPECT_FALSE(cache.thumbnail("d1"));
    cache.remove("s-kor");
    EXPECT_TRUE(cache.contacts().empty());
    // A contact with an empty server id can only be removed through its device identifier.
    cache.save(record("device", "", "d2", "x"));
    cache.save(platform::Data{3}, "d2");
    cache.remove("d2");  // the device identifier
    EXPECT_TRUE(cache.contacts().empty());
    EXPECT_FALSE(cache.thumbnail("d2"));
}

// A contact whose server id changed under the same device key stays findable by its new id only.
TEST_F(ContactCacheTest, ReplacedContactIsRemovedByItsCurrentServerId) {
    cache.save(record("device", "old", "d1", "a"));
    cache.save(record("device", "new", "d1", "a"));
    // After the replacement the entry carries "new", so "old" matches nothing and the count stays
    // 1.
    cache.remove("old");
    EXPECT_EQ(cache.contacts().size(), 1u);
    cache.remove("new");
    EXPECT_TRUE(cache.contacts().empty());
}

TEST_F(ContactCacheTest, RemoveRemoteContactsKeepsDeviceContactsPresencesAndThumbnails) {
    // The flag is set to false first so the test can see removeRemoteContacts set it back to true.
    cache.setNeedsRemoteContacts(false);
    // The sources kor, domain, static and "other" all count as remote; only "device" survives.
    cache.save(std::vector<Contact>{record("device", "1", "d1", "dev"), record("kor", "2", "", "kor"),
                                    record("domain", "3", "", "dom"), record("static", "4", "", "sta"),
                                    record("other", "5", "", "oth")});
    cache.save(presence("kor-user:2", true));
    cache.save(platform::Data{9}, "d1");
    cache.removeRemoteContacts();
    EXPECT_EQ(names(cache.contacts()), (std::vector<std::string>{"dev"}));
    EXPECT_TRUE(cache.needsRemoteContacts());
    EXPECT_TRUE(cache.presence("kor-user:2"));
    EXPECT_TRUE(cache.thumbnail("d1"));
    // A second call on a cache that has no remote contacts left still leaves the flag true.
    cache.removeRemoteContacts();
    EXPECT_TRUE(cache.needsRemoteContacts());
}

TEST_F(ContactCacheTest, RemoveDeviceContactsKeepsTheOthersAndTheirPresences) {
    cache.save(std::vector<Contact>{record("device", "1", "d1", "dev"), record("kor", "2", "", "kor")});
    cache.save(presence("kor-user:2", true));
    cache.save(platform::Data{9}, "d1");
    // Removing device contacts also drops their thumbnails (d1) but keeps the remaining contacts
    // and every presence.
    cache.removeDeviceContacts();
    EXPECT_EQ(names(cache.contacts()), (std::vector<std::string>{"kor"}));
    EXPECT_TRUE(cache.presence("kor-user:2"));
    EXPECT_FALSE(cache.thumbnail("d1"));
}

TEST_F(ContactCacheTest, ClearsTouchOnlyTheirOwnStore) {
    cache.setNeedsRemoteContacts(false);
    cache.save(record("kor", "1", "", "a"));
    cache.save(presence("kor-user:1", true));
    cache.save(platform::Data{1}, "d1");
    // clearContacts drops the thumbnails too but leaves the needs-remote flag and the presences
    // alone; clearPresences below leaves the contacts alone.
    cache.clearContacts();
    EXPECT_TRUE(cache.contacts().empty());
    EXPECT_FALSE(cache.thumbnail("d1"));
    EXPECT_FALSE(cache.needsRemoteContacts());
    EXPECT_TRUE(cache.presence("kor-user:1"));
    cache.save(record("kor", "1", "", "a"));
    cache.clearPresences();
    EXPECT_FALSE(cache.presence("kor-user:1"));
    EXPECT_EQ(cache.contacts().size(), 1u);
}

TEST_F(ContactCacheTest, PresenceIsReplacedUnderItsAddress) {
    cache.save(presence("kor-user:1", false));
    // The second save replaces the first under the same address, so the online value read back is
    // true.
    cache.save(presence("kor-user:1", true));
    ASSERT_TRUE(cache.presence("kor-user:1"));
    EXPECT_TRUE(cache.presence("kor-user:1")->online);
    EXPECT_FALSE(cache.presence("kor-user:2"));
    // A presence without address is nobody's: never kept under the empty key.
    cache.save(presence("", true));
    EXPECT_FALSE(cache.presence(""));
}

TEST_F(ContactCacheTest, ThumbnailStoreIsBounded) {
    // Saves 51 thumbnails, i from 0 to 50. The store must hold at most 50, and the newest one,
    // id50, must still be present.
    for (int i = 0; i <= 50; ++i) cache.save(platform::Data{static_cast<std::uint8_t>(i)}, "id" + std::to_string(i));
    EXPECT_LE(cache.thumbnailCount(), 50u);
    EXPECT_TRUE(cache.thumbnail("id50"));
}

// A paged fetch, or one overtaken by a suspend, never marks the cache complete.
TEST_F(ContactCacheTest, FetchMarksPartsCompleteOnlyWhenWholeAndCurrent) {
    // Both parts are planned on a fresh cache. A paged result stores its contacts but leaves the
    // remote part marked as needed.
    auto plan = cache.planFetch();
    EXPECT_TRUE(plan.device);
    EXPECT_TRUE(plan.remote);
    cache.saveFetched({record("kor", "1", "", "a")}, plan, /*paged=*/true);
    EXPECT_TRUE(cache.needsRemoteContacts());
    EXPECT_EQ(cache.contacts().size(), 1u);

    // This plan is taken before removeRemoteContacts, so the later saveFetched carries an outdated
    // plan: its contact is not kept and nothing is marked complete.
    plan = cache.planFetch();
    cache.removeRemoteContacts();  // suspended while the fetch was under way
    cache.saveFetched({record("kor", "2", "", "b")}, plan, false);
    EXPECT_TRUE(cache.needsRemoteContacts());
    EXPECT_TRUE(cache.contacts().empty());

    plan = cache.planFetch();
    // A whole fetch with a current plan that brings a device contact completes both parts, so the
    // next plan asks for neither.
    cache.saveFetched({record("kor", "2", "", "b"), record("device", "3", "d3", "c")}, plan, false);
    EXPECT_FALSE(cache.needsRemoteContacts());
    plan = cache.planFetch();
    EXPECT_FALSE(plan.device);
    EXPECT_FALSE(plan.remote);
}

// A device part that brought nothing is asked for again.
TEST_F(ContactCacheTest, DevicePartWithoutContactsIsAskedAgain) {
    auto plan = cache.planFetch();
    // The fetch brings only a kor contact, so the remote part is complete but the device part is
    // planned again.
    cache.saveFetched({record("kor", "1", "", "a")}, plan, false);
    plan = cache.planFetch();
    EXPECT_TRUE(plan.device);
    EXPECT_FALSE(plan.remote);
}

TEST_F(ContactCacheTest, AnotherUserStartsCleanAndLateWritesOfThePreviousUserAreDropped) {
    // bind returns true only when the bound user changes; binding the same user again returns
    // false.
    EXPECT_TRUE(cache.bind("alice"));
    EXPECT_FALSE(cache.bind("alice"));
    cache.save(record("kor", "1", "", "alice's"), "alice");
    cache.save(presence("kor-user:9", true), "alice");
    cache.save(platform::Data{1}, "d1", "alice");
    cache.setNeedsRemoteContacts(false);

    // Binding another user empties contacts, presences and thumbnails and sets the needs-remote
    // flag back to true.
    EXPECT_TRUE(cache.bind("bob"));
    EXPECT_TRUE(cache.contacts().empty());
    EXPECT_FALSE(cache.presence("kor-user:9"));
    EXPECT_FALSE(cache.thumbnail("d1"));
    EXPECT_TRUE(cache.needsRemoteContacts());

    // Writes tagged with the previous user after the switch are dropped, while writes tagged with
    // the bound user are kept.
    cache.save(record("kor", "2", "", "late"), "alice");
    cache.save(presence("kor-user:9", true), "alice");
    EXPECT_TRUE(cache.contacts().empty());
    EXPECT_FALSE(cache.presence("kor-user:9"));
    cache.save(record("kor", "3", "", "bob's"), "bob");
    EXPECT_EQ(names(cache.contacts()), (std::vector<std::string>{"bob's"}));
}

TEST_F(ContactCacheTest, ConcurrentBatchesAreNeverSeenHalfDone) {
    std::vector<Contact> batch;
    // The batch has 200 distinct server ids, so a complete save always gives exactly 200 entries.
    for (int i = 0; i < 200; ++i) batch.push_back(record("kor", "s" + std::to_string(i), "", "x"));
    // The writer alternates a full save and a clear 50 times while the main thread reads 200
    // times. Each read must see 0 or 200 entries, never a partly applied batch.
    std::thread writer([&] {
        for (int round = 0; round < 50; ++round) {
            cache.save(batch);
            cache.clearContacts();
        }
    });
    for (int round = 0; round < 200; ++round) {
        const auto size = cache.contacts().size();
        EXPECT_TRUE(size == 0 || size == batch.size()) << size;
    }
    writer.join();
}

}  // namespace contact_cache_test
