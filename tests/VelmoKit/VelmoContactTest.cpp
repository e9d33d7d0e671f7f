/*
 * Tests VelmoContact, built either by the application from a name, favourite flag, emails and
 * phones, or as a snapshot of a KorKit::Contact server record. serverRecord fills every record
 * field, including ones the snapshot leaves out, so tests can show what is dropped. Parameterised
 * suites check which source strings give a read-only contact and how the address is derived from
 * the server id. Other tests check that setters touch only one snapshot, and pin the exact text of
 * description and describe.
 */
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "VelmoKit/Contact/VelmoContact.hpp"

namespace velmo_contact_test {

using KorKit::Contact;
using KorKit::Email;
using KorKit::Phone;
using VelmoKit::VelmoContact;

// Owner "owner-1" and "device-9" are distinct markers, so the snapshot test can search the
// description for them and prove they were not copied.
Contact serverRecord(std::string source, std::string id = "c-1") {
    auto record = Contact::make(std::move(source), "owner-1", "Ann", "device-9", "dev-ann", {Phone{"mobile", "+100"}},
                                {Email{"home", "ann@example.org"}}, true, std::move(id));
    // Set only so the record holds unnormalised phones that the snapshot must not carry; each call
    // returns a fresh record.
    record.unnormalizedPhones = {Phone{"x", "100"}};
    return record;
}

TEST(VelmoContactTest, ApplicationMadeContactIsEditableAndHasNoIds) {
    const auto contact = VelmoContact::create("Ann", true, {Email{"home", "a@b"}}, {Phone{"mobile", "1"}});
    EXPECT_EQ(contact->name(), "Ann");
    EXPECT_TRUE(contact->favorite());
    EXPECT_EQ(contact->contactKorID(), "");
    EXPECT_EQ(contact->contactDeviceID(), "");
    // An application-made contact still reports source "kor", with both ids empty.
    EXPECT_EQ(contact->source(), "kor");
    EXPECT_FALSE(contact->readOnly());
    EXPECT_FALSE(contact->presence());
    EXPECT_FALSE(contact->address());
}

TEST(VelmoContactTest, SnapshotOfAServerRecordCopiesWhatThePublicModelHolds) {
    const auto contact = VelmoContact::create(serverRecord("device"));
    EXPECT_EQ(contact->name(), "Ann");
    EXPECT_TRUE(contact->favorite());
    EXPECT_EQ(contact->contactKorID(), "c-1");
    EXPECT_EQ(contact->emails(), (std::vector<Email>{{"home", "ann@example.org"}}));
    EXPECT_EQ(contact->phones(), (std::vector<Phone>{{"mobile", "+100"}}));
    EXPECT_EQ(contact->source(), "device");
    EXPECT_EQ(contact->contactDeviceID(), "dev-ann");
    EXPECT_FALSE(contact->presence());
    // Owner, device id and unnormalised phones are not carried.
    const auto text = contact->description();
    EXPECT_EQ(text.find("owner-1"), std::string::npos);
    EXPECT_EQ(text.find("device-9"), std::string::npos);
}

// readOnly is the expected result for that source string.
struct SourceCase {
    std::string source;
    bool readOnly;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const SourceCase& c, std::ostream* os) {
    *os << '"' << c.source << '"' << (c.readOnly ? " read-only" : " editable");
}

class VelmoContactSource : public testing::TestWithParam<SourceCase> {};

TEST_P(VelmoContactSource, OnlyKorContactsAreEditable) {
    // Only the exact string "kor" is editable; the match is case-sensitive, so "Kor" and an empty
    // source are read-only.
    EXPECT_EQ(VelmoContact::create(serverRecord(GetParam().source))->readOnly(), GetParam().readOnly);
}

INSTANTIATE_TEST_SUITE_P(Sources, VelmoContactSource,
                         testing::Values(SourceCase{"kor", false}, SourceCase{"device", true}, SourceCase{"domain", true},
                                         SourceCase{"static", true}, SourceCase{"Kor", true}, SourceCase{"", true}),
                         [](const auto& info) {
                             // Generated test names must not be empty, so the empty source is
                             // named "empty".
                             return info.param.source.empty() ? std::string("empty") : info.param.source;
                         });

struct AddressCase {
    std::string name;
    std::string id;
    // nullopt means the contact is expected to have no address.
    std::optional<std::string> address;
};
[[maybe_unused]] void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class VelmoContactAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(VelmoContactAddress, IsThePrefixAndTheFirstRunOfTheServerId) {
    // The address is "kor-user:" plus the first run of characters without '@'. For example,
    // "@@u-ann@x" skips the leading '@'s and gives "kor-user:u-ann", while "a@b@c" gives
    // "kor-user:a". An empty id, or one made only of '@', gives no address.
    EXPECT_EQ(VelmoContact::create(serverRecord("kor", GetParam().id))->address(), GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, VelmoContactAddress,
    testing::Values(AddressCase{"plain", "u-ann", "kor-user:u-ann"}, AddressCase{"domain", "u-ann@example.org", "kor-user:u-ann"},
                    AddressCase{"leadingAt", "@@u-ann@x", "kor-user:u-ann"}, AddressCase{"severalAt", "a@b@c", "kor-user:a"},
                    AddressCase{"empty", "", std::nullopt}, AddressCase{"onlyAt", "@@@", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(VelmoContactTest, SettingFavouriteOrPresenceChangesOnlyThatObject) {
    const auto record = serverRecord("kor");
    // Both snapshots come from the same record, so any state shared between them would show up in
    // b.
    const auto a = VelmoContact::create(record);
    const auto b = VelmoContact::create(record);
    a->setFavorite(false);
    KorKit::Presence presence;
    presence.address = "kor-user:c-1";
    a->setPresence(presence);
    EXPECT_FALSE(a->favorite());
    EXPECT_TRUE(b->favorite());
    ASSERT_TRUE(a->presence());
    EXPECT_EQ(a->presence()->address, "kor-user:c-1");
    EXPECT_FALSE(b->presence());
}

TEST(VelmoContactTest, DescriptionListsTheStoredFieldsInOrder) {
    const auto contact = VelmoContact::create(serverRecord("kor"));
    // Fields appear in a fixed order. An unset presence prints as nil, and the owner and device id
    // do not appear.
    EXPECT_EQ(contact->description(),
              "***** VelmoContact *****\n"
              "name: Ann\n"
              "favorite: true\n"
              "contactKorID: c-1\n"
              "emails: [KorKit.Email(type: \"home\", email: \"ann@example.org\")]\n"
              "phones: [KorKit.Phone(name: \"mobile\", callable: \"+100\")]\n"
              "presence: nil\n"
              "source: kor\n"
              "contactDeviceID: dev-ann\n");
    // An empty list prints as "[]". Otherwise the descriptions are joined by ", " inside brackets,
    // and since each description ends in a newline, the separator follows that newline.
    EXPECT_EQ(VelmoKit::describe({}), "[]");
    EXPECT_EQ(VelmoKit::describe({contact, contact}), "[" + contact->description() + ", " + contact->description() + "]");
}

}  // namespace velmo_contact_test
