/*
 * Fixes the behaviour of the contact records: hashing, equality, ordering and wire forms. Email
 * and Phone hash by passing the text hashes of their two fields through mixFieldHashes, label
 * first. A Contact hashes as listHash over three parts in order: the list hash of its phones, the
 * list hash of its emails, and the text hash of its name. Only those parts count for equality and
 * hash. textHash matches fnv1a on composed text and gives canonically equal texts the same hash.
 * compareTexts orders ASCII byte by byte and uses Unicode collation beyond it. Fixed expected
 * values protect a list hash that is stored between runs.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KorKit/Contact/Model/Contact.hpp"
#include "KorKit/Contact/Model/TextHash.hpp"
#include "KorKit/Util/ListHash.hpp"
#include "platform/json/Json.hpp"
#include "tests/KorKit/HashBits.hpp"

namespace {

using KorKit::Contact;
using KorKit::Email;
using KorKit::Phone;
using Json = nlohmann::json;

using kortest::bits;

// Wire keys differ from field names. "id" maps to contactIDFromKor, "user" to owner, "deviceId" to
// deviceID and "contactDeviceId" to contactIDFromDevice. Phones use "name" and "address"; emails
// use "type" and "email".
Json contactJson() {
    return {{"id", "c-1"},        {"source", "kor"},         {"user", "u-1"},
            {"name", "Ann"},      {"favorite", true},        {"deviceId", "dev-1"},
            {"contactDeviceId", "ab-7"},
            {"emails", {{{"type", "work"}, {"email", "ann@example.org"}}}},
            {"phones", {{{"name", "mobile"}, {"address", "+100"}}}}};
}

TEST(ContactHashTest, FieldMixerMatchesTheFixedVectors) {
    // (1,0) and (0,1) give different results, so the order of the two field hashes matters to the
    // mixer.
    EXPECT_EQ(KorKit::mixFieldHashes(0, 0), bits(0xB2B24F688DC4164DULL));
    EXPECT_EQ(KorKit::mixFieldHashes(1, 0), bits(0xD028FE7A4F382FB7ULL));
    EXPECT_EQ(KorKit::mixFieldHashes(0, 1), bits(0x792E33EB068557DEULL));
}

TEST(ContactHashTest, TextHashIsFixedFnv1a) {
    // Pinned: the device-contact list hash persisted by an earlier run must keep matching.
    EXPECT_EQ(KorKit::textHash(""), bits(0xCBF29CE484222325ULL));
    EXPECT_EQ(KorKit::textHash("a"), bits(0xAF63DC4C8601EC8CULL));
    // The hash depends only on the final bytes, not on how the string was put together.
    EXPECT_EQ(KorKit::textHash("Ann Smith"), KorKit::textHash(std::string("Ann ") + "Smith"));
    // The same characters in another order hash differently.
    EXPECT_NE(KorKit::textHash("ab"), KorKit::textHash("ba"));
}

TEST(ContactHashTest, RecordHashesAreTheMixOfTheirTextHashes) {
    const Email email{"home", "ann@example.org"};
    const Phone phone{"mobile", "+100"};
    // A record's hash is exactly the mix of its two field text hashes, in label-then-value order.
    EXPECT_EQ(email.hashValue(), KorKit::mixFieldHashes(KorKit::textHash("home"), KorKit::textHash("ann@example.org")));
    EXPECT_EQ(phone.hashValue(), KorKit::mixFieldHashes(KorKit::textHash("mobile"), KorKit::textHash("+100")));
    // The label enters first: swapping the fields changes the hash.
    EXPECT_NE((Email{"a", "b"}.hashValue()), (Email{"b", "a"}.hashValue()));
}

TEST(ContactHashTest, ContactWithoutPhonesOrEmailsFollowsTheWrittenOutSteps) {
    const auto contact = Contact::make("device", "u-1", "Ann", "dev-1", "ab-1", {});
    // The name's hash is taken as unsigned, so the addition below wraps modulo 2^64 as the
    // hand-written steps require.
    const auto n = static_cast<std::uint64_t>(KorKit::textHash("Ann"));
    EXPECT_EQ(contact.hashValue(), bits(0xCD94BF3ECEF65C4FULL ^ (n + 0x36CC793CF09F26E8ULL)));
}

TEST(ContactHashTest, ContactHashIsTheListHashOfItsParts) {
    const auto contact = Contact::make("device", "u-1", "Ann", "dev-1", "ab-1", {Phone{"m", "+1"}, Phone{"w", "+2"}},
                                       {Email{"home", "a@x"}});
    // The parts go in this order: phones, emails, then name. Changing the order would change every
    // stored hash.
    const auto expected = KorKit::listHash(std::vector<std::int64_t>{
        KorKit::listHash(contact.phones), KorKit::listHash(contact.emails), KorKit::textHash("Ann")});
    EXPECT_EQ(contact.hashValue(), expected);
}

TEST(ContactHashTest, HashesArePinnedAcrossBuildsAndRuns) {
    // Values worked out independently of this code. The device-contact list hash is stored
    // between runs, so any seed, library hash or change of the mixing steps shows up here.
    EXPECT_EQ((Email{"home", "ann@example.org"}.hashValue()), bits(0xAD3426233031F19BULL));
    EXPECT_EQ((Phone{"mobile", "+1 555 0100"}.hashValue()), bits(0x1D9D3DD98D63C7FBULL));

    const auto ann = Contact::make("device", "u-1", "Ann Smith", "dev-1", "ab-1",
                                   {Phone{"mobile", "+1 555 0100"}, Phone{"work", "+1 555 0199"}},
                                   {Email{"home", "ann@example.org"}});
    const auto bob = Contact::make("device", "u-1", "Bob", "dev-1", "ab-2", {});
    const auto zoe = Contact::make("device", "u-1", "Zo\xC3\xAB", "dev-1", "ab-3", {Phone{"mobile", "+44 20 7946 0000"}});
    EXPECT_EQ(ann.hashValue(), bits(0x1DB08D9550E2C2E8ULL));
    EXPECT_EQ(bob.hashValue(), bits(0x80B662686F5461D3ULL));
    EXPECT_EQ(zoe.hashValue(), bits(0x5AC4BF28E5584233ULL));
    // Pins the hash of the whole list of contacts, which is the value stored between runs.
    EXPECT_EQ(KorKit::listHash(std::vector<Contact>{ann, bob, zoe}), bits(0xC46BD69CC498AB54ULL));
}

TEST(ContactEqualityTest, OnlyNameEmailsAndPhonesCount) {
    auto a = platform::json::decode<Contact>(contactJson());
    auto b = a;
    // Every field except name, emails and phones is changed, and the records stay equal with equal
    // hashes.
    b.contactIDFromKor = "other";
    b.source = "device";
    b.owner = "u-2";
    b.favorite = false;
    b.deviceID = "dev-2";
    b.contactIDFromDevice = "x";
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hashValue(), b.hashValue());

    b.name = "Anne";
    EXPECT_NE(a, b);
    EXPECT_NE(a.hashValue(), b.hashValue());
}

// Email lists compare in order, not as sets, for both equality and hash.
TEST(ContactEqualityTest, OrderOfEmailsMatters) {
    const auto a = Contact::make("kor", "u", "Ann", "", "", {}, {Email{"h", "a@x"}, Email{"w", "b@x"}});
    const auto b = Contact::make("kor", "u", "Ann", "", "", {}, {Email{"w", "b@x"}, Email{"h", "a@x"}});
    EXPECT_NE(a, b);
    EXPECT_NE(a.hashValue(), b.hashValue());
}

TEST(ContactEqualityTest, EmailsDifferingOnlyInLabelAreUnequalYetUnordered) {
    const Email home{"home", "ann@example.org"};
    const Email work{"work", "ann@example.org"};
    // Equality compares both fields, but ordering puts neither before the other, so <= and >= both
    // hold while != also holds.
    EXPECT_NE(home, work);
    EXPECT_FALSE(home < work);
    EXPECT_FALSE(work < home);
    EXPECT_TRUE(home <= work);
    EXPECT_TRUE(home >= work);
}

TEST(ContactEqualityTest, AsciiTextsOrderByteWise) {
    EXPECT_LT(KorKit::compareTexts("abc", "abd"), 0);
    EXPECT_LT(KorKit::compareTexts("abc", "abcd"), 0);
    EXPECT_LT(KorKit::compareTexts("", "a"), 0);
    EXPECT_EQ(KorKit::compareTexts("abc", "abc"), 0);
    // Uppercase 'Z' sorts before lowercase 'a', as the byte values do, with no case folding.
    EXPECT_LT(KorKit::compareTexts("Zed", "abc"), 0);

    const auto phone = [](const std::string& number) { return Phone{"x", number}; };
    EXPECT_TRUE(phone("+1") < phone("+2"));
    EXPECT_TRUE(phone("+2") > phone("+1"));
    // Contacts are ordered by name.
    EXPECT_TRUE(Contact::make("", "", "Ann", "", "", {}) < Contact::make("", "", "Bob", "", "", {}));
}

// "José" composed (U+00E9) and decomposed (e + U+0301), and other texts beyond ASCII.
constexpr const char* kJoseComposed = "Jos\xC3\xA9";
constexpr const char* kJoseDecomposed = "Jose\xCC\x81";

TEST(ContactEqualityTest, TextsBeyondAsciiFollowTheUnicodeCollation) {
    // The composed and decomposed forms of the same text compare as equal.
    EXPECT_EQ(KorKit::compareTexts(kJoseComposed, kJoseDecomposed), 0);
    EXPECT_LT(KorKit::compareTexts("\xC3\x89mile", "Zoe"), 0);          // Émile before Zoe
    EXPECT_GT(KorKit::compareTexts("Zoe", "\xC3\x89mile"), 0);
    EXPECT_LT(KorKit::compareTexts("\xC3\xA9", "z"), 0);                // é before z
    EXPECT_LT(KorKit::compareTexts("Zo\xC3\xAB", "Zoey"), 0);           // Zoë before Zoey
    EXPECT_NE(KorKit::compareTexts("Jos\xC3\xA9", "Jos\xC3\xA8"), 0);  // é and è stay apart
    // Accents are not ignored: accented and unaccented letters, and different accents, stay
    // distinct.
    EXPECT_NE(KorKit::compareTexts("\xC3\xA9", "E"), 0);               // and so do é and E
    // Bytes that are not UTF-8 keep their byte order.
    EXPECT_LT(KorKit::compareTexts("a\xFF", "a\xFF" "b"), 0);
    EXPECT_NE(KorKit::compareTexts("a\xFF", "a\xFE"), 0);
}

TEST(ContactEqualityTest, CanonicallyEqualTextsMakeEqualRecordsWithEqualHashes) {
    EXPECT_EQ(KorKit::textHash(kJoseDecomposed), KorKit::textHash(kJoseComposed));
    // The composed form hashes over its own bytes, as before: persisted hashes keep matching.
    EXPECT_EQ(KorKit::textHash(kJoseComposed), KorKit::fnv1a(kJoseComposed));

    const Email composed{"home", std::string(kJoseComposed) + "@example.org"};
    const Email decomposed{"home", std::string(kJoseDecomposed) + "@example.org"};
    // Canonical equality carries through to record equality and hashes, for values and labels
    // alike.
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(composed.hashValue(), decomposed.hashValue());
    const Phone phone{kJoseComposed, "+1"};
    EXPECT_EQ(phone, (Phone{kJoseDecomposed, "+1"}));
    EXPECT_EQ(phone.hashValue(), (Phone{kJoseDecomposed, "+1"}.hashValue()));

    const auto a = Contact::make("device", "u", kJoseComposed, "", "", {});
    const auto b = Contact::make("device", "u", kJoseDecomposed, "", "", {});
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hashValue(), b.hashValue());
    // Contact ordering uses the same collation as compareTexts.
    EXPECT_TRUE(Contact::make("", "", "\xC3\x89mile", "", "", {}) < Contact::make("", "", "Zoe", "", "", {}));
}

TEST(ContactRecordTest, DecodesEveryWireKey) {
    const auto contact = platform::json::decode<Contact>(contactJson());
    EXPECT_EQ(contact.contactIDFromKor, "c-1");
    EXPECT_EQ(contact.source, "kor");
    EXPECT_EQ(contact.owner, "u-1");
    EXPECT_EQ(contact.name, "Ann");
    EXPECT_TRUE(contact.favorite);
    EXPECT_EQ(contact.deviceID, "dev-1");
    EXPECT_EQ(contact.contactIDFromDevice, "ab-7");
    EXPECT_EQ(contact.emails, (std::vector<Email>{{"work", "ann@example.org"}}));
    EXPECT_EQ(contact.phones, (std::vector<Phone>{{"mobile", "+100"}}));
    // unnormalizedPhones has no wire key, so it decodes empty.
    EXPECT_TRUE(contact.unnormalizedPhones.empty());
}

TEST(ContactRecordTest, RejectsMissingOrMistypedMembers) {
    // Each body breaks one requirement: a missing required key, a bool sent as text, a null name,
    // a phone using "callable" instead of "address", and an email without "type".
    const std::vector<std::pair<std::string, Json>> bad = {
        {"no deviceId", [] { auto j = contactJson(); j.erase("deviceId"); return j; }()},
        {"favorite as text", [] { auto j = contactJson(); j["favorite"] = "true"; return j; }()},
        {"null name", [] { auto j = contactJson(); j["name"] = nullptr; return j; }()},
        {"phone number under callable", [] { auto j = contactJson(); j["phones"] = Json::array({{{"name", "m"}, {"callable", "+1"}}}); return j; }()},
        {"e-mail without type", [] { auto j = contactJson(); j["emails"] = Json::array({{{"email", "a@x"}}}); return j; }()},
    };
    for (const auto& [name, json] : bad) EXPECT_THROW(platform::json::decode<Contact>(json), platform::json::DecodingError) << name;
}

TEST(ContactRecordTest, EmptyListsAndExtraKeysDecode) {
    auto json = contactJson();
    json["emails"] = Json::array();
    json["phones"] = Json::array();
    // The unknown key createdAt is ignored.
    json["createdAt"] = 12;
    const auto contact = platform::json::decode<Contact>(json);
    EXPECT_TRUE(contact.emails.empty());
    EXPECT_TRUE(contact.phones.empty());
}

TEST(ContactRecordTest, WriteFormHasTheEightKeysAndNoId) {
    const auto contact = platform::json::decode<Contact>(contactJson());
    // The write form uses the wire key names and leaves out "id".
    EXPECT_EQ(contact.toDictionary(), Json({{"source", "kor"},
                                            {"user", "u-1"},
                                            {"name", "Ann"},
                                            {"favorite", true},
                                            {"contactDeviceId", "ab-7"},
                                            {"deviceId", "dev-1"},
                                            {"phones", {{{"name", "mobile"}, {"address", "+100"}}}},
                                            {"emails", {{{"type", "work"}, {"email", "ann@example.org"}}}}}));

    // A made contact writes empty arrays, not missing keys, and favorite is false.
    const auto bare = Contact::make("device", "u-1", "Bob", "dev-1", "ab-2", {});
    const auto form = bare.toDictionary();
    EXPECT_EQ(form.at("phones"), Json::array());
    EXPECT_EQ(form.at("emails"), Json::array());
    EXPECT_EQ(form.at("favorite"), false);
    EXPECT_FALSE(form.contains("id"));
}

TEST(ContactRecordTest, MadeContactHasNoServerIdNoFavouriteNoEmails) {
    // make leaves the server id empty and favorite false. It keeps the given phones, and emails is
    // empty when none are passed.
    const auto contact = Contact::make("device", "u-1", "Bob", "dev-1", "ab-2", {Phone{"m", "+1"}});
    EXPECT_EQ(contact.contactIDFromKor, "");
    EXPECT_FALSE(contact.favorite);
    EXPECT_TRUE(contact.emails.empty());
    EXPECT_TRUE(contact.unnormalizedPhones.empty());
}

}  // namespace
