// Contacts and presences end to end, through the public API only, against the Node application
// server (over TLS from the test authority), with an address book the test fills.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "KorKit/Client/States.hpp"
#include "VelmoKit/Client/VelmoClient.hpp"
#include "VelmoKit/Contact/ContactCache.hpp"
#include "VelmoTestSupport.hpp"
#include "platform/core/Random.hpp"
#include "platform/device/AddressBook.hpp"
#include "tests/support/NodeServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/Wait.hpp"

namespace contacts_server_test {

using Json = nlohmann::json;
using platform::Unit;
using platform::device::AddressBook;
using platform::device::AddressBookContact;
using testsupport::Inbox;
using testsupport::NodeServer;
using VelmoKit::Contacts;
using VelmoKit::VelmoClient;
using VelmoKit::VelmoContactPtr;
using VelmoKit::VelmoResourceError;

// Resource calls complete with a task that holds either a value or a VelmoResourceError; sign-in
// and logout complete with a Unit or a VelmoClientError.
template <class T>
using Task = VelmoKit::VelmoTask<T, VelmoResourceError>;
using AuthTask = VelmoKit::VelmoTask<Unit, VelmoKit::VelmoClientError>;

// Builds an entry with one "mobile" number. The given names and "555 01" are among the strings
// TearDown requires never to appear in the captured log.
AddressBookContact entry(std::string id, std::string name, std::string phone) {
    AddressBookContact contact;
    contact.identifier = std::move(id);
    contact.givenName = std::move(name);
    contact.phoneNumbers = {{std::string("mobile"), std::move(phone)}};
    return contact;
}

std::vector<std::string> namesOf(const std::vector<VelmoContactPtr>& contacts) {
    std::vector<std::string> names;
    for (const auto& contact : contacts) names.push_back(contact->name());
    std::sort(names.begin(), names.end());
    return names;
}

// Each test runs against a freshly started application server and signalling server and a freshly
// configured client, with both singletons reset around it.
class ContactsServerTest : public testing::Test {
protected:
    void SetUp() override {
        KorKit::States::sharedInstance().resetForTesting();
        VelmoKit::ContactCache::sharedInstance().resetForTesting();
        previousDefaults_ = platform::device::UserDefaults::standardPath();
        // Points user defaults at a file inside the per-test temporary directory, so settings
        // written during the test land there and are deleted with it.
        platform::device::UserDefaults::setStandardPath(directory_ / "defaults.json");
        book_->setAuthorizationStatus(platform::device::AuthorizationStatus::authorized);
        book_->setContacts({entry("b1", "Ann", "+1 555 0100"), entry("b2", "Bob", "+1 555 0101")});

        // The test authority is trusted before the TLS application server starts and before the
        // client connects to its https URL.
        testsupport::trustTestCertificateAuthority();
        const auto& certificates = testsupport::testCertificates();
        application_ = NodeServer::start("application.js", {testsupport::tlsCertArgument(certificates.serverCertificate),
                                                            testsupport::tlsKeyArgument(certificates.serverKey)});
        signalling_ = NodeServer::start("signalling.js", {"--ping-interval=0"});
        // bob and carol get the same domains and user settings and the same signalling URL.
        for (const auto& name : {std::string("bob"), std::string("carol")}) {
            application_->send(velmotest::addUserCommand(name, signalling_->url("ws", "/zim"),
                                                                 Json({{"domain", {"chat", "contact", "presence"}}, {"user", {"+w3c-contacts-api"}}})));
        }
        application_->command({{"cmd", "addToken"}, {"token", "unused"}, {"provider", "none"}, {"username", "bob"}, {"domain", "example.org"}});
        VelmoClient::Options options;
        options.korUrl = application_->url("https");
        options.fileSharingUrl = application_->url("https");
        VelmoClient::configure(options);
        client_ = VelmoClient::client();
    }

    // Undoes SetUp in roughly reverse order, then requires that no captured log line contains a
    // name or number from the test's address book.
    void TearDown() override {
        client_.reset();
        VelmoClient::configure({});
        book_->setContacts({});
        book_->setAuthorizationStatus(platform::device::AuthorizationStatus::notDetermined);
        platform::device::UserDefaults::setStandardPath(previousDefaults_);
        std::filesystem::remove_all(directory_);
        VelmoKit::ContactCache::sharedInstance().resetForTesting();
        KorKit::States::sharedInstance().resetForTesting();
        for (const auto& line : log_.lines())
            for (const auto* personal : {"Ann", "Cid", "555 01", "Zed"}) EXPECT_EQ(line.find(personal), std::string::npos) << line;
    }

