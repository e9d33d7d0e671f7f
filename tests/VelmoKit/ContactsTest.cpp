/*
 * Tests the contacts kit against an address book whose entries, permission answers and read
 * failures each test sets, and a fake contact service whose upload, list, delete and write answers
 * a test may replace. `Answers` collects what completion callbacks deliver, possibly from other
 * threads. `DeviceRecordsServer` replaces three service answers with a per-owner store, so
 * uploads, lists and deletions act on one shared record set. The fixture builds a synchroniser and
 * a `Contacts` over one book, service and per-test defaults file, and resets the shared
 * `ContactCache` before and after each test. Tests cover the device hash, synchronisation, the
 * merged list, deletions, writes, lookups, events and log content.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Client/PermissionError.hpp"
#include "VelmoKit/Contact/ContactCache.hpp"
#include "VelmoKit/Contact/Contacts.hpp"
#include "VelmoKit/Contact/LocalContact.hpp"
#include "VelmoKit/Extensions/DeviceKeys.hpp"
#include "platform/core/Random.hpp"
#include "platform/device/AddressBookError.hpp"
#include "tests/VelmoKit/ContactFakes.hpp"
#include "tests/VelmoKit/VelmoTestSupport.hpp"
#include "tests/support/Wait.hpp"

namespace contacts_test {

using contactfakes::FakeContactEvents;
using contactfakes::FakeContactService;
using contactfakes::FakeResolverService;
using KorKit::Contact;
using KorKit::Email;
using KorKit::Phone;
using platform::Unit;
using platform::device::AddressBook;
using platform::device::AddressBookContact;
using platform::rx::Observable;
using VelmoKit::ContactCache;
using VelmoKit::Contacts;
using VelmoKit::ContactSynchronizer;
using VelmoKit::VelmoContact;
using VelmoKit::VelmoContactPtr;
using VelmoKit::VelmoResourceError;

// Every call of one completion, kept until the test reads them. The callback holds the answers
// itself: one that comes after a failed test gave up waiting still finds them alive.
template <class T>
class Answers {
public:
    // The lambda copies the shared pointer, so the list outlives this object. Every call appends
    // under the mutex and nothing is merged, so a completion that fires twice shows up as a count
    // of 2.
    std::function<void(T)> callback() {
        return [state = state_](T value) {
            std::lock_guard lock(state->mutex);
            state->answers.push_back(std::move(value));
        };
    }
    // Waits for the first answer, then gives every answer so far.
    std::vector<T> await() {
        // Waits for at least one answer or the deadline. If the deadline comes first the copy
        // below may be empty, and `first()` turns that case into an error.
        testsupport::waitUntil([this] { return count() > 0; });
        // Copies under the lock, so the caller gets a snapshot while late callbacks may still
        // append.
        std::lock_guard lock(state_->mutex);
        return state_->answers;
    }
    // The first answer. None before the deadline fails the test with an error it reports, rather
    // than reading an empty list.
    T first() {
        auto all = await();
        if (all.empty()) throw std::runtime_error("no answer came before the deadline");
        return std::move(all.front());
    }
    // Reads the size under the same mutex the callbacks use. Tests call it after `await` to see
    // whether a completion answered more than once.
    std::size_t count() const {
        std::lock_guard lock(state_->mutex);
        return state_->answers.size();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<T> answers;
    };
    // Held through a shared pointer so callbacks handed out by `callback()` and this object reach
    // the same list.
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Shorthand for collecting `VelmoTask` results, each of which holds either a value or a
// `VelmoResourceError`.
template <class T>
using TaskAnswers = Answers<VelmoKit::VelmoTask<T, VelmoResourceError>>;

// Adapts a raw stream error into a `VelmoResourceError` with "?" as its resource, so tests can
// check `kind()` and `action()` of errors from reactive calls.
VelmoResourceError errorOf(const platform::rx::Error& error) { return VelmoResourceError::adapt(error, "?"); }

// Builds an address-book entry with a fixed family name and one phone labelled "mobile". An email
// is added, unlabelled, only when one is given.
AddressBookContact bookEntry(std::string id, std::string name, std::string phone, std::string email = {}) {
    AddressBookContact entry;
    entry.identifier = std::move(id);
    entry.givenName = std::move(name);
    entry.familyName = "Family";
    entry.phoneNumbers = {{std::string("mobile"), std::move(phone)}};
    if (!email.empty()) entry.emailAddresses = {{std::nullopt, std::move(email)}};
    return entry;
}

// Copies a device record as the server would hold it: the server id is set and the favourite mark
// may be set. Every other field stays, so the copy still compares equal to the device record.
Contact serverCopy(const Contact& device, std::string id, bool favorite = false) {
    auto copy = device;
    copy.contactIDFromKor = std::move(id);
    copy.favorite = favorite;
    return copy;
}

// The server's records of source "device", kept per owner as the application server keeps them:
// an upload adds records under their owner, a deletion removes one, and the list answers the
// records of the user signed in now (`signedIn`). Every device id is this test's one device.
class DeviceRecordsServer {
public:
    // The three answers share one state, so a record uploaded here is listed and deleted by the
    // same store.
    void install(FakeContactService& service) {
        service.bulkAnswer = [state = state_](const std::vector<Contact>& records) {
            std::lock_guard lock(state->mutex);
            // A failing upload stores none of the batch. The first-failing case therefore leaves
            // the previous records untouched.
            if (state->failUploads) return Observable<Unit>::error(PipeKit::ApiClientError::badStatus(500));
            for (auto record : records) {
                // Ids count up from "s-1" on a counter shared with `seed`, so no id is handed out
                // twice within one server.
                record.contactIDFromKor = "s-" + std::to_string(++state->nextID);
                // Records are filed under their own `owner` field, not under the signed-in user.
                state->byOwner[record.owner].push_back(record);
            }
            return Observable<Unit>::just(Unit{});
        };
        service.listAnswer = [state = state_](const std::vector<std::string>& sources) {
            std::lock_guard lock(state->mutex);
            // Only a request for exactly the "device" source is answered from the store. Any other
            // source list gets an empty answer.
            if (sources != std::vector<std::string>{"device"}) return Observable<std::vector<Contact>>::just({});
            // `operator[]` inserts an empty list for a user with no records, so listing for an
            // unknown user answers empty.
            return Observable<std::vector<Contact>>::just(state->byOwner[state->signedIn]);
        };
        service.deleteAnswer = [state = state_](const Contact& record) {
            std::lock_guard lock(state->mutex);
            // A deletion only searches the signed-in user's records and matches them by server id.
            auto& records = state->byOwner[state->signedIn];
            std::erase_if(records, [&](const Contact& held) { return held.contactIDFromKor == record.contactIDFromKor; });
            return Observable<Unit>::just(Unit{});
        };
    }
    void signIn(const std::string& user) {
        std::lock_guard lock(state_->mutex);
        state_->signedIn = user;
    }
    void failUploads(bool fail) {
        std::lock_guard lock(state_->mutex);
        state_->failUploads = fail;
    }
    // Stores records as an earlier upload did.
    void seed(const std::string& owner, const std::vector<Contact>& records) {
        std::lock_guard lock(state_->mutex);
        for (auto record : records) {
            record.contactIDFromKor = "s-" + std::to_string(++state_->nextID);
            state_->byOwner[owner].push_back(record);
        }
    }
    // `state_` is a const pointer to non-const state, so `operator[]` is allowed here and may
    // insert an empty list for an unknown owner.
    std::vector<Contact> records(const std::string& owner) const {
        std::lock_guard lock(state_->mutex);
        return state_->byOwner[owner];
    }
    // Marks every record of that owner with this name, not just the first.
    void setFavourite(const std::string& owner, const std::string& name) {
        std::lock_guard lock(state_->mutex);
        for (auto& record : state_->byOwner[owner])
            if (record.name == name) record.favorite = true;
    }

private:
    struct State {
        std::mutex mutex;
        std::map<std::string, std::vector<Contact>> byOwner;
        // Empty until `signIn`, so list and delete act on the "" owner until a user signs in.
        std::string signedIn;
        int nextID = 0;
        bool failUploads = false;
    };
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Each test gets fresh fakes and its own temporary defaults file. The contact cache is a
// singleton, so it is reset around every test.
class ContactsTest : public testing::Test {
protected:
    // Clears the cache left by another test. Access is already authorised, so no prompt is needed.
    // The book holds Ann, with phone and email, and Bob, with phone only, and `contacts` is built
    // for user "alice".
    void SetUp() override {
        ContactCache::sharedInstance().resetForTesting();
        book->setAuthorizationStatus(platform::device::AuthorizationStatus::authorized);
        book->setContacts({bookEntry("b1", "Ann", "+1 555 0100", "ann@example.org"), bookEntry("b2", "Bob", "+1 555 0101")});
        contacts = make("alice");
    }
    // `contacts` is dropped before the cache reset. The temporary directory is removed to delete
    // the defaults file stored under it.
    void TearDown() override {
        contacts.reset();
        ContactCache::sharedInstance().resetForTesting();
        std::filesystem::remove_all(directory);
    }

    // Every call reuses the same book, service and defaults, so a hash stored by one user's
    // synchroniser is visible to the next user's. The user-switch tests rely on this. It also
    // replaces the `synchronizer` member.
    std::shared_ptr<Contacts> make(const std::string& user,
                                   std::vector<KorKit::Capability> capabilities = {KorKit::Capability::user("+w3c-contacts-api")}) {
        synchronizer = ContactSynchronizer::create(std::make_shared<VelmoKit::LocalContact>(book), service, capabilities, user,
                                                   defaults);
        return Contacts::create(service, VelmoKit::UserResolver::create(resolver), synchronizer,
                                std::make_shared<VelmoKit::LocalContact>(book), events, user, defaults);
    }

    // The records the address book gives now, as the synchroniser reads them.
    std::vector<Contact> deviceRecords(const std::string& user = "alice") {
        // Builds the records the way the synchroniser does, including the device id kept in the
        // same defaults. Its hash and the stored hash are therefore comparable.
        std::vector<Contact> records;
        for (const auto& entry : book->contacts(book->identifiers(), platform::device::ContactKeys::all()))
            records.push_back(VelmoKit::LocalContact::with(entry, *book, user, VelmoKit::customDeviceID(defaults)));
        return records;
    }

    // Runs one synchronisation and expects exactly one answer. A value of true means records were
    // sent; false means the address book was unchanged.
    VelmoKit::VelmoTask<bool, VelmoResourceError> synchronize() {
        TaskAnswers<bool> answers;
        contacts->synchronizeMobileContacts(answers.callback());
        auto all = answers.await();
        EXPECT_EQ(all.size(), 1u);
        return all.front();
    }

    // A random UUID in the path keeps parallel or repeated runs from sharing a defaults file.
    std::filesystem::path directory = std::filesystem::temp_directory_path() / ("velmo-contacts-" + platform::uuidString());
    std::shared_ptr<platform::device::UserDefaults> defaults = platform::device::UserDefaults::open(directory / "defaults.json");
    std::shared_ptr<AddressBook> book = AddressBook::create();
    std::shared_ptr<FakeContactService> service = std::make_shared<FakeContactService>();
    std::shared_ptr<FakeContactEvents> events = std::make_shared<FakeContactEvents>();
    std::shared_ptr<FakeResolverService> resolver = std::make_shared<FakeResolverService>();
    std::shared_ptr<ContactSynchronizer> synchronizer;
    std::shared_ptr<Contacts> contacts;
};

// --- Hashes

// The device list hash is persisted: its value for a fixed list may never change.
TEST_F(ContactsTest, DeviceListHashIsBitExactAndIgnoresIdsAndFavourites) {
    // A device record carries its source, owner, name, device id, device-side id, phones and
    // emails, in that order.
    const auto ann = Contact::make("device", "alice", "Ann", "dev", "b1", {Phone{"mobile", "+1 555 0100"}},
                                   {Email{"home", "ann@example.org"}});
    const auto bob = Contact::make("device", "alice", "Bob", "dev", "b2", {Phone{"work", "+1 555 0101"}});
    // An empty list hashes to 0, the same value the tests read for "no hash stored".
    EXPECT_EQ(ContactSynchronizer::hashOf({}), 0);
    // The expected value is fixed: the hash is stored in defaults, so a change in it would make
    // every device upload again after an update.
    EXPECT_EQ(static_cast<std::uint64_t>(ContactSynchronizer::hashOf({ann, bob})), 0x727A7DED4B2A33D7ULL);
    // These fields are set by the server or the user, not by the address book. Both equality and
    // the hash must ignore them, or a server copy would never match its device record.
    auto other = ann;
    other.contactIDFromKor = "s-9";
    other.contactIDFromDevice = "x";
    other.owner = "bob";
    other.favorite = true;
    other.source = "kor";
    EXPECT_EQ(other, ann);
    EXPECT_EQ(ContactSynchronizer::hashOf({other, bob}), ContactSynchronizer::hashOf({ann, bob}));
    // Order counts: swapping the two records gives a different hash.
    EXPECT_NE(ContactSynchronizer::hashOf({bob, ann}), ContactSynchronizer::hashOf({ann, bob}));
}

// --- Synchronisation

TEST_F(ContactsTest, FirstSynchronisationUploadsTheAddressBookThenStoresItsHash) {
    const auto task = synchronize();
    ASSERT_EQ(task.value(), std::optional<bool>(true));
    // The upload carries "device" as its text. The records carry source "device", their
    // address-book id and this installation's device id.
    const auto uploads = service->requests("insert_many");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].text, "device");
    ASSERT_EQ(uploads[0].contacts.size(), 2u);
    EXPECT_EQ(uploads[0].contacts[0].name, "Ann");
    EXPECT_EQ(uploads[0].contacts[0].source, "device");
    EXPECT_EQ(uploads[0].contacts[0].contactIDFromDevice, "b1");
    EXPECT_EQ(uploads[0].contacts[0].deviceID, VelmoKit::customDeviceID(defaults));
    // The stored hash equals the hash of the records just read, so an unchanged book is recognised
    // next time.
    EXPECT_EQ(defaults->integer(VelmoKit::kLocalContactHash), ContactSynchronizer::hashOf(deviceRecords()));

    // Unchanged: the address book is read, nothing is sent.
    service->clear();
    EXPECT_EQ(synchronize().value(), std::optional<bool>(false));
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(ContactsTest, FailedUploadLeavesTheHashSoTheNextSynchronisationTriesAgain) {
    // Every upload fails with status 500, which the test expects to surface as "Server error:
    // 500".
    service->bulkAnswer = [](const std::vector<Contact>&) {
        return Observable<Unit>::error(PipeKit::ApiClientError::badStatus(500));
    };
    const auto failed = synchronize();
    ASSERT_TRUE(failed.error());
    EXPECT_EQ(failed.error()->internalDescription(), "Server error: 500");
    // The hash is never stored after a failed upload, so it still reads 0 and the next run uploads
    // again.
    EXPECT_EQ(defaults->integer(VelmoKit::kLocalContactHash), 0);

    // Clearing the override lets the fake accept uploads again, as the success below shows.
    service->bulkAnswer = nullptr;
    EXPECT_EQ(synchronize().value(), std::optional<bool>(true));
    // Two uploads, because the log was not cleared after the failed one.
    EXPECT_EQ(service->requests("insert_many").size(), 2u);
}

TEST_F(ContactsTest, ChangedAddressBookGivesOneUploadAndOneDeleteAndCarriesTheFavourite) {
    ASSERT_TRUE(synchronize().value());
    const auto before = deviceRecords();
    // On the server: Ann (a favourite) and Bob as the first upload stored them.
    service->listAnswer = [before](const std::vector<std::string>&) {
        return Observable<std::vector<Contact>>::just({serverCopy(before[0], "s-ann", true), serverCopy(before[1], "s-bob")});
    };
    // Ann's number changes, Bob goes, Cid comes.
    book->setContacts({bookEntry("b1", "Ann", "+1 555 0199", "ann@example.org"), bookEntry("b3", "Cid", "+1 555 0102")});
    service->clear();
    EXPECT_EQ(synchronize().value(), std::optional<bool>(true));

    const auto lists = service->requests("list");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].sources, (std::vector<std::string>{"device"}));
    // The list request names this installation's device id, so only this device's records are
    // compared.
    EXPECT_EQ(lists[0].text, VelmoKit::customDeviceID(defaults));
    std::vector<std::string> deleted;
    for (const auto& request : service->requests("delete")) deleted.push_back(request.text);
    // Sorted because the order of the delete requests is not fixed.
    std::sort(deleted.begin(), deleted.end());
    // Ann's old record is deleted as well as Bob's: a changed contact is replaced, not edited in
    // place.
    EXPECT_EQ(deleted, (std::vector<std::string>{"s-ann", "s-bob"}));
    const auto uploads = service->requests("insert_many");
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_EQ(uploads[0].contacts.size(), 2u);
    EXPECT_EQ(uploads[0].contacts[0].name, "Ann");
    // Ann's new record carries the favourite from the server record it replaces. Cid, being new,
    // has none.
    EXPECT_TRUE(uploads[0].contacts[0].favorite);
    EXPECT_EQ(uploads[0].contacts[1].name, "Cid");
    EXPECT_FALSE(uploads[0].contacts[1].favorite);
    EXPECT_EQ(defaults->integer(VelmoKit::kLocalContactHash), ContactSynchronizer::hashOf(deviceRecords()));
}

// A read that failed is no empty address book: nothing is deleted, nothing stored.
TEST_F(ContactsTest, FailedAddressBookReadFailsTheSynchronisation) {
    ASSERT_TRUE(synchronize().value());
    // The book changes so the hash would differ, then querying it fails. A read error must not be
    // taken as an empty book, which would delete everything.
    book->setContacts({bookEntry("b9", "Zed", "1")});
    book->setReadFailures(false, /*queryFails=*/true);
    service->clear();
    const auto task = synchronize();
    ASSERT_TRUE(task.error());
    // The failed read surfaces as `internalError`, and no request reaches the service.
    EXPECT_EQ(task.error()->kind(), VelmoResourceError::Case::internalError);
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(ContactsTest, RefusedAccessFailsWithAPermissionErrorInsteadOfNeverAnswering) {
    // Access is undecided and the user refuses without an error object. The read must still end,
    // with a `PermissionError`, instead of waiting forever.
    book->setAuthorizationStatus(platform::device::AuthorizationStatus::notDetermined);
    book->setUserAnswer(false, /*refusalCarriesError=*/false);
    testsupport::Recorder<std::vector<Contact>> read(VelmoKit::LocalContact(book).contacts("alice", "dev"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return read.error() != nullptr; }));
    EXPECT_NE(platform::errorAs<VelmoKit::PermissionError>(read.error()), nullptr);

    // The same refusal fails the whole synchronisation before any request is sent.
    const auto task = synchronize();
    ASSERT_TRUE(task.error());
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(ContactsTest, SecondCallJoinsTheSynchronisationInFlight) {
    // The upload is asked for before it is subscribed: the answer must wait for a late subscriber.
    platform::rx::BehaviorRelay<bool> uploaded(false);
    // The upload answer completes only once the relay holds true. A `BehaviorRelay` replays its
    // latest value, so a subscriber that comes after `accept` still completes.
    service->bulkAnswer = [uploaded](const std::vector<Contact>&) {
        return uploaded.asObservable().filter([](bool done) { return done; }).take(1).map([](bool) { return Unit{}; });
    };
    TaskAnswers<bool> first;
    TaskAnswers<bool> second;
    contacts->synchronizeMobileContacts(first.callback());
    // The first synchronisation is known to be under way, held at its upload, before the second
    // call is made.
    ASSERT_TRUE(testsupport::waitUntil([&] { return service->requests("insert_many").size() == 1; }));
    contacts->synchronizeMobileContacts(second.callback());
    uploaded.accept(true);
    const auto firstAnswers = first.await();
    const auto secondAnswers = second.await();
    ASSERT_EQ(firstAnswers.size(), 1u);
    ASSERT_EQ(secondAnswers.size(), 1u);
    EXPECT_EQ(firstAnswers.front().value(), std::optional<bool>(true));
    EXPECT_EQ(secondAnswers.front().value(), std::optional<bool>(true));
    // A single upload: the second caller shares the first run's result instead of starting
    // another.
    EXPECT_EQ(service->requests("insert_many").size(), 1u);
    // Each completion fires exactly once, even after both have answered.
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(second.count(), 1u);
}

