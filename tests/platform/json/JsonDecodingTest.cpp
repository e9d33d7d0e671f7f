/*
 * Exercises decoding of parsed JSON into typed values and the errors it reports. Session and
 * Detail each build themselves in a static decode by reading keys through Value::get and
 * getIfPresent, and the tests check both the decoded values and, for bad input, the DecodingError
 * kind and coding path. Further tests cover integer, double and boolean separation, dates counted
 * from 2001, strict base64 Data, lists and maps, and malformed text. They also cover the
 * scalar-at-top refusal when serializing and the nesting depth limit enforced at parse time.
 * decodingErrorOf captures whichever DecodingError a lambda throws so each case can inspect it.
 */
#include <ostream>

#include <gtest/gtest.h>

#include "platform/json/Json.hpp"

using platform::Data;
using platform::Date;
using namespace platform::json;
using Kind = DecodingError::Kind;

namespace {

// The phones field is read from the "mobilePhone" key, so field names and JSON keys differ.
struct Detail {
    std::string alias;
    std::vector<std::string> phones;

    static Detail decode(const Value& v) {
        return Detail{v.get<std::string>("alias"), v.get<std::vector<std::string>>("mobilePhone")};
    }
};

struct Session {
    std::int64_t to;
    Date from;
    Detail detail;
    std::optional<std::string> note;

    // Keys are read in field order, so the first bad key stops decoding and is the one reported.
    // With "to" null and "userObj" missing, the error names "to".
    static Session decode(const Value& v) {
        return Session{v.get<std::int64_t>("to"), v.get<Date>("from"), v.get<Detail>("userObj"),
                       v.getIfPresent<std::string>("note")};
    }
};

// Runs `f` and returns the DecodingError it throws (fails the test when it throws none).
template <class F>
DecodingError decodingErrorOf(F&& f) {
    try {
        f();
    } catch (const DecodingError& e) {
        return e;
    }
    // ADD_FAILURE does not abort, so a dataCorrupted error with an empty path is still returned.
    // The caller's own expectations then run, and they fail too.
    ADD_FAILURE() << "expected a DecodingError";
    return DecodingError(Kind::dataCorrupted, {}, "none");
}

}  // namespace

TEST(JsonDecoding, DecodesNestedRecordWithOptionalKey) {
    // The unknown "extra" key is ignored, and the absent "note" leaves the optional empty rather
    // than failing.
    const auto s = decode<Session>(parse(R"({"to": 3600, "from": 1.5, "userObj": {"alias": "a", "mobilePhone": []},
                                           "extra": true})"));
    EXPECT_EQ(s.to, 3600);
    EXPECT_DOUBLE_EQ(s.from.timeIntervalSinceReferenceDate(), 1.5);
    EXPECT_TRUE(s.detail.phones.empty());
    EXPECT_FALSE(s.note.has_value());
}