    // Turns a callback API into a blocking call. The callback pushes into a shared inbox, which
    // stays alive even if the answer arrives after the 30-second wait has ended. On timeout it
    // records a failure and returns an internalError task, so callers can still inspect a result.
    template <class T, class Call>
    Task<T> await(Call call) {
        auto inbox = std::make_shared<Inbox<Task<T>>>();
        call([inbox](Task<T> task) { inbox->push(std::move(task)); });
        auto task = inbox->waitForNext(std::chrono::seconds(30));
        EXPECT_TRUE(task.has_value());
        return task.value_or(Task<T>::error(VelmoResourceError::internalError("no answer")));
    }

    // Signs in with basic credentials built from the name. A failed ASSERT here returns only from
    // this helper, so the calling test keeps running.
    void signIn(const std::string& name) {
        auto inbox = std::make_shared<Inbox<AuthTask>>();
        client_->auth()->connect(KorKit::Authentication::basic(name + "@example.org", name + "-password"),
                                 [inbox](const AuthTask& task) { inbox->push(task); });
        const auto task = inbox->waitForNext(std::chrono::seconds(30));
        ASSERT_TRUE(task && task->kind() == AuthTask::Case::success);
    }
    // Checks only that an answer arrived, not that the logout succeeded.
    void logout() {
        auto inbox = std::make_shared<Inbox<AuthTask>>();
        client_->auth()->logout([inbox](const AuthTask& task) { inbox->push(task); });
        ASSERT_TRUE(inbox->waitForNext(std::chrono::seconds(30)));
    }

    std::shared_ptr<Contacts> contacts() {
        const auto service = client_->contacts();
        EXPECT_EQ(service.kind(), VelmoKit::VelmoService<Contacts>::Case::success);
        return service.value();
    }
    // Tests read true as "changes were sent" and false as "nothing to send".
    Task<bool> synchronize() {
        const auto service = contacts();
        return await<bool>([&](auto done) { service->synchronizeMobileContacts(done); });
    }
    // Lists contacts from every source. On failure it reports the error and returns an empty list,
    // so the waitUntil loops keep polling instead of stopping.
    std::vector<std::string> list() {
        const auto service = contacts();
        const auto task = await<std::vector<VelmoContactPtr>>([&](auto done) { service->contacts(std::nullopt, done); });
        EXPECT_TRUE(task.value()) << (task.error() ? task.error()->description() : "");
        return task.value() ? namesOf(*task.value()) : std::vector<std::string>{};
    }
    // Requests of `method` on `path` the server has seen so far.
    std::size_t requests(const std::string& method, const std::string& pathPrefix) const {
        const auto lines = application_->lines();
        return std::count_if(lines.begin(), lines.end(), [&](const Json& line) {
            return line.value("event", "") == "request" && line.value("method", "") == method &&
                   line.value("path", "").rfind(pathPrefix, 0) == 0;
        });
    }