TEST_F(ContactsTest, WithoutTheCapabilityNothingIsReadOrSent) {
    // Neither capability is the exact user capability used by default, so synchronisation must
    // fail before prompting for access or sending anything.
    contacts = make("alice", {KorKit::Capability::user("+W3C-contacts-api"), KorKit::Capability::domain("contact")});
    book->setAuthorizationStatus(platform::device::AuthorizationStatus::notDetermined);
    const auto task = synchronize();
    ASSERT_TRUE(task.error());
    // The error names the action "synchronizeMobileContacts".
    EXPECT_EQ(task.error()->action(), "synchronizeMobileContacts");
    EXPECT_EQ(book->accessPrompts(), 0);
    EXPECT_TRUE(service->requests().empty());
}

// The stored hash belongs to the user it was stored for.
TEST_F(ContactsTest, AnotherUserOnThisDeviceStartsWithAFirstUpload) {
    ASSERT_TRUE(synchronize().value());
    // Bob's `Contacts` reads the same defaults. A hash stored for Alice must not make Bob's first
    // run look unchanged.
    contacts = make("bob");
    service->clear();
    EXPECT_EQ(synchronize().value(), std::optional<bool>(true));
    const auto uploads = service->requests("insert_many");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].contacts[0].owner, "bob");
}

