/*
 * Decoding tests for the sign-in records `Session`, `UserDetail`, `Credential`, `User` and
 * `Capability`, built from JSON through `platform::json::decode`. Fixture JSON from the shared
 * test support is altered one key at a time, and `decodingError` captures the thrown
 * `DecodingError` so its kind and coding path can be compared. Several tests rely on each record
 * reading its keys in a fixed order, so that the first absent key is the one reported. Other tests
 * check encoding, copies, the authorization header and the exact description text, including which
 * fields are redacted or left out.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KorKit/Register/Session.hpp"
#include "KorKit/User/Capability.hpp"
#include "KorKit/User/CapabilityError.hpp"
#include "KorKit/User/Credential.hpp"
#include "KorKit/User/User.hpp"
#include "KorKit/User/UserDetail.hpp"
#include "KorTestSupport.hpp"
#include "platform/json/Json.hpp"

namespace {

using platform::json::DecodingError;
using Json = nlohmann::json;
using Kind = DecodingError::Kind;

// Thin wrapper so the tests and the lambdas below name one decode entry point.
template <class T>
T decode(const Json& json) {
    return platform::json::decode<T>(json);
}

// The error of decoding `json` as T; fails the test when it decodes.
template <class T>
DecodingError decodingError(const Json& json) {
    // Only `DecodingError` is caught; any other exception escapes and fails the test as uncaught.
    try {
        decode<T>(json);
    } catch (const DecodingError& error) {
        return error;
    }
    // Reached only when decoding succeeded. The returned placeholder lets the caller's own checks
    // run and report as well.
    ADD_FAILURE() << "decoded: " << json.dump();
    return DecodingError(Kind::dataCorrupted, {}, "");
}

// A complete `UserDetail` record with two phones; its `id` key decodes into `userId`, as the
// description test shows.
Json userDetailJson() {
    return {{"alias", "Ann"}, {"domain", "example.org"}, {"email", "ann@example.org"},
            {"username", "ann"}, {"id", "u-1"}, {"mobilePhone", {"+100", "+200"}}};
}

// The `session` object of the shared login reply, which every session test alters one key at a
// time.
Json sessionJson() { return kortest::loginReply()["session"]; }

// `from` keeps its fractional seconds, read against the reference date, and `to` is read as an
// integer.
TEST(UserRecords, SessionDecodesEveryField) {
    const auto session = decode<KorKit::Session>(sessionJson());
    EXPECT_EQ(session.userDetail.userId, "u-1");
    EXPECT_EQ(session.token, "session-secret-0815");
    EXPECT_DOUBLE_EQ(session.from.timeIntervalSinceReferenceDate(), 543000000.5);
    EXPECT_EQ(session.sessionID, "s-1");
    EXPECT_EQ(session.registered, "yes");
    EXPECT_EQ(session.to, 3600);
}

// For each i, keys from `order[i]` onwards are removed together, so `order[i]` is the first absent
// key in reading order and must be the one named. For example, i = 2 removes `registered`, `from`,
// `userObj` and `token`, but keeps `to` and `id`.
TEST(UserRecords, SessionNamesTheFirstFailingKeyInReadingOrder) {
    const std::vector<std::string> order = {"to", "id", "registered", "from", "userObj", "token"};
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto missing = sessionJson();
        auto nulled = sessionJson();
        // Everything after this key is missing as well: the first in reading order is named.
        for (std::size_t k = i; k < order.size(); ++k) missing.erase(order[k]);
        // Only this one key is nulled; a present null reports `valueNotFound` rather than
        // `keyNotFound`.
        nulled[order[i]] = nullptr;
        const auto notFound = decodingError<KorKit::Session>(missing);
        EXPECT_EQ(notFound.kind(), Kind::keyNotFound) << order[i];
        EXPECT_EQ(notFound.codingPath(), platform::json::Path{order[i]});
        const auto nullValue = decodingError<KorKit::Session>(nulled);
        EXPECT_EQ(nullValue.kind(), Kind::valueNotFound) << order[i];
    }
}

TEST(UserRecords, SessionTimesAndIntegers) {
    struct Case {
        Json from;
        double seconds;
    };
    // Any JSON number is taken as seconds, including zero, a fraction and a negative value.
    for (const auto& c : std::vector<Case>{{0, 0.0}, {1.5, 1.5}, {-10, -10.0}}) {
        auto json = sessionJson();
        json["from"] = c.from;
        EXPECT_DOUBLE_EQ(decode<KorKit::Session>(json).from.timeIntervalSinceReferenceDate(), c.seconds);
    }
    auto dateText = sessionJson();
    dateText["from"] = "2018-03-13T10:00:00Z";
    // A date text is not parsed; it is a type mismatch.
    EXPECT_EQ(decodingError<KorKit::Session>(dateText).kind(), Kind::typeMismatch);

    auto whole = sessionJson();
    // A floating value with no fraction decodes as the integer 3600.
    whole["to"] = 3600.0;
    EXPECT_EQ(decode<KorKit::Session>(whole).to, 3600);
    struct Bad {
        Json value;
        Kind kind;
    };
    // A fraction is `dataCorrupted`, while a numeric text and a boolean are `typeMismatch`.
    for (const auto& bad : std::vector<Bad>{{3600.5, Kind::dataCorrupted}, {"3600", Kind::typeMismatch}, {true, Kind::typeMismatch}}) {
        auto json = sessionJson();
        json["to"] = bad.value;
        EXPECT_EQ(decodingError<KorKit::Session>(json).kind(), bad.kind) << bad.value.dump();
    }
}

// The user detail and the credential read their keys in a fixed order too: with every key from
// one onwards missing, that key is the one named; a null is a missing value, not a missing key.
TEST(UserRecords, DetailAndCredentialNameTheFirstFailingKeyInReadingOrder) {
    // Each entry holds a fixture, its key reading order and a decode call with the type erased, so
    // one loop covers both record types.
    struct Record {
        std::string name;
        Json json;
        std::vector<std::string> order;
        std::function<void(const Json&)> decode;
    };
    const std::vector<Record> records = {
        {"UserDetail", userDetailJson(), {"alias", "domain", "email", "username", "id", "mobilePhone"},
         [](const Json& j) { decode<KorKit::UserDetail>(j); }},
        {"Credential", kortest::credentialRecord("c-1"), {"source", "user", "lease", "type", "id", "data"},
         [](const Json& j) { decode<KorKit::Credential>(j); }},
    };
    // Like `decodingError`, but gives `nullopt` on success so that `ASSERT_TRUE` can stop the
    // loop.
    const auto errorOf = [](const Record& record, const Json& json) -> std::optional<DecodingError> {
        try {
            record.decode(json);
        } catch (const DecodingError& error) {
            return error;
        }
        return std::nullopt;
    };
    for (const auto& record : records) {
        for (std::size_t i = 0; i < record.order.size(); ++i) {
            auto missing = record.json;
            // Cumulative removal, as in the session test: every key from i onwards goes, so only
            // `order[i]` can be the first missing one.
            for (std::size_t k = i; k < record.order.size(); ++k) missing.erase(record.order[k]);
            auto nulled = record.json;
            nulled[record.order[i]] = nullptr;
            const auto notFound = errorOf(record, missing);
            ASSERT_TRUE(notFound) << record.name << " " << record.order[i];
            EXPECT_EQ(notFound->kind(), Kind::keyNotFound) << record.name << " " << record.order[i];
            EXPECT_EQ(notFound->codingPath(), platform::json::Path{record.order[i]}) << record.name;
            const auto nullValue = errorOf(record, nulled);
            ASSERT_TRUE(nullValue) << record.name << " " << record.order[i];
            EXPECT_EQ(nullValue->kind(), Kind::valueNotFound) << record.name << " " << record.order[i];
        }
    }
}

// `lease` follows the same integer rules as the session's `to`.
TEST(UserRecords, CredentialLeaseAndGatewayValues) {
    auto whole = kortest::credentialRecord("c-1");
    whole["lease"] = 3600.0;
    EXPECT_EQ(decode<KorKit::Credential>(whole).lease, 3600);
    struct Bad {
        std::string key;
        Json value;
        Kind kind;
    };
    // The `data` map accepts only text values, so a number, a boolean, an array or an object
    // inside it is a type mismatch. A non-object `data` value is a type mismatch as well.
    const std::vector<Bad> cases = {
        {"lease", 3600.5, Kind::dataCorrupted},
        {"lease", "3600", Kind::typeMismatch},
        {"lease", true, Kind::typeMismatch},
        // Every value of the gateway map must be a text.
        {"data", Json({{"port", 443}}), Kind::typeMismatch},
        {"data", Json({{"secure", true}}), Kind::typeMismatch},
        {"data", Json({{"servers", Json::array({"a"})}}), Kind::typeMismatch},
        {"data", Json({{"nested", Json::object()}}), Kind::typeMismatch},
        {"data", Json::array(), Kind::typeMismatch},
    };
    for (const auto& bad : cases) {
        auto json = kortest::credentialRecord("c-1");
        json[bad.key] = bad.value;
        EXPECT_EQ(decodingError<KorKit::Credential>(json).kind(), bad.kind) << bad.key << " " << bad.value.dump();
    }
    // A null member inside `data` fails with some kind other than `keyNotFound`, since the key is
    // present.
    auto nullMember = kortest::credentialRecord("c-1");
    nullMember["data"]["username"] = nullptr;
    EXPECT_NE(decodingError<KorKit::Credential>(nullMember).kind(), Kind::keyNotFound);
}

// Errors from nested records carry the path from the reply root. Only the first three steps are
// compared, so whatever steps the array element adds beyond them are left open.
TEST(UserRecords, ABadPhoneListNamesItsPathInsideTheSignInReply) {
    auto reply = kortest::loginReply();
    reply["session"]["userObj"]["mobilePhone"] = {"+1", 2};
    const auto error = decodingError<KorKit::User>(reply);
    EXPECT_EQ(error.kind(), Kind::typeMismatch);
    ASSERT_GE(error.codingPath().size(), 3u);
    EXPECT_EQ(std::vector<std::string>(error.codingPath().begin(), error.codingPath().begin() + 3),
              (std::vector<std::string>{"session", "userObj", "mobilePhone"}));
}

// Unknown keys are dropped and an empty phone list decodes to an empty vector.
TEST(UserRecords, UserDetailPhonesExtraKeysAndEncoding) {
    auto json = userDetailJson();
    json["mobilePhone"] = Json::array();
    json["extra"] = "dropped";
    const auto detail = decode<KorKit::UserDetail>(json);
    EXPECT_TRUE(detail.mobilePhones.empty());

    // `encode` writes every field except `id`, so decoding its own output fails for a missing key.
    const auto encoded = decode<KorKit::UserDetail>(userDetailJson()).encode();
    EXPECT_EQ(encoded, Json({{"alias", "Ann"}, {"domain", "example.org"}, {"email", "ann@example.org"},
                             {"username", "ann"}, {"mobilePhone", {"+100", "+200"}}}));
    EXPECT_EQ(decodingError<KorKit::UserDetail>(encoded).kind(), Kind::keyNotFound);

    // A null or a single text for `mobilePhone` is a wrong value, not a missing key; only erasing
    // the key gives `keyNotFound`.
    for (const Json& phones : {Json(nullptr), Json("+100")}) {
        auto bad = userDetailJson();
        bad["mobilePhone"] = phones;
        EXPECT_NE(decodingError<KorKit::UserDetail>(bad).kind(), Kind::keyNotFound);
    }
    auto missing = userDetailJson();
    missing.erase("mobilePhone");
    EXPECT_EQ(decodingError<KorKit::UserDetail>(missing).kind(), Kind::keyNotFound);
}

// Records every map passed to `decode` and answers with its `username` value, or "none" when that
// key is absent.
struct RecordingDecoder {
    std::vector<std::map<std::string, std::string>> calls;
    std::string decode(const std::map<std::string, std::string>& data) {
        calls.push_back(data);
        return data.count("username") ? data.at("username") : "none";
    }
};

// The whole `data` map goes to the decoder in a single call, including the extra key. The
// fixture's two entries plus `extra` make 3.
TEST(UserRecords, CredentialHandsItsWholeGatewayMapToTheDecoderOnce) {
    auto json = kortest::credentialRecord("c-1");
    json["data"]["extra"] = "kept";
    const auto credential = decode<KorKit::Credential>(json);
    EXPECT_EQ(credential.korUser, "u-1");
    EXPECT_EQ(credential.lease, 600);
    EXPECT_EQ(credential.credentialID, "c-1");
    RecordingDecoder decoder;
    // The result is the decoder's answer, here the map's `username` entry.
    EXPECT_EQ(credential.decodeGatewayCredential(decoder), "gw-ann");
    ASSERT_EQ(decoder.calls.size(), 1u);
    EXPECT_EQ(decoder.calls[0].size(), 3u);

    // An empty `data` object is still passed on as an empty map rather than skipped.
    auto empty = kortest::credentialRecord("c-2");
    empty["data"] = Json::object();
    RecordingDecoder emptyDecoder;
    decode<KorKit::Credential>(empty).decodeGatewayCredential(emptyDecoder);
    EXPECT_TRUE(emptyDecoder.calls.at(0).empty());
}

// One bad element fails the whole array decode; no partial list is returned.
TEST(UserRecords, ACredentialWithANonTextGatewayValueFailsTheWholeList) {
    auto bad = kortest::credentialRecord("c-2");
    bad["data"]["port"] = 443;
    const Json list = {kortest::credentialRecord("c-1"), bad};
    EXPECT_EQ(decodingError<std::vector<KorKit::Credential>>(list).kind(), Kind::typeMismatch);
}

// Domain entries come first, then user entries, each in list order, and unknown keys are ignored.
// A name in both lists appears once per kind: chat (domain), chat (user) and presence (user) give
// 3. The login reply carries no credential.
TEST(UserRecords, UserCapabilitiesAreTheDomainOnesThenTheUserOnesInListOrder) {
    auto reply = kortest::loginReply();
    reply["capabilities"] = {{"domain", {"chat"}}, {"user", {"chat", "presence"}}, {"other", {"x"}}};
    reply["unexpected"] = 1;
    const auto user = decode<KorKit::User>(reply);
    ASSERT_EQ(user.capabilities.size(), 3u);
    EXPECT_EQ(user.capabilities[0].kind(), KorKit::Capability::Case::domain);
    EXPECT_EQ(user.capabilities[1].kind(), KorKit::Capability::Case::user);
    EXPECT_EQ(user.capabilities[0].name(), user.capabilities[1].name());
    EXPECT_EQ(user.capabilities[2].name(), "presence");
    EXPECT_FALSE(user.credential.has_value());

    // Both lists empty gives no capabilities at all.
    reply["capabilities"] = {{"domain", Json::array()}, {"user", Json::array()}};
    EXPECT_TRUE(decode<KorKit::User>(reply).capabilities.empty());
}

// Removing any one of these top-level or `capabilities` sub-keys fails the whole `User` with
// `keyNotFound`.
TEST(UserRecords, AUserLackingAnyRequiredMemberFailsWhole) {
    const std::vector<std::vector<std::string>> paths = {
        {"access_token"}, {"token_type"}, {"session"}, {"capabilities"}, {"capabilities", "domain"}, {"capabilities", "user"}};
    for (const auto& path : paths) {
        auto reply = kortest::loginReply();
        // A one-step path names a top-level key; a two-step path names a key under `capabilities`.
        if (path.size() == 1)
            reply.erase(path[0]);
        else
            reply[path[0]].erase(path[1]);
        EXPECT_EQ(decodingError<KorKit::User>(reply).kind(), Kind::keyNotFound) << path.back();
    }
    auto wrongType = kortest::loginReply();
    // A number where the token type text belongs is a type mismatch.
    wrongType["token_type"] = 7;
    EXPECT_EQ(decodingError<KorKit::User>(wrongType).kind(), Kind::typeMismatch);
}

// The header value is `Bearer` plus the token, so an empty token leaves just the prefix and its
// trailing space.
TEST(UserRecords, AuthorizationHeaderAndIndependentCopies) {
    auto user = decode<KorKit::User>(kortest::loginReply());
    EXPECT_EQ(user.authorizationHeader(), (std::map<std::string, std::string>{{"Authorization", "Bearer access-secret-4711"}}));
    // The copy gets its own credential while the original keeps none, so the copy holds no shared
    // state.
    auto copy = user;
    copy.credential = decode<KorKit::Credential>(kortest::credentialRecord("c-1"));
    EXPECT_FALSE(user.credential.has_value());
    user.token.clear();
    EXPECT_EQ(user.authorizationHeader().at("Authorization"), "Bearer ");
}

// No fixture secret and no `token` line may appear anywhere in the text. The password added to
// `data` must show as `<redacted>`.
TEST(UserRecords, DescriptionsShowTheRecordsButNoSecrets) {
    auto user = decode<KorKit::User>(kortest::loginReply());
    auto credential = kortest::credentialRecord("c-1");
    credential["data"]["password"] = "pa55-w0rd-secret";
    user.credential = decode<KorKit::Credential>(credential);
    const auto text = user.description();
    for (const auto& secret : kortest::kSecrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find("\ntoken:"), std::string::npos);
    // The text must begin with the `User` header, `tokenType`, and then the nested `Session` and
    // `UserDetail` headers in that order.
    EXPECT_EQ(text.rfind("***** User *****\ntokenType: Bearer\nsession: ***** Session *****\nuserDetail: ***** UserDetail *****\n", 0), 0u)
        << text;
    // `from` is printed as a UTC date and time with a +0000 offset.
    EXPECT_NE(text.find("from: 2018-03-17 17:20:00 +0000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("capabilities: [KorKit.Capability.domain(name: \"chat\"), KorKit.Capability.domain(name: \"presence\"), "
                        "KorKit.Capability.user(name: \"+call-history\")]\n"),
              std::string::npos);
    EXPECT_NE(text.find("credential: Optional(***** Credential *****\nsource: kor\n"), std::string::npos) << text;
    EXPECT_NE(text.find("gatewayCredential: [\"authserver\": \"wss://gw.example.org\", \"password\": \"<redacted>\", "
                        "\"username\": \"gw-ann\"]\n)\n"),
              std::string::npos)
        << text;
    // `UserDetail` lists its fields in declaration order, with the phones in brackets.
    EXPECT_EQ(decode<KorKit::UserDetail>(userDetailJson()).description(),
              "***** UserDetail *****\nalias: Ann\ndomain: example.org\nemail: ann@example.org\nusername: ann\nuserId: u-1\n"
              "mobilePhones: [\"+100\", \"+200\"]\n");
}

// The whole text, so that a line lost, added or out of declaration order shows.
TEST(UserRecords, TheSignedInUserPrintsEveryRecordInFull) {
    // Nested records end with an empty line before the parent continues. The credential is wrapped
    // in `Optional(` and closed on a line of its own. The login reply carries a single phone here.
    auto user = decode<KorKit::User>(kortest::loginReply());
    user.credential = decode<KorKit::Credential>(kortest::credentialRecord("c-1"));
    EXPECT_EQ(user.description(),
              "***** User *****\n"
              "tokenType: Bearer\n"
              "session: ***** Session *****\n"
              "userDetail: ***** UserDetail *****\n"
              "alias: Ann\n"
              "domain: example.org\n"
              "email: ann@example.org\n"
              "username: ann\n"
              "userId: u-1\n"
              "mobilePhones: [\"+100\"]\n"
              "\n"
              "from: 2018-03-17 17:20:00 +0000\n"
              "sessionID: s-1\n"
              "registered: yes\n"
              "to: 3600\n"
              "\n"
              "capabilities: [KorKit.Capability.domain(name: \"chat\"), KorKit.Capability.domain(name: \"presence\"), "
              "KorKit.Capability.user(name: \"+call-history\")]\n"
              "credential: Optional(***** Credential *****\n"
              "source: kor\n"
              "korUser: u-1\n"
              "lease: 600\n"
              "type: ims\n"
              "credentialID: c-1\n"
              "gatewayCredential: [\"authserver\": \"wss://gw.example.org\", \"username\": \"gw-ann\"]\n"
              ")\n");
}

// The error keeps the capability name and shows it in its description. `Capability` names compare
// equal across the domain and user kinds.
TEST(UserRecords, CapabilityErrorCarriesTheName) {
    const auto error = KorKit::CapabilityError::requiredCapabilityNotGranted("+call-history");
    EXPECT_EQ(error.capability(), "+call-history");
    EXPECT_NE(error.description().find("+call-history"), std::string::npos);
    EXPECT_EQ(KorKit::Capability::domain("x").name(), KorKit::Capability::user("x").name());
}

}  // namespace
