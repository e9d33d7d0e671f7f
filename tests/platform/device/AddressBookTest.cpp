/*
 * Drives the AddressBook test double: access requests answered asynchronously, authorised access
 * enforced on reads, field selection by ContactKeys, editing, injected read failures, label texts
 * and loading from JSON. Tests set its state directly with setAuthorizationStatus, setUserAnswer,
 * setContacts and setReadFailures, then observe it through the public reading calls. Every access
 * request goes through ask, which blocks on a promise until the callback fires on the answering
 * thread.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <fstream>
#include <future>
#include <thread>

#include "platform/device/AddressBook.hpp"
#include "platform/json/Json.hpp"
#include "tests/platform/device/TempDir.hpp"

namespace platform::device {
namespace {

// How long ask waits for the callback before the expectation fails.
constexpr auto kDeadline = std::chrono::seconds(5);

// The error is inspected on the answering thread: the exception_ptr itself stays there.
struct Answer {
    bool granted = false;
    bool error = false;
    // Set only when the error is an AddressBookError; its kind is copied out so nothing of the
    // exception_ptr leaves the callback.
    std::optional<AddressBookError::Kind> errorKind;
    // The thread that ran the callback, compared with the test thread to show the answer came from
    // elsewhere.
    std::thread::id thread;
};

// The callback fills the promise: a null error gives error=false, and an error of another type
// gives error=true with no kind.
Answer ask(const std::shared_ptr<AddressBook>& book) {
    std::promise<Answer> promise;
    book->requestAccess([&](bool granted, std::exception_ptr error) {
        const auto* e = errorAs<AddressBookError>(error);
        promise.set_value({granted, static_cast<bool>(error), e ? std::optional(e->kind()) : std::nullopt,
                           std::this_thread::get_id()});
    });
    auto future = promise.get_future();
    EXPECT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    return future.get();
}

// Three contacts: the first with every field, including a phone without a label, the second with
// an empty given name and no lists, the third in between; reused as expected values in several
// tests.
std::vector<AddressBookContact> sampleContacts() {
    return {{"id-1", "Ada", "Lovelace", {{"mobile", "+44 (20) 7946-0000"}, {std::nullopt, "123"}}, {{"work", "ada@example.org"}}, Data{1, 2, 3}},
            {"id-2", "", "Babbage", {}, {}, std::nullopt},
            {"id-3", "Grace", "Hopper", {{"home", "555"}}, {}, std::nullopt}};
}

// The first request prompts once and is answered on another thread; a later request on the now
// authorised book answers without prompting, so the counter stays at 1.
TEST(AddressBookTest, AccessRequestIsAnsweredLaterOnAnotherThread) {
    auto book = AddressBook::create();
    EXPECT_EQ(book->authorizationStatus(), AuthorizationStatus::notDetermined);
    const auto answer = ask(book);
    EXPECT_TRUE(answer.granted);
    EXPECT_FALSE(answer.error);
    EXPECT_NE(answer.thread, std::this_thread::get_id());
    EXPECT_EQ(book->authorizationStatus(), AuthorizationStatus::authorized);
    EXPECT_EQ(book->accessPrompts(), 1);
    // Once authorised the user is not asked again.
    EXPECT_TRUE(ask(book).granted);
    EXPECT_EQ(book->accessPrompts(), 1);
}

// One row: the starting status, what the user would answer, whether a refusal carries an error,
// then the expected grant, error, prompt count and final status.
struct AccessCase {
    const char* name;
    AuthorizationStatus status;
    bool userGrants;
    bool refusalCarriesError;
    bool granted;
    bool error;
    int prompts;
    AuthorizationStatus after;
};

// gtest prints a parameter through PrintTo, so a failing row shows its name instead of raw bytes.
void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

class AccessTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessTest, AnswersAsTheStatusAndTheUserDecide) {
    const auto& c = GetParam();
    auto book = AddressBook::create();
    book->setAuthorizationStatus(c.status);
    book->setUserAnswer(c.userGrants, c.refusalCarriesError);
    const auto answer = ask(book);
    EXPECT_EQ(answer.granted, c.granted);
    EXPECT_EQ(answer.error, c.error);
    if (c.error) {
        EXPECT_EQ(answer.errorKind, AddressBookError::Kind::accessDenied);
    }
    EXPECT_EQ(book->accessPrompts(), c.prompts);
    EXPECT_EQ(book->authorizationStatus(), c.after);
}

using S = AuthorizationStatus;
// Only notDetermined asks the user. E.g. "userRefusesSilently": the user refuses with
// refusalCarriesError false, so the answer is false with no error, one prompt, and the status
// becomes denied; "denied" and "restricted" refuse with an error and no prompt although the user
// would grant.
INSTANTIATE_TEST_SUITE_P(
    Statuses, AccessTest,
    ::testing::Values(AccessCase{"authorised", S::authorized, false, true, true, false, 0, S::authorized},
                      AccessCase{"userGrants", S::notDetermined, true, true, true, false, 1, S::authorized},
                      AccessCase{"userRefuses", S::notDetermined, false, true, false, true, 1, S::denied},
                      AccessCase{"userRefusesSilently", S::notDetermined, false, false, false, false, 1, S::denied},
                      AccessCase{"denied", S::denied, true, true, false, true, 0, S::denied},
                      AccessCase{"restricted", S::restricted, true, true, false, true, 0, S::restricted}),
    [](const auto& info) { return std::string(info.param.name); });

// Each status other than authorized makes both identifiers and contacts throw accessDenied, even
// with contacts in the store.
TEST(AddressBookTest, ReadingNeedsAuthorisedAccess) {
    auto book = AddressBook::create();
    book->setContacts(sampleContacts());
    for (auto status : {S::notDetermined, S::denied, S::restricted}) {
        book->setAuthorizationStatus(status);
        try {
            book->identifiers();
            ADD_FAILURE() << toString(status);
        } catch (const AddressBookError& e) {
            EXPECT_EQ(e.kind(), AddressBookError::Kind::accessDenied);
        }
        EXPECT_THROW(book->contacts({"id-1"}, ContactKeys::all()), AddressBookError);
    }
}

// Results follow the store's order, not the order asked: asking id-3, unknown, id-1 gives id-1
// then id-3, and the unknown identifier is skipped. Fields left out of the ContactKeys come back
// empty or absent.
TEST(AddressBookTest, EnumeratesAndFetchesInTheAddressBooksOrderWithTheKeysAsked) {
    auto book = AddressBook::create();
    book->setAuthorizationStatus(S::authorized);
    EXPECT_TRUE(book->identifiers().empty());
    EXPECT_TRUE(book->contacts({}, ContactKeys::all()).empty());
    book->setContacts(sampleContacts());
    EXPECT_EQ(book->identifiers(), (std::vector<std::string>{"id-1", "id-2", "id-3"}));

    const auto all = book->contacts({"id-3", "unknown", "id-1"}, ContactKeys::all());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], sampleContacts()[0]);
    EXPECT_EQ(all[1], sampleContacts()[2]);

    ContactKeys nameAndPhones;
    nameAndPhones.givenName = true;
    nameAndPhones.phoneNumbers = true;
    const auto some = book->contacts({"id-1"}, nameAndPhones);
    ASSERT_EQ(some.size(), 1u);
    EXPECT_EQ(some[0].givenName, "Ada");
    EXPECT_EQ(some[0].phoneNumbers[0].value, "+44 (20) 7946-0000");
    EXPECT_TRUE(some[0].familyName.empty());
    EXPECT_TRUE(some[0].emailAddresses.empty());
    EXPECT_FALSE(some[0].thumbnailImageData);

    // identifierOnly still fills the identifier.
    const auto onlyIds = book->contacts({"id-2"}, ContactKeys::identifierOnly());
    EXPECT_EQ(onlyIds[0].identifier, "id-2");
}

// An empty identifier gets a generated 36-character one; adding under an existing identifier
// replaces that contact in place, so "fixed" appears once, keeps its position and holds "Second".
TEST(AddressBookTest, ContactsCanBeAddedReplacedAndRemoved) {
    auto book = AddressBook::create();
    book->setAuthorizationStatus(S::authorized);
    const auto generated = book->addContact({"", "New", "", {}, {}, std::nullopt});
    EXPECT_EQ(generated.size(), 36u);
    book->addContact({"fixed", "First", "", {}, {}, std::nullopt});
    book->addContact({"fixed", "Second", "", {}, {}, std::nullopt});
    EXPECT_EQ(book->identifiers(), (std::vector<std::string>{generated, "fixed"}));
    EXPECT_EQ(book->contacts({"fixed"}, ContactKeys::all())[0].givenName, "Second");
    book->removeContact(generated);
    EXPECT_EQ(book->identifiers(), (std::vector<std::string>{"fixed"}));
}

// The first flag of setReadFailures breaks only identifiers and the second only contacts, as each
// half shows; a contacts failure has kind queryFailed.
TEST(AddressBookTest, InjectedReadFailures) {
    auto book = AddressBook::create();
    book->setAuthorizationStatus(S::authorized);
    book->setContacts(sampleContacts());
    book->setReadFailures(true, false);
    EXPECT_THROW(book->identifiers(), AddressBookError);
    EXPECT_EQ(book->contacts({"id-1"}, ContactKeys::all()).size(), 1u);
    book->setReadFailures(false, true);
    EXPECT_EQ(book->identifiers().size(), 3u);
    try {
        book->contacts({"id-1"}, ContactKeys::all());
        ADD_FAILURE();
    } catch (const AddressBookError& e) {
        EXPECT_EQ(e.kind(), AddressBookError::Kind::queryFailed);
    }
}

// Known label keys map to readable text, e.g. "homeFax" to "home fax"; any other label comes back
// unchanged, a missing label gives an empty string, and setLabelTexts overrides the text for a
// key.
TEST(AddressBookTest, LabelsReadInTheDevicesLanguage) {
    auto book = AddressBook::create();
    EXPECT_EQ(book->localizedStringForLabel("mobile"), "mobile");
    EXPECT_EQ(book->localizedStringForLabel("homeFax"), "home fax");
    EXPECT_EQ(book->localizedStringForLabel("custom label"), "custom label");
    EXPECT_EQ(book->localizedStringForLabel(std::nullopt), "");
    book->setLabelTexts({{"mobile", "móvil"}});
    EXPECT_EQ(book->localizedStringForLabel("mobile"), "móvil");
}

// The file sets the status and the contacts; a contact without identifier gets a generated
// 36-character one, a phone without label reads as no label, and the base64 thumbnail must decode
// to the bytes listed below.
TEST(AddressBookTest, LoadsFromAJsonFile) {
    testing::TempDir dir;
    const auto file = dir.path() / "book.json";
    std::ofstream(file) << R"({"authorizationStatus": "authorized", "contacts": [
        {"identifier": "a", "givenName": "Ada", "familyName": "Lovelace",
         "phoneNumbers": [{"label": "mobile", "value": "+44 1"}, {"value": "2"}],
         "emailAddresses": [{"label": "work", "value": "ada@example.org"}], "thumbnail": "AQID"},
        {"givenName": "Anonymous"}]})";
    auto book = AddressBook::create();
    book->loadFromFile(file);
    EXPECT_EQ(book->authorizationStatus(), S::authorized);
    const auto ids = book->identifiers();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], "a");
    EXPECT_EQ(ids[1].size(), 36u);
    const auto ada = book->contacts({"a"}, ContactKeys::all()).at(0);
    EXPECT_EQ(ada.phoneNumbers, (std::vector<LabeledValue>{{"mobile", "+44 1"}, {std::nullopt, "2"}}));
    EXPECT_EQ(ada.emailAddresses, (std::vector<LabeledValue>{{"work", "ada@example.org"}}));
    EXPECT_EQ(ada.thumbnailImageData, (Data{1, 2, 3}));
}

// Each content is malformed in one way: cut-off JSON, contacts not an array, a wrong field type,
// bad base64, a phone with no value, an unknown status, no contacts key. Each must throw
// DecodingError and leave the three contacts and the status as they were, so a failed load changes
// nothing.
TEST(AddressBookTest, AMalformedFileLeavesTheStoreAsItWas) {
    testing::TempDir dir;
    auto book = AddressBook::create();
    book->setAuthorizationStatus(S::authorized);
    book->setContacts(sampleContacts());
    for (const char* content : {"{", R"({"contacts": {}})", R"({"contacts": [{"givenName": 5}]})",
                                R"({"contacts": [{"thumbnail": "not base64!"}]})",
                                R"({"contacts": [{"phoneNumbers": [{"label": "x"}]}]})",
                                R"({"authorizationStatus": "maybe", "contacts": []})", R"({"other": []})"}) {
        std::ofstream(dir.path() / "bad.json") << content;
        EXPECT_THROW(book->loadFromFile(dir.path() / "bad.json"), json::DecodingError) << content;
        EXPECT_EQ(book->identifiers().size(), 3u) << content;
        EXPECT_EQ(book->authorizationStatus(), S::authorized) << content;
    }
    // A missing file is no decoding error: it throws AddressBookError with kind invalidData.
    try {
        book->loadFromFile(dir.path() / "missing.json");
        ADD_FAILURE();
    } catch (const AddressBookError& e) {
        EXPECT_EQ(e.kind(), AddressBookError::Kind::invalidData);
    }
}

}  // namespace
}  // namespace platform::device