// How often the server holds a record equal to each device record, for `owner`.
std::vector<std::size_t> copiesOnServer(const DeviceRecordsServer& server, const std::string& owner,
                                        const std::vector<Contact>& device) {
    // `Contact` equality ignores the server id and the favourite mark, so each count is the number
    // of server copies of that device record. A count of 1 means exactly one copy.
    const auto held = server.records(owner);
    std::vector<std::size_t> counts;
    for (const auto& record : device)
        counts.push_back(static_cast<std::size_t>(std::count(held.begin(), held.end(), record)));
    return counts;
}

struct SwitchCase {
    std::string name;
    // When set, the server already holds bob's records, and the stored hash matches them but has
    // no owner key.
    bool hashOfAnOlderVersion;  // a per-device hash without owner, stored for bob, whose records the server holds
    std::vector<std::string> users;  // who signs in on this device and synchronises, in turn
};
// gtest prints a parameter through this overload, so failure lines show the case name.
[[maybe_unused]] void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class ContactsUserSwitch : public ContactsTest, public testing::WithParamInterface<SwitchCase> {};

// Whoever signed in before, and whatever an older version stored, each user's server copy holds
// every device contact exactly once.
TEST_P(ContactsUserSwitch, NoDeviceContactIsStoredTwiceOrLeftOut) {
    // Each user signs in on the fake server before synchronising, so list and delete act on that
    // user's records.
    const auto param = GetParam();
    DeviceRecordsServer server;
    server.install(*service);
    if (param.hashOfAnOlderVersion) {
        // Seeds the server with bob's records, stores their hash and removes the owner key, giving
        // a hash that belongs to no user.
        server.seed("bob", deviceRecords("bob"));
        defaults->setInteger(VelmoKit::kLocalContactHash, ContactSynchronizer::hashOf(deviceRecords("bob")));
        defaults->removeObject(VelmoKit::kLocalContactHashOwner);
    }
    for (const auto& user : param.users) {
        server.signIn(user);
        contacts = make(user);
        const auto task = synchronize();
        // Asserts only that the task holds a value, so both true (sent) and false (unchanged)
        // pass. The copy count below checks the result.
        ASSERT_TRUE(task.value()) << user;
        EXPECT_EQ(copiesOnServer(server, user, deviceRecords(user)), std::vector<std::size_t>(2, 1)) << user;
    }
}

