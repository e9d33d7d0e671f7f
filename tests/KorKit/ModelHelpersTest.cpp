/*
 * Pins down the exact output of KorKit's helpers: listHash over 64-bit element hashes, the
 * Description builder with its plainForm and debugForm printers, and dataFor, which cuts one
 * member out of a JSON object. The Sample struct and its Mood enum feed Description one field of
 * each kind, so a single expected text shows every form. The dataFor tests check that a failure
 * throws ApiClientError of kind couldNotDecodeJSON. That error carries the input text, or empty
 * text when the bytes are not UTF-8.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KorKit/DataFor.hpp"
#include "KorKit/Description.hpp"
#include "KorKit/User/Capability.hpp"
#include "KorKit/Util/ListHash.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "platform/core/Types.hpp"
#include "tests/KorKit/HashBits.hpp"

namespace {

using KorKit::listHash;

using kortest::bits;

// The empty list hashes to 0 and a lone 0 to the constant itself, so a single element e gives e
// plus that constant modulo 2^64. For example, 0x7000000000000000 + 0x9E3779B97F4A7C15 carries
// past 2^64 to 0x0E3779B97F4A7C15, and -1 gives the constant minus one. {1, 2} and {2, 1} differ,
// so element order counts.
TEST(ListHash, MatchesTheReferenceVectorsBitForBit) {
    struct Case {
        std::vector<std::int64_t> hashes;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {{}, 0},
        {{0}, 0x9E3779B97F4A7C15ULL},
        {{1, 2}, 0xCD94BF3ECEF65C8AULL},
        {{2, 1}, 0xCD94BF3ECEF65CCCULL},
        // One element: e + golden, wrapping past 2^64.
        {{bits(0x7000000000000000ULL)}, 0x0E3779B97F4A7C15ULL},
        {{-1}, 0x9E3779B97F4A7C14ULL},
    };
    for (const auto& c : cases) EXPECT_EQ(listHash(c.hashes), bits(c.expected));
    // The hash of a lone 0 has its top bit set, so as a signed 64-bit value it is negative.
    EXPECT_LT(listHash(std::vector<std::int64_t>{0}), 0);
}

// An element type with its own hashValue of three times its value, so its list hash can be
// compared with a list of those products.
struct Hashed {
    std::int64_t value;
    std::int64_t hashValue() const { return value * 3; }
};

TEST(ListHash, UsesTheElementsStableHashes) {
    // listHash uses hashValue where an element has one: {1, 2} of Hashed hashes like the plain
    // values {3, 6}.
    EXPECT_EQ(listHash(std::vector<Hashed>{{1}, {2}}), listHash(std::vector<std::int64_t>{3, 6}));
    // Plain ints are used as their own hashes and match the {1, 2} reference vector above.
    EXPECT_EQ(listHash(std::vector<int>{1, 2}), bits(0xCD94BF3ECEF65C8AULL));
}

// A record of the table's kind, printing every plain form the records use.
enum class Mood { happy, cancelByCreator };
// Description prints a lone Mood through caseName alone. Inside a list it prepends
// qualifiedTypeName and a dot, as the expected mood and moods lines show.
std::string caseName(Mood mood) { return mood == Mood::happy ? "happy" : "cancelByCreator"; }
std::string_view qualifiedTypeName(Mood) { return "KorKit.Sample.Mood"; }

struct Inner {
    std::string name;
    // Inside Sample this whole block, trailing newline included, is printed within Optional(...).
    std::string description() const { return KorKit::Description("Inner").field("name", name).str(); }
};

struct Sample {
    std::string text;
    std::int64_t count = 0;
    double ratio = 0;
    bool flag = false;
    platform::Date when;
    platform::Data data;
    Mood mood = Mood::happy;
    std::optional<std::string> avatar;
    std::vector<std::string> names;
    std::map<std::string, bool> media;
    std::optional<Inner> inner;
    std::vector<Mood> moods;
    std::vector<KorKit::Capability> capabilities;

    std::string description() const {
        return KorKit::Description("Sample")
            .field("text", text)
            .field("count", count)
            .field("ratio", ratio)
            .field("flag", flag)
            .field("when", when)
            .field("data", data)
            .field("mood", mood)
            .field("avatar", avatar)
            .field("names", names)
            .field("media", media)
            .field("inner", inner)
            .field("moods", moods)
            .field("capabilities", capabilities)
            .str();
    }
};

TEST(Description, WritesEveryKindOfValueInItsForm) {
    Sample sample;
    sample.text = "plain \"text\"";
    sample.count = -42;
    sample.ratio = 2.0;
    sample.flag = true;
    // Dates print in a fixed UTC form ending in +0000.
    sample.when = platform::Date::sinceReferenceDate(542628000);
    // Data prints only as its byte count, 42 here, never as its contents.
    sample.data = platform::Data(42, 0);
    sample.mood = Mood::cancelByCreator;
    sample.names = {"a", "b\"c"};
    sample.media = {{"audio", true}, {"video", false}};
    sample.inner = Inner{"in"};
    sample.moods = {Mood::happy};
    sample.capabilities = {KorKit::Capability::domain("+call-history"), KorKit::Capability::user("chat")};
    // A string at top level prints raw, quotes and all, but inside a list it is quoted with inner
    // quotes escaped. A whole double keeps ".0", a map prints its entries within brackets with ":
    // ", and each capability prints as its qualified case with a name label.
    EXPECT_EQ(sample.description(),
              "***** Sample *****\n"
              "text: plain \"text\"\n"
              "count: -42\n"
              "ratio: 2.0\n"
              "flag: true\n"
              "when: 2018-03-13 10:00:00 +0000\n"
              "data: 42 bytes\n"
              "mood: cancelByCreator\n"
              "avatar: nil\n"
              "names: [\"a\", \"b\\\"c\"]\n"
              "media: [\"audio\": true, \"video\": false]\n"
              "inner: Optional(***** Inner *****\nname: in\n)\n"
              "moods: [KorKit.Sample.Mood.happy]\n"
              "capabilities: [KorKit.Capability.domain(name: \"+call-history\"), KorKit.Capability.user(name: \"chat\")]\n");
}

// A large double switches to exponent form, while a whole one below that keeps ".0". An empty map
// prints "[:]" to tell it from an empty list. debugForm quotes a string and escapes tab, newline
// and backslash. A Description with no fields is its header line alone.
TEST(Description, PlainFormsOfNumbersOptionalsAndEmptyContainers) {
    namespace d = KorKit::description;
    EXPECT_EQ(d::plainForm(0.25), "0.25");
    EXPECT_EQ(d::plainForm(1234567.0), "1234567.0");
    EXPECT_EQ(d::plainForm(1e20), "1e+20");
    EXPECT_EQ(d::plainForm(std::optional<std::string>("pic.png")), "Optional(\"pic.png\")");
    EXPECT_EQ(d::plainForm(std::vector<std::string>{}), "[]");
    EXPECT_EQ(d::plainForm(std::map<std::string, std::string>{}), "[:]");
    EXPECT_EQ(d::debugForm(std::string("tab\tnew\nline\\")), "\"tab\\tnew\\nline\\\\\"");
    EXPECT_EQ(KorKit::Description("Empty").str(), "***** Empty *****\n");
}

// dataFor returns the member's bytes when the member is an array or an object. The result is
// parsed before comparing, so its spacing does not matter.
TEST(DataFor, CutsOutAListOrAnObjectMember) {
    const auto data = platform::dataFromString(R"({"groupList":[{"id":"g1"}],"owner":{"a":1},"n":3})");
    EXPECT_EQ(nlohmann::json::parse(platform::stringFromData(KorKit::dataFor(data, "groupList"))),
              nlohmann::json::parse(R"([{"id":"g1"}])"));
    EXPECT_EQ(nlohmann::json::parse(platform::stringFromData(KorKit::dataFor(data, "owner"))), nlohmann::json({{"a", 1}}));
}

// The inputs are a top-level array, a missing key, a number, null, a string and non-JSON text, and
// every one must throw. ADD_FAILURE is reached only when dataFor returns normally, and the error
// text must be the exact input.
TEST(DataFor, FailsWithTheInputTextForAnythingElse) {
    const std::vector<std::string> inputs = {R"([{"groupList":[]}])", R"({"other":[]})", R"({"groupList":3})",
                                             R"({"groupList":null})", R"({"groupList":"text"})", "not json at all"};
    for (const auto& input : inputs) {
        try {
            KorKit::dataFor(platform::dataFromString(input), "groupList");
            ADD_FAILURE() << "no error for " << input;
        } catch (const PipeKit::ApiClientError& error) {
            EXPECT_EQ(error.kind(), PipeKit::ApiClientError::Case::couldNotDecodeJSON) << input;
            EXPECT_EQ(error.text(), input);
        }
    }
}

// The two high bytes make the input invalid UTF-8, so the error carries empty text instead of the
// input.
TEST(DataFor, CarriesEmptyTextForInputThatIsNotUtf8) {
    const platform::Data bytes = {'{', 0xFF, 0xFE, '}'};
    try {
        KorKit::dataFor(bytes, "k");
        ADD_FAILURE() << "no error";
    } catch (const PipeKit::ApiClientError& error) {
        EXPECT_EQ(error.kind(), PipeKit::ApiClientError::Case::couldNotDecodeJSON);
        EXPECT_EQ(error.text(), "");
    }
}

}  // namespace