TEST(JsonDecoding, ErrorsNameKindAndKeyPath) {
    struct Case {
        const char* json;
        Kind kind;
        Path path;
    };
    // A missing key is keyNotFound while an explicit null is valueNotFound. Strings are not
    // coerced to numbers. Fractional or out-of-range numbers such as 5.5, 1e30 and 2^64-1 are
    // dataCorrupted for int64. Array elements add a "[index]" segment, key lookup is
    // case-sensitive, and a root-level mismatch has an empty path. A present "note" of the wrong
    // type still fails despite getIfPresent.
    const Case cases[] = {
        {R"({"from": 0, "userObj": {"alias": "a", "mobilePhone": []}})", Kind::keyNotFound, {"to"}},
        {R"({"to": null, "from": 0})", Kind::valueNotFound, {"to"}},
        {R"({"to": true, "from": 0})", Kind::typeMismatch, {"to"}},
        {R"({"to": "5", "from": 0})", Kind::typeMismatch, {"to"}},
        {R"({"to": 5.5, "from": 0})", Kind::dataCorrupted, {"to"}},
        {R"({"to": 1e30, "from": 0})", Kind::dataCorrupted, {"to"}},
        {R"({"to": 18446744073709551615, "from": 0})", Kind::dataCorrupted, {"to"}},
        {R"({"to": 1, "from": "2001-01-01T00:00:00Z"})", Kind::typeMismatch, {"from"}},
        {R"({"to": 1, "from": 0, "userObj": {"alias": "a", "mobilePhone": ["1", 2]}})", Kind::typeMismatch,
         {"userObj", "mobilePhone", "[1]"}},
        {R"({"to": 1, "from": 0, "userObj": {"alias": "a", "mobilePhone": null}})", Kind::valueNotFound,
         {"userObj", "mobilePhone"}},
        {R"({"to": 1, "from": 0, "userObj": []})", Kind::typeMismatch, {"userObj"}},
        {R"({"to": 1, "from": 0, "userObj": {"Alias": "a", "mobilePhone": []}})", Kind::keyNotFound,
         {"userObj", "alias"}},
        {R"({"to": 1, "from": 0, "userObj": {"alias": "a", "mobilePhone": []}, "note": 3})", Kind::typeMismatch,
         {"note"}},
        {R"([1, 2])", Kind::typeMismatch, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto error = decodingErrorOf([&] { decode<Session>(parse(c.json)); });
        EXPECT_EQ(error.kind(), c.kind) << error.description();
        EXPECT_EQ(error.codingPath(), c.path) << error.description();
    }
}

TEST(JsonDecoding, IntegersDoublesAndBooleansStayApart) {
    // A double with no fractional part such as 5.0 is accepted as an integer.
    // 9223372036854775808.0 is 2^63, one past INT64_MAX, so it is refused.
    EXPECT_EQ(decode<std::int64_t>(parse("[5.0]")[0]), 5);
    EXPECT_EQ(decode<std::int64_t>(parse("[-9223372036854775808]")[0]), INT64_MIN);
    EXPECT_EQ(decode<int>(parse("[-7]")[0]), -7);
    EXPECT_DOUBLE_EQ(decode<double>(parse("[5]")[0]), 5.0);
    EXPECT_TRUE(decode<bool>(parse("[true]")[0]));

    // 3000000000 exceeds the int maximum of 2147483647, and -1 has no uint32 value. Both are
    // dataCorrupted, whereas a number for bool or a bool for double is typeMismatch.
    EXPECT_EQ(decodingErrorOf([] { decode<int>(parse("[3000000000]")[0]); }).kind(), Kind::dataCorrupted);
    EXPECT_EQ(decodingErrorOf([] { decode<std::uint32_t>(parse("[-1]")[0]); }).kind(), Kind::dataCorrupted);
    EXPECT_EQ(decodingErrorOf([] { decode<bool>(parse("[1]")[0]); }).kind(), Kind::typeMismatch);
    EXPECT_EQ(decodingErrorOf([] { decode<double>(parse("[false]")[0]); }).kind(), Kind::typeMismatch);
    EXPECT_EQ(decodingErrorOf([] { decode<std::int64_t>(parse("[9223372036854775808.0]")[0]); }).kind(),
              Kind::dataCorrupted);
}

TEST(JsonDecoding, DatesCountSecondsFromTwoThousandOne) {
    // The number is seconds from 2001-01-01T00:00:00Z, so -1 lands on the last second of 2000. The
    // 978307200 seconds separate that reference from 1970. encodeDate writes the same interval
    // back as a plain number.
    EXPECT_EQ(decode<Date>(parse("[0]")[0]).iso8601(), "2001-01-01T00:00:00.000Z");
    EXPECT_EQ(decode<Date>(parse("[1.5]")[0]).iso8601(), "2001-01-01T00:00:01.500Z");
    EXPECT_EQ(decode<Date>(parse("[-1]")[0]).iso8601(), "2000-12-31T23:59:59.000Z");
    EXPECT_DOUBLE_EQ(decode<Date>(parse("[0]")[0]).timeIntervalSince1970(), 978307200.0);
    EXPECT_EQ(encodeDate(Date::sinceReferenceDate(2.25)), Json(2.25));
}

TEST(JsonDecoding, DataIsStrictBase64) {
    // "AAEC/w==" yields bytes 0, 1, 2 and 255, and an empty string yields empty Data.
    EXPECT_EQ(decode<Data>(parse(R"(["AAEC/w=="])")[0]), (Data{0, 1, 2, 255}));
    EXPECT_EQ(decode<Data>(parse(R"([""])")[0]), Data{});
    EXPECT_EQ(encodeData(Data{'h', 'i'}), Json("aGk="));
    // These are refused in order: a length that is not a multiple of four, padding before the end,
    // data after padding, whitespace, and a character outside the alphabet.
    for (const char* bad : {R"(["AAE"])", R"(["A=AA"])", R"(["AA==AAAA"])", R"(["AA E"])", R"(["AA*="])"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(decodingErrorOf([&] { decode<Data>(parse(bad)[0]); }).kind(), Kind::dataCorrupted);
    }
    EXPECT_EQ(decodingErrorOf([] { decode<Data>(parse("[12]")[0]); }).kind(), Kind::typeMismatch);
}

TEST(JsonDecoding, ListsAndMaps) {
    EXPECT_TRUE(decode<std::vector<Detail>>(parse("[]")).empty());
    const auto m = decode<std::map<std::string, std::string>>(parse(R"({"username": "u", "authserver": "wss://x"})"));
    EXPECT_EQ(m.at("authserver"), "wss://x");
    // For a map, the path segment of a bad value is its own key.
    const auto error = decodingErrorOf([] { decode<std::map<std::string, std::string>>(parse(R"({"a": "1", "b": 2})")); });
    EXPECT_EQ(error.kind(), Kind::typeMismatch);
    EXPECT_EQ(error.codingPath(), (Path{"b"}));
}

TEST(JsonDecoding, MalformedTextIsCorruptedData) {
    // These are empty input, an unclosed object, a missing value, a truncated literal, a trailing
    // comma and single-quoted keys. Decoding straight from raw Data reports unparsable text the
    // same way.
    for (const char* text : {"", "{", "{\"a\": }", "nul", "[1,]", "{'a': 1}"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decodingErrorOf([&] { parse(text); }).kind(), Kind::dataCorrupted);
    }
    EXPECT_EQ(decodingErrorOf([] { decode<Detail>(platform::dataFromString("not json")); }).kind(), Kind::dataCorrupted);
}

TEST(JsonDecoding, ErrorDescriptionsNameThePath) {
    const auto error = decodingErrorOf([] { decode<Session>(parse(R"({"to": 1, "from": 0, "userObj": {"alias": 1}})")); });
    // pathText joins the path segments with dots.
    EXPECT_EQ(error.pathText(), "userObj.alias");
    EXPECT_NE(error.description().find("userObj.alias"), std::string::npos);
    EXPECT_FALSE(error.localizedDescription().empty());
    const auto held = std::make_exception_ptr(error);
    // errorAs recovers the error through its platform::Error base from an exception_ptr, and it
    // carries a fixed domain string.
    const auto* asBase = platform::errorAs<platform::Error>(held);
    ASSERT_NE(asBase, nullptr);
    EXPECT_EQ(asBase->domain(), "platform.json.DecodingError");
}

TEST(JsonEncoding, OnlyObjectsAndArraysAtTheTop) {
    EXPECT_EQ(serialize(Json::object({{"a", 1}})), R"({"a":1})");
    // Passing true pretty-prints with two-space indentation. Without it, output has no whitespace.
    EXPECT_EQ(serialize(Json::array({1, 2}), true), "[\n  1,\n  2\n]");
    for (const Json& top : {Json(1), Json("text"), Json(nullptr), Json(true)}) {
        SCOPED_TRACE(top.dump());
        EXPECT_THROW(serialize(top), EncodingError);
    }
    // Bytes that are not valid UTF-8 in a string make serialization throw.
    EXPECT_THROW(serialize(Json::object({{"bad", std::string("\xff\xfe")}})), EncodingError);
}

namespace {

// Copying, writing and masking a value recurse once per level: text nested deeper than the limit is
// refused before any of that can run, however it is shaped.
struct NestingCase {
    // name labels the case in test names and failure lines, and within says whether the text
    // should be accepted.
    std::string name;
    std::string text;
    bool within;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const NestingCase& c, std::ostream* os) { *os << c.name; }

// For example, nested(3, '[', ']') gives "[[[]]]", a depth of 3.
std::string nested(std::size_t depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); }

class JsonNestingTest : public ::testing::TestWithParam<NestingCase> {};

TEST_P(JsonNestingTest, DeepTextIsRefusedAtParseTime) {
    const auto& c = GetParam();
    // The standalone depth check, the non-throwing parse and the throwing parse must all agree on
    // each case.
    EXPECT_EQ(nestingWithin(c.text), c.within);
    EXPECT_EQ(parseOrDiscard(c.text).is_discarded(), !c.within);
    if (c.within) {
        EXPECT_NO_THROW(parse(c.text));
    } else {
        const auto error = decodingErrorOf([&] { parse(c.text); });
        EXPECT_EQ(error.kind(), Kind::dataCorrupted);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Depths, JsonNestingTest,
    ::testing::Values(NestingCase{"ArraysAtTheLimit", nested(maxNestingDepth, '[', ']'), true},
                      NestingCase{"ArraysOneOverTheLimit", nested(maxNestingDepth + 1, '[', ']'), false},
                      NestingCase{"ArraysHundredThousandDeep", nested(100000, '[', ']'), false},
                      NestingCase{"ObjectsHundredThousandDeep",
                                  [] {
                                      std::string text;
                                      // Each pass adds one object level, giving {"a":{"a":...1}}
                                      // nested 100000 deep.
                                      for (int i = 0; i < 100000; ++i) text += R"({"a":)";
                                      return text + "1" + std::string(100000, '}');
                                  }(),
                                  false},
                      NestingCase{"BracketsInsideStringsDoNotCount",
                                  "[\"" + std::string(10000, '[') + "\\\"" + std::string(10000, '{') + "\"]", true},
                      NestingCase{"ClosingBracketsInsideStringsDoNotHideDepth",
                                  "[\"" + std::string(1000, ']') + "\"," + nested(maxNestingDepth, '[', ']') + "]", false},
                      NestingCase{"SiblingsDoNotAddUp", "[" + nested(300, '[', ']') + "," + nested(300, '[', ']') + "]", true}),
    [](const ::testing::TestParamInfo<NestingCase>& info) { return info.param.name; });

}  // namespace