// The third argument names each instantiation after its case, for example
// `Devices/ContactsUserSwitch.NoDeviceContactIsStoredTwiceOrLeftOut/usersTakeTurns`.
INSTANTIATE_TEST_SUITE_P(
    Devices, ContactsUserSwitch,
    testing::Values(SwitchCase{"usersTakeTurns", false, {"bob", "carol", "bob"}},
                    SwitchCase{"hashOfAnOlderVersion", true, {"bob"}},
                    SwitchCase{"hashOfAnOlderVersionThenAnotherUser", true, {"carol", "bob"}}),
    [](const auto& info) { return info.param.name; });

// A changed contact whose new record the server refused: its old record, favourite mark and all,
// stays until the new one is stored, so the retry carries the mark.
TEST_F(ContactsTest, AFailedUploadKeepsTheReplacedRecordSoTheRetryCarriesItsFavourite) {
    DeviceRecordsServer server;
    server.install(*service);
    server.signIn("alice");
    ASSERT_TRUE(synchronize().value());
    // The mark is set on the server after the first upload, as a user would set it, so only the
    // server holds it.
    server.setFavourite("alice", "Ann");
    // Ann's number changes, so her server record must be replaced.
    book->setContacts({bookEntry("b1", "Ann", "+1 555 0199", "ann@example.org"), bookEntry("b2", "Bob", "+1 555 0101")});

    server.failUploads(true);
    service->clear();
    ASSERT_TRUE(synchronize().error());
    // With the upload refused, no delete is sent. The old Ann record keeps its favourite mark for
    // the retry to copy.
    EXPECT_TRUE(service->requests("delete").empty());
    const auto kept = server.records("alice");
    ASSERT_EQ(kept.size(), 2u);
    // The first record is Ann, because the first upload stored the book's entries in order.
    EXPECT_TRUE(kept[0].favorite);

    server.failUploads(false);
    ASSERT_EQ(synchronize().value(), std::optional<bool>(true));
    const auto now = server.records("alice");
    // After the retry each device record is held exactly once: no duplicate Ann and no leftover
    // old record.
    EXPECT_EQ(copiesOnServer(server, "alice", deviceRecords()), std::vector<std::size_t>(2, 1));
    ASSERT_EQ(now.size(), 2u);
    const auto ann = std::find_if(now.begin(), now.end(), [](const Contact& record) { return record.name == "Ann"; });
    ASSERT_NE(ann, now.end());
    // Ann now carries the new number and still carries the favourite mark.
    EXPECT_EQ(ann->phones, deviceRecords()[0].phones);
    EXPECT_TRUE(ann->favorite);
}