    velmotest::LogCapture log_;
    // The uuid suffix keeps each run's defaults file apart from any other run's.
    std::filesystem::path directory_ = std::filesystem::temp_directory_path() / ("velmo-contacts-e2e-" + platform::uuidString());
    std::filesystem::path previousDefaults_;
    // The shared address book that SetUp fills and TearDown empties.
    std::shared_ptr<AddressBook> book_ = AddressBook::shared();
    std::unique_ptr<NodeServer> application_;
    std::unique_ptr<NodeServer> signalling_;
    std::shared_ptr<VelmoClient> client_;
};

TEST_F(ContactsServerTest, SynchronisationUploadsOnceThenOnlyChangesAndServerDeletionsReachTheList) {
    signIn("bob");
    // The first synchronisation uploads the whole address book in one insert_many post and reads
    // the server's list once.
    const auto first = synchronize();
    ASSERT_EQ(first.value(), std::optional<bool>(true)) << (first.error() ? first.error()->description() : "");
    EXPECT_EQ(requests("post", "/contacts/insert_many"), 1u);
    // The first upload compared with the server's copy of this device's contacts.
    EXPECT_EQ(requests("get", "/contacts"), 1u);

    // No change: nothing is sent.
    EXPECT_EQ(synchronize().value(), std::optional<bool>(false));
    // The "/contacts" prefix covers every contact post, so a count still at 1 means no request of
    // any kind was posted after the first upload.
    EXPECT_EQ(requests("post", "/contacts"), 1u);
    EXPECT_EQ(requests("delete", "/contacts"), 0u);
    EXPECT_EQ(requests("get", "/contacts"), 1u);

    // Bob leaves the address book, Cid joins: one upload, one delete.
    book_->setContacts({entry("b1", "Ann", "+1 555 0100"), entry("b3", "Cid", "+1 555 0102")});
    EXPECT_EQ(synchronize().value(), std::optional<bool>(true));
    // The delete of Bob is awaited because it may reach the server after the synchronisation has
    // answered; the "/contacts/" prefix matches per-contact deletes.
    EXPECT_TRUE(testsupport::waitUntil([&] { return requests("delete", "/contacts/") == 1u; }));
    EXPECT_EQ(requests("post", "/contacts/insert_many"), 2u);
    const auto lines = application_->lines();
    // Searches from the end for the latest upload, whose body must hold only the newly added Cid.
    const auto upload = std::find_if(lines.rbegin(), lines.rend(), [](const Json& line) {
        return line.value("event", "") == "request" && line.value("path", "") == "/contacts/insert_many";
    });
    ASSERT_NE(upload, lines.rend());
    ASSERT_EQ((*upload)["body"]["contacts"].size(), 1u);
    EXPECT_EQ((*upload)["body"]["contacts"][0]["name"], "Cid");

    EXPECT_EQ(list(), (std::vector<std::string>{"Ann", "Cid"}));

    // Deleted on the server (as by another device): the event takes it out of the list.
    application_->command({{"cmd", "deleteContact"}, {"name", "Cid"}});
    // The server-side delete reaches the client as an event, so the list is polled until Cid is
    // gone.
    EXPECT_TRUE(testsupport::waitUntil([&] { return list() == std::vector<std::string>{"Ann"}; }));
}

TEST_F(ContactsServerTest, ASecondUserNeverSeesTheFirstUsersContactsOrPresences) {
    signIn("bob");
    const auto bobs = contacts();
    const auto added = await<VelmoContactPtr>(
        [&](auto done) { bobs->add(VelmoKit::VelmoContact::create("Zed", true, {}, {{"mobile", "+1 555 0199"}}), done); });
    ASSERT_TRUE(added.value()) << added.error()->description();
    ASSERT_TRUE(synchronize().value());
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const auto names = list();
        return std::find(names.begin(), names.end(), "Zed") != names.end();
    }));
    const auto presences = client_->presences().value();
    ASSERT_NE(presences, nullptr);
    // Fetching bob's own presence fills the cache with "kor-user:u-bob", which carol's session
    // must not see.
    const auto own = await<KorKit::Presence>([&](auto done) { presences->ownPresence(done); });
    ASSERT_TRUE(own.value()) << own.error()->description();
    EXPECT_TRUE(VelmoKit::ContactCache::sharedInstance().presence("kor-user:u-bob"));
    logout();

    signIn("carol");
    // After another user signs in, the client hands out a different Contacts object.
    EXPECT_NE(contacts(), bobs);
    EXPECT_FALSE(VelmoKit::ContactCache::sharedInstance().presence("kor-user:u-bob"));
    EXPECT_EQ(list(), std::vector<std::string>{});
    // Carol's first synchronisation on this device uploads the whole address book for her.
    EXPECT_EQ(synchronize().value(), std::optional<bool>(true));
    // Carol's list holds only the address book entries, not bob's hand-added Zed.
    EXPECT_EQ(list(), (std::vector<std::string>{"Ann", "Bob"}));
    const auto carolsPresences = client_->presences().value();
    ASSERT_NE(carolsPresences, nullptr);
    EXPECT_EQ(carolsPresences->korUser(), "kor-user:u-carol");
    logout();

    // Bob again on this device: his address book is on the server already and is not sent again.
    signIn("bob");
    // The upload count is taken before bob's new synchronisation, so any re-upload of his address
    // book would show as an increase.
    const auto uploads = requests("post", "/contacts/insert_many");
    ASSERT_TRUE(synchronize().value());
    EXPECT_EQ(requests("post", "/contacts/insert_many"), uploads);
}

}  // namespace contacts_server_test