// A caller that joins while the synchronisation answers, between finding it and listening to it,
// still hears its answer.
TEST_F(ContactsTest, ACallerJoiningAsTheSynchronisationAnswersGetsTheSharedAnswer) {
    ASSERT_TRUE(synchronize().value());
    service->clear();
    // The book changes so the next synchronisation has work to do.
    book->setContacts({bookEntry("b3", "Cid", "+1 555 0102")});
    // The server list is held: the synchronisation waits on it.
    platform::rx::BehaviorRelay<bool> listed(false);
    service->listAnswer = [listed](const std::vector<std::string>&) {
        return listed.asObservable().filter([](bool done) { return done; }).take(1).map([](bool) {
            return std::vector<Contact>{};
        });
    };
    TaskAnswers<bool> first;
    TaskAnswers<bool> second;
    contacts->synchronizeMobileContacts(first.callback());
    ASSERT_TRUE(testsupport::waitUntil([&] { return service->requests("list").size() == 1; }));
    // The second caller has found the synchronisation under way; it answers right then.
    contacts->setJoinedForTesting([listed] { listed.accept(true); });
    contacts->synchronizeMobileContacts(second.callback());
    // Cleared so later calls run without the hook.
    contacts->setJoinedForTesting(nullptr);

    EXPECT_EQ(first.first().value(), std::optional<bool>(true));
    EXPECT_EQ(second.first().value(), std::optional<bool>(true));
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(second.count(), 1u);
    // One list request: the second caller joined the first run instead of starting its own.
    EXPECT_EQ(service->requests("list").size(), 1u);
}

// --- Merged list

TEST_F(ContactsTest, ListFetchesBothPartsOnceThenAnswersFromTheCache) {
    // The device part answers one record and the other part answers two. The merged list must hold
    // all three.
    service->listAnswer = [](const std::vector<std::string>& sources) {
        if (sources == std::vector<std::string>{"device"})
            return Observable<std::vector<Contact>>::just({Contact::make("device", "alice", "Dev", "d", "b1", {}, {}, false, "s1")});
        return Observable<std::vector<Contact>>::just({Contact::make("kor", "alice", "K1", "", "", {}, {}, false, "s2"),
                                                       Contact::make("domain", "alice", "K2", "", "", {}, {}, false, "s3")});
    };
    TaskAnswers<std::vector<VelmoContactPtr>> first;
    contacts->contacts(std::nullopt, first.callback());
    ASSERT_EQ(first.first().value()->size(), 3u);
    const auto lists = service->requests("list");
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].sources, (std::vector<std::string>{"device"}));
    // The second request asks for the "kor", "domain" and "static" sources with empty text, after
    // the device part is asked for.
    EXPECT_EQ(lists[1].sources, (std::vector<std::string>{"kor", "domain", "static"}));
    EXPECT_EQ(lists[1].text, "");

    service->clear();
    TaskAnswers<std::vector<VelmoContactPtr>> second;
    contacts->contacts(std::nullopt, second.callback());
    EXPECT_EQ(second.first().value()->size(), 3u);
    // The repeat call is served from the cache: not a single request reaches the service.
    EXPECT_TRUE(service->requests().empty());
}

// Events pushed while the session slept are lost: after a resume a device contact deleted on
// the server meanwhile is gone from the next list, which reads both parts again.
TEST_F(ContactsTest, AfterAResumeTheListReadsTheDevicePartAgain) {
    auto onServer = std::make_shared<std::vector<Contact>>(
        std::vector<Contact>{Contact::make("device", "alice", "D1", "d", "b1", {}, {}, false, "s1"),
                             Contact::make("device", "alice", "D2", "d", "b2", {}, {}, false, "s2")});
    service->listAnswer = [onServer](const std::vector<std::string>& sources) {
        if (sources == std::vector<std::string>{"device"}) return Observable<std::vector<Contact>>::just(*onServer);
        return Observable<std::vector<Contact>>::just({Contact::make("kor", "alice", "K1", "", "", {}, {}, false, "s3")});
    };
    TaskAnswers<std::vector<VelmoContactPtr>> before;
    contacts->contacts(std::nullopt, before.callback());
    ASSERT_EQ(before.first().value()->size(), 3u);

    // D2 disappears from the server with no delete event, as happens while the session is
    // suspended.
    onServer->pop_back();  // deleted while suspended: no event reaches the kit
    // Mimics a suspend and then a resume. After this the cache must not answer the list from its
    // stale device part.
    ContactCache::sharedInstance().removeRemoteContacts();  // suspend
    ContactCache::sharedInstance().removeStaleAfterResume();
    service->clear();
    TaskAnswers<std::vector<VelmoContactPtr>> after;
    contacts->contacts(std::nullopt, after.callback());
    const auto list = after.first().value();
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& contact : *list) names.push_back(contact->name());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"D1", "K1"}));
    // Both parts are read again, and the list holds D1 and K1 without D2.
    EXPECT_EQ(service->requests("list").size(), 2u);
}

struct FetchCase {
    std::string name;
    // `paged` asks for one page only. `deviceFails` makes the device part time out.
    // `remoteStillNeeded` is the expected cache flag afterwards.
    bool paged;
    bool deviceFails;
    bool remoteStillNeeded;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

class ContactsListCompleteness : public ContactsTest, public testing::WithParamInterface<FetchCase> {};

// The remote flag is cleared only by a whole, successful, saved fetch.
TEST_P(ContactsListCompleteness, RemoteContactsFlag) {
    const auto param = GetParam();
    service->listAnswer = [param](const std::vector<std::string>& sources) {
        if (sources == std::vector<std::string>{"device"} && param.deviceFails)
            return Observable<std::vector<Contact>>::error(PipeKit::ApiClientError::timeout());
        return Observable<std::vector<Contact>>::just({});
    };
    TaskAnswers<std::vector<VelmoContactPtr>> answers;
    // A page request can fetch only part of the list, so it must not mark the remote contacts as
    // loaded.
    contacts->contacts(param.paged ? std::optional<KorKit::Pagination>(KorKit::Pagination(10, 20)) : std::nullopt,
                       answers.callback());
    // Only the failing device part turns the answer into an error. An empty but successful answer
    // is a value.
    EXPECT_EQ(answers.first().error().has_value(), param.deviceFails);
    EXPECT_EQ(ContactCache::sharedInstance().needsRemoteContacts(), param.remoteStillNeeded);
    // Every list request carries the caller's paging choice.
    for (const auto& request : service->requests("list")) EXPECT_EQ(request.paged, param.paged);
}

INSTANTIATE_TEST_SUITE_P(Fetches, ContactsListCompleteness,
                         testing::Values(FetchCase{"whole", false, false, false}, FetchCase{"paged", true, false, true},
                                         FetchCase{"devicePartFailed", false, true, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ContactsTest, DeleteAllRemovesOnlyDeviceContactsAndResetsTheHash) {
    ASSERT_TRUE(synchronize().value());
    auto& cache = ContactCache::sharedInstance();
    // The cache holds one device contact and one "kor" contact. Only the device one may go.
    cache.save(std::vector<Contact>{Contact::make("device", "alice", "D", "d", "b1", {}, {}, false, "s1"),
                                    Contact::make("kor", "alice", "K", "", "", {}, {}, false, "s2")});
    // A presence for the kept contact, which `deleteAll` must leave in place.
    KorKit::Presence presence;
    presence.address = "kor-user:s2";
    cache.save(presence);
    Answers<Unit> done;
    // The recorder subscribes to the reactive `deleteAll` and keeps its completion or error for
    // the checks below.
    testsupport::Recorder<Unit> deletion(contacts->reactive().deleteAll());
    ASSERT_TRUE(testsupport::waitUntil([&] { return deletion.completed(); }));
    ASSERT_EQ(service->requests("deleteAll").size(), 1u);
    // The delete-all request names this installation's device id.
    EXPECT_EQ(service->requests("deleteAll")[0].text, VelmoKit::customDeviceID(defaults));
    ASSERT_EQ(cache.contacts().size(), 1u);
    EXPECT_EQ(cache.contacts()[0].name, "K");
    EXPECT_TRUE(cache.presence("kor-user:s2"));
    // The hash is reset to 0, as before any synchronisation, so the next run uploads the book
    // again.
    EXPECT_EQ(defaults->integer(VelmoKit::kLocalContactHash), 0);
}

TEST_F(ContactsTest, FailedDeleteAllChangesNothing) {
    ASSERT_TRUE(synchronize().value());
    const auto hash = defaults->integer(VelmoKit::kLocalContactHash);
    ContactCache::sharedInstance().save(Contact::make("device", "alice", "D", "d", "b1", {}, {}, false, "s1"));
    // Status 403 becomes the `forbidden` error kind.
    service->deleteAllAnswer = [] { return Observable<Unit>::error(PipeKit::ApiClientError::badStatus(403)); };
    testsupport::Recorder<Unit> deletion(contacts->reactive().deleteAll());
    ASSERT_TRUE(testsupport::waitUntil([&] { return deletion.error() != nullptr; }));
    EXPECT_EQ(errorOf(deletion.error()).kind(), VelmoResourceError::Case::forbidden);
    // After a failed delete-all the cached device contact and the stored hash stay as they were.
    EXPECT_EQ(ContactCache::sharedInstance().contacts().size(), 1u);
    EXPECT_EQ(defaults->integer(VelmoKit::kLocalContactHash), hash);
}

// --- Writes

struct RefusalCase {
    std::string name;
    std::string source;
    std::string id;
    // The error kind both `update` and `deleteContact` are expected to return for this contact.
    VelmoResourceError::Case error;
};
[[maybe_unused]] void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ContactsRefusal : public ContactsTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(ContactsRefusal, UpdateAndDeleteFailLocallyAndSendNothing) {
    const auto param = GetParam();
    // A contact with the case's source and server id. Only "kor" contacts with a server id can be
    // changed.
    const auto contact = VelmoContact::create(Contact::make(param.source, "alice", "Ann", "", "", {}, {}, false, param.id));
    TaskAnswers<VelmoContactPtr> updated;
    contacts->update(contact, updated.callback());
    const auto update = updated.await();
    ASSERT_EQ(update.size(), 1u);
    ASSERT_TRUE(update[0].error());
    EXPECT_EQ(update[0].error()->kind(), param.error);
    testsupport::Recorder<Unit> deletion(contacts->reactive().deleteContact(contact));
    // Checked right after subscribing, with no wait, so the refusal must arrive before any request
    // could be made.
    ASSERT_TRUE(deletion.error());
    EXPECT_EQ(errorOf(deletion.error()).kind(), param.error);
    // Only refused sources carry an action text that names the source and the operation.
    if (param.error == VelmoResourceError::Case::notAllowed) {
        EXPECT_EQ(update[0].error()->action(), "Contact with source: " + param.source + " cannot be updated");
        EXPECT_EQ(errorOf(deletion.error()).action(), "Contact with source: " + param.source + " cannot be deleted");
    }
    // Nothing is sent to the service for any refused write.
    EXPECT_TRUE(service->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Contacts, ContactsRefusal,
    testing::Values(RefusalCase{"device", "device", "s1", VelmoResourceError::Case::notAllowed},
                    RefusalCase{"domain", "domain", "s1", VelmoResourceError::Case::notAllowed},
                    RefusalCase{"static", "static", "s1", VelmoResourceError::Case::notAllowed},
                    RefusalCase{"unsaved", "kor", "", VelmoResourceError::Case::resourceNotFound}),
    [](const auto& info) { return info.param.name; });

TEST_F(ContactsTest, WritesSendTheContactsOwnSourceFavouriteAndEmails) {
    // A new contact with name, favourite flag, emails and phones. It has no server id yet.
    const auto created = VelmoContact::create("Ann", true, {Email{"home", "ann@example.org"}}, {Phone{"mobile", "+100"}});
    TaskAnswers<VelmoContactPtr> added;
    contacts->add(created, added.callback());
    ASSERT_TRUE(added.first().value());
    const auto stored = VelmoContact::create(Contact::make("kor", "alice", "Bob", "", "", {}, {Email{"w", "bob@x"}}, true, "s-bob"));
    TaskAnswers<VelmoContactPtr> updated;
    contacts->update(stored, updated.callback());
    ASSERT_TRUE(updated.first().value());
    TaskAnswers<Unit> bulk;
    // Bulk add with the text "device". The check below shows each contact keeps its own source
    // "kor".
    contacts->add({created}, "device", bulk.callback());
    ASSERT_TRUE(bulk.first().value());

    const auto add = service->requests("add").at(0).contacts.at(0);
    EXPECT_EQ(add.source, "kor");
    EXPECT_EQ(add.owner, "alice");
    EXPECT_TRUE(add.favorite);
    EXPECT_EQ(add.emails, (std::vector<Email>{{"home", "ann@example.org"}}));
    // A new contact is sent without a server id.
    EXPECT_EQ(add.contactIDFromKor, "");
    const auto update = service->requests("update").at(0).contacts.at(0);
    // The update is addressed by the contact's server id and carries its favourite mark and emails
    // unchanged.
    EXPECT_EQ(update.contactIDFromKor, "s-bob");
    EXPECT_TRUE(update.favorite);
    EXPECT_EQ(update.emails, (std::vector<Email>{{"w", "bob@x"}}));
    const auto insert = service->requests("insert_many").at(0);
    EXPECT_EQ(insert.text, "device");
    EXPECT_EQ(insert.contacts.at(0).source, "kor");
}

TEST_F(ContactsTest, FailedAddNamesTheContact) {
    // Every write fails with status 404, so the add is reported as `resourceNotFound`.
    service->writeAnswer = [](const Contact&) { return Observable<Contact>::error(PipeKit::ApiClientError::badStatus(404)); };
    TaskAnswers<VelmoContactPtr> added;
    contacts->add(VelmoContact::create("Ann", false, {}, {}), added.callback());
    const auto task = added.first();
    ASSERT_TRUE(task.error());
    EXPECT_EQ(task.error()->kind(), VelmoResourceError::Case::resourceNotFound);
    // The error's resource is the contact's name, because an unsaved contact has no id yet.
    EXPECT_EQ(task.error()->resource(), "Ann");
}

// --- Lookups

TEST_F(ContactsTest, IsKorUserReportsALookupFailureAsAnError) {
    // "+200" resolves to a known user and "+300" fails with a timeout. Any other number is
    // unknown.
    resolver->known = "+200";
    resolver->failing = "+300";
    resolver->failure = std::make_exception_ptr(PipeKit::ApiClientError::timeout());
    const auto ask = [&](std::vector<Phone> phones) {
        TaskAnswers<bool> answers;
        contacts->isKorUser(VelmoContact::create("X", false, {}, std::move(phones)), answers.callback());
        auto all = answers.await();
        EXPECT_EQ(all.size(), 1u);
        return all.front();
    };
    // No phones and an unknown phone both answer false, not an error.
    EXPECT_EQ(ask({}).value(), std::optional<bool>(false));
    EXPECT_EQ(ask({{"m", "+100"}}).value(), std::optional<bool>(false));
    // A known number answers true even though another number's lookup failed.
    EXPECT_EQ(ask({{"m", "+300"}, {"m", "+200"}}).value(), std::optional<bool>(true));
    // With no known number, a failed lookup turns the answer into an `internalError`, so it is not
    // mistaken for "not a user".
    const auto failed = ask({{"m", "+100"}, {"m", "+300"}});
    ASSERT_TRUE(failed.error());
    EXPECT_EQ(failed.error()->kind(), VelmoResourceError::Case::internalError);
}

TEST_F(ContactsTest, ThumbnailAnswersExactlyOnceAndIsCached) {
    auto entry = bookEntry("b1", "Ann", "1");
    // Only Ann's entry has thumbnail data. Bob's has none.
    entry.thumbnailImageData = platform::Data{7, 7};
    book->setContacts({entry, bookEntry("b2", "Bob", "2")});
    const auto ann = VelmoContact::create(Contact::make("device", "a", "Ann", "d", "b1", {}, {}, false, "s1"));
    const auto bob = VelmoContact::create(Contact::make("device", "a", "Bob", "d", "b2", {}, {}, false, "s2"));
    Answers<std::optional<platform::Data>> first;
    contacts->thumbnailFor(ann, first.callback());
    EXPECT_EQ(first.first(), (platform::Data{7, 7}));
    // The thumbnail is cached under the address-book id "b1".
    EXPECT_EQ(ContactCache::sharedInstance().thumbnail("b1"), (platform::Data{7, 7}));
    // The book is emptied, so the next answer for Ann can only come from the cache.
    book->setContacts({});
    Answers<std::optional<platform::Data>> cached;
    contacts->thumbnailFor(ann, cached.callback());
    EXPECT_EQ(cached.first(), (platform::Data{7, 7}));

    Answers<std::optional<platform::Data>> none;
    contacts->thumbnailFor(bob, none.callback());
    // Bob has no thumbnail, which answers `nullopt`.
    EXPECT_EQ(none.first(), std::nullopt);

    // The query now fails. The answer is still `nullopt`, not an error.
    book->setReadFailures(false, true);
    Answers<std::optional<platform::Data>> failed;
    contacts->thumbnailFor(bob, failed.callback());
    EXPECT_EQ(failed.first(), std::nullopt);
    // Four calls and four answers in total: each call is answered exactly once.
    EXPECT_EQ(first.count() + cached.count() + none.count() + failed.count(), 4u);
}

// --- Events

class RecordingDelegate : public VelmoKit::ContactDelegate {
public:
    void newContact(const std::shared_ptr<Contacts>&, const VelmoContactPtr& contact) override {
        // Records whether the cache already held the new contact when the delegate was told. The
        // cache holds no other contact at that point.
        inCacheWhenCalled = ContactCache::sharedInstance().contacts().size() == 1;
        created.push_back(contact->name());
    }
    void contactUpdated(const std::shared_ptr<Contacts>&, const VelmoContactPtr& contact) override {
        updated.push_back(contact->name());
    }
    void contactDeleted(const std::shared_ptr<Contacts>&, const std::string& id) override { deleted.push_back(id); }

    bool inCacheWhenCalled = false;
    std::vector<std::string> created, updated, deleted;
};

TEST_F(ContactsTest, EventsKeepTheCacheInStepBeforeTheDelegateHears) {
    // Sent before any delegate is set: the cache must still take the event.
    events->created.onNext(Contact::make("kor", "alice", "Early", "", "", {}, {}, false, "s0"));  // no delegate yet
    EXPECT_EQ(ContactCache::sharedInstance().contacts().size(), 1u);
    events->deleted.onNext("s0");
    EXPECT_TRUE(ContactCache::sharedInstance().contacts().empty());

    const auto delegate = std::make_shared<RecordingDelegate>();
    contacts->setDelegate(delegate);
    events->created.onNext(Contact::make("kor", "alice", "Ann", "", "", {}, {}, false, "s1"));
    events->updated.onNext(Contact::make("kor", "alice", "Ann B", "", "", {}, {}, false, "s1"));
    events->deleted.onNext("s1");
    // The cache is updated before the delegate hears, so a delegate reading the cache sees the new
    // contact.
    EXPECT_TRUE(delegate->inCacheWhenCalled);
    EXPECT_EQ(delegate->created, (std::vector<std::string>{"Ann"}));
    EXPECT_EQ(delegate->updated, (std::vector<std::string>{"Ann B"}));
    EXPECT_EQ(delegate->deleted, (std::vector<std::string>{"s1"}));
    // The deletion event removed the contact from the cache as well.
    EXPECT_TRUE(ContactCache::sharedInstance().contacts().empty());
}

// --- Logs

TEST_F(ContactsTest, LogLinesCarryNoNamesNumbersOrAddresses) {
    velmotest::LogCapture log;
    ASSERT_TRUE(synchronize().value());
    const auto before = deviceRecords();
    service->listAnswer = [before](const std::vector<std::string>&) {
        // The server holds both first-upload records, so the next synchronisation deletes both.
        return Observable<std::vector<Contact>>::just({serverCopy(before[0], "s-ann"), serverCopy(before[1], "s-bob")});
    };
    // Every delete fails with 404. The synchronisation below still succeeds.
    service->deleteAnswer = [](const Contact&) { return Observable<Unit>::error(PipeKit::ApiClientError::badStatus(404)); };
    // Only Cid remains in the book, with a phone and an email that must not appear in any log
    // line.
    book->setContacts({bookEntry("b3", "Cid", "+1 555 0102", "cid@example.org")});
    ASSERT_TRUE(synchronize().value());
    // A deletion that fails with 404 writes a log record for the function "delete()".
    contacts->deleteContact(VelmoContact::create(Contact::make("kor", "alice", "Ann", "", "", {}, {}, false, "s-ann")));
    // The logger writes a function's base name.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const auto records = log.records();
        return std::any_of(records.begin(), records.end(),
                           [](const platform::log::Record& r) { return r.function == "delete()"; });
    }));
    for (const auto& record : log.records())
        if (record.function == "delete()") {
            // The failed deletion's record names the error kind and the server id, never the
            // contact's name.
            EXPECT_EQ(record.message, "resourceNotFound for contact \"s-ann\"");
        }
    bool sawDeleteList = false;
    for (const auto& line : log.lines()) {
        // No log line may hold a contact's name, a phone-number fragment or an email domain.
        for (const auto* secret : {"Ann", "Bob", "Cid", "555", "example.org"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        // The deletion list appears in the log by server ids only.
        if (line.find("Contacts to delete: [s-ann, s-bob]") != std::string::npos) sawDeleteList = true;
    }
    EXPECT_TRUE(sawDeleteList);
}

}  // namespace contacts_test
