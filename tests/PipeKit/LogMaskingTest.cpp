// One masking rule on every path that writes server text into a line: a log line (JSON through
// redactedDump), a Socket.IO item, a stream trace (of text, and of JSON holding it). The rule is
// stated by meaning, so besides the shapes seen it is checked as a property of generated texts:
// a value that follows a mark is never shown, and a text without a secret word is shown as it is.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PipeKit/Clients/SocketIOSupport.hpp"
#include "platform/log/Log.hpp"
#include "platform/log/Redact.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Trace.hpp"
#include "tests/support/LowerLayerDebug.hpp"

namespace log_masking_test {

using Json = nlohmann::json;
using platform::log::kRedacted;

// How each path shows `text`, taken back out of the line it wrote.
struct Shown {
    std::string logLine;
    std::string socketItem;
    std::string traceOfText;
    std::string traceOfJson;
    std::string maskedText;
};

std::vector<std::string> traces(const std::function<void()>& emit) {
    std::vector<std::string> lines;
    const auto previous = platform::rx::setTraceWriter([&lines](const std::string& line) { lines.push_back(line); });
    emit();
    platform::rx::setTraceWriter(previous);
    return lines;
}

// The element of the "Event next(...)" line among `lines`.
std::string nextElement(const std::vector<std::string>& lines) {
    constexpr std::string_view kNext = "Event next(";
    for (const auto& line : lines) {
        const auto at = line.find(kNext);
        if (at != std::string::npos && line.back() == ')') return line.substr(at + kNext.size(), line.size() - at - kNext.size() - 1);
    }
    ADD_FAILURE() << "no element traced";
    return {};
}

Shown shownOnEveryPath(const std::string& text) {
    testsupport::LowerLayerDebugOn debugLines;
    Shown shown;

    platform::log::Logger logger("PipeKit", platform::log::Level::debug, platform::log::Layer::lower);
    const auto sink = std::make_shared<platform::log::CapturingDestination>("capture");
    logger.add(sink);
    logger.debug([&] { return "Event " + platform::log::redactedDump(Json{{"data", text}}); });
    const auto line = sink->records().at(0).message;
    shown.logLine = Json::parse(line.substr(std::string("Event ").size())).at("data").get<std::string>();

    const auto items = PipeKit::socketio_support::logText(PipeKit::SocketIOChannel::Items{Json(text)});
    shown.socketItem = Json::parse(items).at(0).get<std::string>();

    shown.traceOfText = nextElement(traces([&] { platform::rx::Observable<std::string>::just(text).debug("text").subscribe(); }));
    const auto traced = nextElement(traces([&] { platform::rx::Observable<Json>::just(Json{{"data", text}}).debug("json").subscribe(); }));
    shown.traceOfJson = Json::parse(traced).at("data").get<std::string>();
    shown.maskedText = platform::log::maskedText(text);
    return shown;
}

std::string nested(std::size_t levels, const std::string& inner) {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Every path shows `expected` for the text, and the secret "S-..." nowhere.
void expectShownOnEveryPath(const std::string& text, const std::string& expected) {
    const auto shown = shownOnEveryPath(text);
    EXPECT_EQ(shown.logLine, expected) << "log line";
    EXPECT_EQ(shown.socketItem, expected) << "Socket.IO item";
    EXPECT_EQ(shown.traceOfText, expected) << "trace of the text";
    EXPECT_EQ(shown.traceOfJson, expected) << "trace of JSON holding it";
    EXPECT_EQ(shown.maskedText, expected) << "the text masked alone";
}

struct Case {
    const char* name;
    std::string text;
    std::string shown;  // the same on every path
};

const std::string kWhole(kRedacted);

const Case kCases[] = {
    // A member whose name holds a secret word: its value masked in place, every member where it stands.
    {"a repeated name, its first value holding the secret", R"({"auth":{"token":"S-1"},"auth":1})",
     R"({"auth":{"token":"<redacted>"},"auth":1})"},
    {"a repeated secret name", R"({"password":"S-2","password":null})", R"({"password":"<redacted>","password":"<redacted>"})"},
    {"text in text", R"({"data":"{\"secret\":\"S-3\"}","keep":1})", R"({"data":"{\"secret\":\"<redacted>\"}","keep":1})"},
    {"a name spelled with escapes", R"({"t\u006fken":{"a":["S-4"]},"id":7})", R"({"t\u006fken":"<redacted>","id":7})"},
    {"JSON written again as a string literal", Json(R"({"pass\u0077ord":"S-5"})").dump(),
     Json(R"({"pass\u0077ord":"<redacted>"})").dump()},
    {"a byte-order mark first", "\xEF\xBB\xBF{\"credential\":\"S-6\"}", "\xEF\xBB\xBF{\"credential\":\"<redacted>\"}"},
    {"header values", R"({"headers":{"X-Key":"S-7","n":[1]},"id":1})", R"({"headers":{"X-Key":"<redacted>","n":["<redacted>"]},"id":1})"},
    {"cookie inside a longer name", R"({"Set-Cookie":"sid=S-20; Path=/","id":1})", R"({"Set-Cookie":"<redacted>","id":1})"},
    {"a plural of cookie", R"({"cookies":"sid=S-21"})", R"({"cookies":"<redacted>"})"},
    {"authorization inside a longer name", R"({"Proxy-Authorization":"Basic S-22"})", R"({"Proxy-Authorization":"<redacted>"})"},
    {"a name that starts with authorization", R"({"authorizationCode":"S-23"})", R"({"authorizationCode":"<redacted>"})"},
    // Every string of JSON text, names too, follows the rule as a text of its own.
    {"JSON escaped inside prose inside a reply", R"({"error":"upstream said: {\\\"access_token\\\":\\\"S-24\\\"}"})",
     R"({"error":"<redacted>"})"},

    {"a scheme and its credential under an ordinary name", R"({"auth":"Bearer S-26"})", R"({"auth":"<redacted>"})"},
    {"a form field spelled with an escape", R"({"query":"pass\u0077ord=S-27&user=bob"})", R"({"query":"<redacted>"})"},
    {"an equals sign spelled with an escape", R"({"query":"access_token\u003dS-28"})", R"({"query":"<redacted>"})"},
    {"a form field in a JSON string", R"({"url":"wss://h/?x=1&token=S-16","id":2})", R"({"url":"<redacted>","id":2})"},
    {"a form written as a member name", R"({"grant_type=refresh&refresh_token=S-29":"rejected"})",
     R"({"<redacted>":"<redacted>"})"},
    {"a member name holding JSON text", R"({"{\"token\":\"S-30\"}":1,"id":2})",
     R"({"{\"token\":\"<redacted>\"}":"<redacted>","id":2})"},
    {"the same under headers", R"({"headers":{"{\"token\":\"S-31\"}":"v"}})",
     R"({"headers":{"{\"token\":\"<redacted>\"}":"<redacted>"}})"},
    // Any other text with a mark: masked whole.
    {"JSON escaped inside prose", R"(upstream said: {\"access_token\":\"S-32\"})", kWhole},
    {"a header line with a scheme", "Authorization: Bearer S-33", kWhole},
    {"a cookie header", "Cookie: sid=S-34", kWhole},
    {"an object as a script prints it", "Error: Invalid request { token: 'S-35', user: 'bob' }", kWhole},
    {"a bracketed form name", "user[password]=S-36&user[email]=b@example.com", kWhole},
    {"a percent-encoded query in a query", "redirect_uri=https%3A%2F%2Fapp%2Fcb%3Faccess_token%3DS-37", kWhole},
    {"a lone surrogate, as JSON's grammar allows", R"({"t\u006fken":"S-8","note":"\ud800"})",
     R"({"t\u006fken":"<redacted>","note":"\ud800"})"},
    {"trailing words", R"({"cr\u0065dential":"S-9"} trailing)", kWhole},
    {"values on lines of their own", "{\"a\":1}\n{\"pass\\u0077ord\":\"S-10\"}\n", kWhole},
    {"a JSON body after words", R"(bad request: {"password":"S-11"})", kWhole},
    {"white space before a byte-order mark", " \xEF\xBB\xBF{\"token\":\"S-12\"}", kWhole},
    {"nested past the depth limit", nested(600, R"({"token":"S-13"})"), kWhole},
    {"text in text past the depth limit", Json::array({nested(510, R"({"token":"S-14"})")}).dump(),
     Json::array({kWhole}).dump()},
    {"a form field", "grant=1&access_token=S-15", kWhole},
    {"quotes of a name at two escape levels", R"({"a":"[\\"bearer\":\"S-25\"}]"})", kWhole},
    {"a subscript of a secret name", "a=1&tokens[0]=S-39&b=2", kWhole},
    {"a secret word before a colon in prose", R"(Invalid value for "password": S-38 is too short)", kWhole},
    {"a colon anywhere later in the clause", "Token expired at 12:00 S-41", kWhole},
    // A line break a JSON string writes ("\n") ends a clause where the string stands; in other text
    // it is a backslash and a letter.
    {"a line break a string writes", R"({"note":"the secret\nquestion: none"})", R"({"note":"the secret\nquestion: none"})"},
    {"a line break written in a secret name", R"({"token\nid":"S-42"})", R"({"token\nid":"<redacted>"})"},
    {"the same name in prose", R"(see {"token\nid":"S-43"})", kWhole},
    {"a clause end in a secret name", R"({"token{x":"S-44","id":1})", R"({"token{x":"<redacted>","id":1})"},
    {"the same name in prose", R"(see {"token{x":"S-45","id":1})", kWhole},
    {"a quote in a secret name, in prose", R"(see {"token\",x":"S-47"})", kWhole},
    {"the same after a quote of prose", R"(a 5" screen said {"token\",x":"S-71"})", kWhole},
    {"escapes of two levels in a string of text in text, in prose",
     R"(see {"d":"{\"a\":\"Bearer%5C\\u0074S-48\"}"})", kWhole},
    {"the same value", R"({"d":"{\"a\":\"Bearer%5C\\u0074S-49\"}"})", R"({"d":"{\"a\":\"<redacted>\"}"})"},
    {"a secret word in a value of escaped JSON in prose, a name after it",
     R"(upstream said: {\"error\":\"invalid token\",\"path\":\"/v1\"})", R"(upstream said: {\"error\":\"invalid token\",\"path\":\"/v1\"})"},
};

// What a review of the rule found shown, each as it was seen.
const Case kFound[] = {
    // Values under "headers" in text that is not one JSON value, or that is one only by JSON's
    // grammar (a lone surrogate escape, as a cut emoji leaves).
    {"headers beside a lone surrogate", R"({"headers":{"X-Api-Key":"S-50"},"name":"\ud83d"})",
     R"({"headers":{"X-Api-Key":"<redacted>"},"name":"\ud83d"})"},
    {"an ordinary header beside a lone surrogate", R"({"headers":{"X-Custom":"S-51"},"name":"\udc00"})",
     R"({"headers":{"X-Custom":"<redacted>"},"name":"\udc00"})"},
    {"headers nested past the limit", nested(600, R"({"headers":{"X-Custom":"S-52"}})"), kWhole},
    {"headers followed by a NUL", std::string(R"({"headers":{"X-Custom":"S-53"}})") + '\0', kWhole},
    {"headers after another value", "{\"a\":1}\n{\"headers\":{\"X-Custom\":\"S-54\"}}", kWhole},
    {"headers after prose", R"(Request failed with status code 401 {"headers":{"X-Custom":"S-55"}})", kWhole},
    // A secret word and whatever else the name holds before its ":" or "=".
    {"a space in a name in prose", R"(upstream said: {"Secret Answer":"S-56"})", kWhole},
    {"a space in a name beside a refused string", R"({"Password Confirmation":"S-57","x":"\q"})", kWhole},
    {"a space in a name beside a lone surrogate", R"({"Password Confirmation":"S-58","x":"\udc00"})",
     R"({"Password Confirmation":"<redacted>","x":"\udc00"})"},
    {"a slash after the word", "token/v2=S-59", kWhole},
    {"brackets after the word", "password(new)=S-60", kWhole},
    {"a hash after the word", "token#2: S-61", kWhole},
    {"bytes that are not UTF-8 after the word", "upstream said: {\"token\xff\xfe\":\"S-62\"}", kWhole},
    // A scheme's credential starts with any character, after any run of white space.
    {"a credential starting with an underscore", "Bearer _S-63", kWhole},
    {"a credential starting with a dash", "Bearer -S-64", kWhole},
    {"five spaces before the credential", "Bearer     S-65", kWhole},
    // A member's name counts in every view, as it does in prose.
    {"a name spelled with a percent escape", R"({"t%6Fken":"S-66"})", R"({"t%6Fken":"<redacted>"})"},
    {"a name spelled with an escape written twice", R"({"t\\u006fken":"S-67"})", R"({"t\\u006fken":"<redacted>"})"},
    // "headers" with a line break before its ':' in text that is not one JSON value.
    {"headers and a line break before the colon, after prose", "x {\"headers\"\n:{\"X-Session\":\"S-80\"}}", kWhole},
    {"the same with a carriage return", "x {\"headers\"\r:{\"X\":\"S-81\"}}", kWhole},
    {"the same beside a lone surrogate", "{\"headers\"\n:{\"X\":\"S-82\"},\"n\":\"\\ud83d\"} x", kWhole},
    {"the same after another value", "{\"a\":1}\n{\"headers\"\n:{\"X\":\"S-83\"}}", kWhole},
    {"the same nested past the limit", nested(600, "{\"headers\"\n:{\"X\":\"S-84\"}}"), kWhole},
    {"the same followed by a NUL", std::string("{\"headers\"\n:{\"X\":\"S-85\"}}") + '\0', kWhole},
    {"the same as text in a string", R"({"m":"x {\"headers\"\n:{\"X\":\"S-86\"}}"})", R"({"m":"<redacted>"})"},
    // A name with an escaped quote and a clause end, its quotes paired either way by a quote before it.
    {"after a string ending in a backslash", R"("a\\" "{"token\",x":"S-87"})", kWhole},
    {"after a path ending in a backslash", R"(saved "C:\\" then "{"password\",v2":"S-88"})", kWhole},
    // Each view undoes one kind of escape: the view with JSON escapes undone and percent escapes
    // still in counts.
    {"a JSON escape and a percent-escaped clause end", R"({"m":"api\u004bey%2C=S-89"})", R"({"m":"<redacted>"})"},
    {"the same in a query", R"({"redirect":"/cb?p\u0061ssword%2C=S-90"})", R"({"redirect":"<redacted>"})"},
    {"a percent-escaped clause end before an escaped colon", R"({"m":"token%3B\u003aS-91"})", R"({"m":"<redacted>"})"},
    {"an escape written twice before a percent-escaped equals sign", R"({"m":"token\\u003b%3DS-92"})", R"({"m":"<redacted>"})"},
    {"a line break written twice before it", R"({"m":"token\\n%3DS-93"})", R"({"m":"<redacted>"})"},
    {"a comma written twice before a percent-escaped colon", R"({"m":"password\\u002c%3AS-94"})", R"({"m":"<redacted>"})"},
    {"a percent-escaped comma before an escaped equals sign, in prose", R"(password%2C\u003dS-96)", kWhole},
    // A line break a string writes is white space after a scheme, as it ends a clause.
    {"a scheme and a written line break only", R"({"error":"Basic \n"})", R"({"error":"Basic \n"})"},
    {"a scheme, a written line break and a credential", R"({"error":"Basic \nS-95"})", R"({"error":"<redacted>"})"},
    // A name with an escaped quote after the secret word, where no pairing of quotes opens it: a
    // quote of prose holding a control character before it, or percent escapes.
    {"after a quote of prose holding a tab", "x \"a\t\\\" {\"token\\\",x\":\"S-97\"} y", kWhole},
    {"percent-encoded in a query", "q=%7B%22token%5C%22%2Cx%22%3A%22S-98%22%7D", kWhole},
    // A string in prose reads as the line writes it, as the same string alone does: "\bearer\n"
    // there is a scheme a line break follows, though the views of the prose read "\b" as one
    // character.
    {"a scheme after \\b in quoted prose", R"(x "\bearer\nS-100")", kWhole},
    {"the same with \\r, after a value", R"({"a":1} "\basic\rS-101")", kWhole},
    {"the same inside a sentence", R"(Request failed: "a \bearer\nS-102" (401))", kWhole},
    // A \u that no hex digits follow is no escape, and cuts none after it.
    {"a string after \\u and a quote", R"(see \u"\/\\token\u003dS-103")", kWhole},
    {"the same after a quote of prose", R"("\u\"a\\token\u003dS-104")", kWhole},
    {"a scheme the same way", R"(see \u"\/\\bearer\u0020S-105")", kWhole},
    {"the same with no quote", R"(see \u\/a\\token\u003dS-106)", kWhole},
    // A backslash before a value's opening quote, no quote before it opening a string.
    // A name with a quote a level deeper before the secret word, and one of that level after it.
    {"a deeper quote before the word, percent-encoded", "q=%7B%22a%5C%22token%5C%22%2Cx%22%3A%22S-109%22%7D", kWhole},
    {"the same after a quote of prose ending in a backslash", R"(saved "C:\" {"a\"token\",x":"S-110"})", kWhole},
    {"the same as escaped JSON in prose", R"(body: {\"a\\\"token\\\",x\":\"S-111\"})", kWhole},
    {"a backslash before a string of escaped text", R"(\"\"\u0074%5C\\u007500\u0036\u0066k\u0065\u005Cu\u003006e\\u003\u0044S-107\"")",
     kWhole},
};

// The texts of kFound that are one JSON value, given as the value parsed: every path that writes
// a value hides what the text paths hide.
TEST(LogMasking, AParsedValueHidesWhatItsTextHides) {
    for (const auto& c : kFound) {
        const auto value = Json::parse(c.text, nullptr, false);
        if (value.is_discarded()) continue;
        SCOPED_TRACE(c.name);
        const auto secretAt = c.text.find("S-");
        if (secretAt == std::string::npos) continue;
        const auto secret = c.text.substr(secretAt, 4);
        const bool hidden = platform::log::maskedText(c.text).find(secret) == std::string::npos;
        testsupport::LowerLayerDebugOn debugLines;
        const auto traced = nextElement(traces([&] { platform::rx::Observable<Json>::just(value).debug("json").subscribe(); }));
        for (const auto& shown : {platform::log::redactedDump(value), PipeKit::socketio_support::logText(PipeKit::SocketIOChannel::Items{value}),
                                  traced})
            EXPECT_EQ(shown.find(secret) == std::string::npos, hidden) << shown;
    }
}

TEST(LogMasking, WhatTheReviewFoundIsNotShown) {
    for (const auto& c : kFound) {
        SCOPED_TRACE(c.name);
        expectShownOnEveryPath(c.text, c.shown);
    }
    // A member's name is masked as the same string is as a value.
    EXPECT_EQ(platform::log::redactedDump(Json{{R"("\bearer\nS-108")", 1}}), R"({"\"<redacted>\"":"<redacted>"})");
}

TEST(LogMasking, OneRuleOnEveryPath) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        expectShownOnEveryPath(c.text, c.shown);
    }
}

// A secret word that no ":", "=" or credential follows is no mark: an error that says why a
// sign-in failed is what a log is for.
TEST(LogMasking, ProseWithSecretWordsStaysReadable) {
    const std::string kReadable[] = {
        "[401] invalid token",
        R"("password" must be at least 8 characters)",
        "{token expired, please log in again}",
        "Token expired at noon, please sign in again: 401",
        "cookies are disabled; the secret question was not answered",
        R"({"error":"invalid token","code":401})",
        R"({"message":"Your password is too short","fields":["password"]})",
        "The session ended: invalid token, please sign in again (\"password\" may have changed). ",
        "basically done, 100% of the bearer's files",
        "QBasic program, basically",
        // Escaped JSON after a secret word and a quote of prose: its quotes stand inside no name.
        R"(Error "E42": invalid token {\"code\":401})",
        R"(upstream said {\"error\":\"invalid_token\"}": retry)",
        R"(body {\"error\":\"invalid_token\"} saved to C:\\": done)",
        nested(600, ""),
    };
    for (const auto& text : kReadable) {
        SCOPED_TRACE(text.substr(0, 80));
        expectShownOnEveryPath(text, text);
    }
}

// Binary data shows as its size at any depth, on the paths that carry values.
TEST(LogMasking, BinaryShowsAsItsSizeAtAnyDepth) {
    const std::string secret = R"({"token":"S-40"})";
    const Json bytes = Json::binary(std::vector<std::uint8_t>(secret.begin(), secret.end()));
    const Json nestedBinary = {{"file", bytes}, {"list", Json::array({bytes})}};
    const std::string size = "<" + std::to_string(secret.size()) + " bytes>";
    const Json expected = {{"file", size}, {"list", Json::array({size})}};

    EXPECT_EQ(Json::parse(platform::log::redactedDump(nestedBinary)), expected);
    EXPECT_EQ(platform::log::redacted(nestedBinary), expected);
    EXPECT_EQ(Json::parse(PipeKit::socketio_support::logText(PipeKit::SocketIOChannel::Items{nestedBinary, bytes})),
              Json::array({expected, size}));
    testsupport::LowerLayerDebugOn debugLines;
    const auto traced = nextElement(traces([&] { platform::rx::Observable<Json>::just(nestedBinary).debug("json").subscribe(); }));
    EXPECT_EQ(Json::parse(traced), expected);
}

// Masking reads a line a few times at most, whatever its shape: the views of text past its first
// and the text inside its strings are read within one budget for the whole line, a Socket.IO
// message's items included (a floor of their own each made a message of many short texts of many
// escape levels cost some fifty plain writes).
TEST(LogMasking, MaskingReadsALineAFewTimesAtMost) {
    std::string levels = "%";
    for (int level = 0; level < 180; ++level) levels += "25";
    levels += "41";
    std::string nestedText = Json{{"token", "S-70"}, {"pad", std::string(20'000, 'x')}}.dump();
    for (int level = 2; level <= 15; ++level) nestedText = Json{{"level", level}, {"text", nestedText}}.dump();
    const std::string prose(50'000, 'p');
    std::string secretWords;
    while (secretWords.size() < 100'000) secretWords += "invalid token, retry later. ";
    const PipeKit::SocketIOChannel::Items items(2000, Json(levels));
    struct Shape {
        const char* name;
        std::function<std::string()> write;
        std::size_t size;  // of the line written plainly
    };
    const Shape shapes[] = {
        {"a short text of 180 percent levels", [&] { return platform::log::maskedText(levels); }, levels.size()},
        {"the same in a log line", [&] { return platform::log::redactedDump(Json{{"message", levels}}); },
         Json{{"message", levels}}.dump().size()},
        {"a message of 2,000 such items", [&] { return PipeKit::socketio_support::logText(items); }, Json(items).dump().size()},
        {"the same levels inside prose", [&] { return platform::log::maskedText(prose + levels + prose); },
         2 * prose.size() + levels.size()},
        {"text nested in text, 15 levels", [&] { return platform::log::redactedDump(Json{{"data", nestedText}}); },
         Json{{"data", nestedText}}.dump().size()},
        {"prose repeating a secret word", [&] { return platform::log::maskedText(secretWords); }, secretWords.size()},
    };
    using platform::log::kTextInTextFloor;
    using platform::log::kTextInTextPerByte;
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const auto before = platform::log::viewBytesExamined();
        const auto line = shape.write();
        const auto examined = platform::log::viewBytesExamined() - before;
        // A few reads of the line itself, and two (undone, then read) of the views its budget pays for.
        EXPECT_LE(examined, 3 * shape.size + 2 * (kTextInTextPerByte * shape.size + kTextInTextFloor))
            << examined << " bytes read for a line of " << shape.size;
        EXPECT_EQ(line.find("S-70"), std::string::npos);
    }
}

// Bytes that are not UTF-8 come out of every path that writes JSON as the JSON library writes
// them: one replacement character for each sequence it refuses.
TEST(LogMasking, TextThatIsNotUtf8IsWrittenAsAPlainDumpWritesIt) {
    const auto dumped = [](const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); };
    std::vector<std::string> texts = {"a\xff" "b", "\xc3", "\xe2\x82", "\xe2\x82x", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                      "\xe0\x80\x80", "\xf0\x9f\x98", "\xf0\x9f\x98y\xc3", "ok\xc3\xa9", "\xc0\xaf", "\xf5\x80"};
    std::mt19937 random(53);
    const unsigned char kBytes[] = {0x80, 0x9f, 0xa0, 0xbf, 0xc2, 0xc3, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 'x', ' '};
    for (int i = 0; i < 300; ++i) {
        std::string text;
        for (std::size_t n = random() % 9; n > 0; --n) text.push_back(static_cast<char>(kBytes[random() % std::size(kBytes)]));
        texts.push_back(text);
    }
    for (const auto& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        const Json value = {{"t", text}, {text, 1}};
        EXPECT_EQ(platform::log::redactedDump(value), dumped(value));
        EXPECT_EQ(PipeKit::socketio_support::logText(PipeKit::SocketIOChannel::Items{Json(text), value}),
                  dumped(Json::array({text, value})));
    }
}

// Texts built from a seeded mix of pieces: secret and ordinary names (with any characters around
// the secret word, its letters escaped at any level), separators, quotes, brackets, backslashes,
// escapes of every level, percent escapes, schemes and their credentials, headers, prose and JSON
// around them, lone surrogates, strings the reader refuses, nesting past the limit.
class TextGenerator {
public:
    explicit TextGenerator(std::uint32_t seed) : random_(seed) {}

    // A text holding `marker` only as a value that follows a mark.
    std::string marked(const std::string& marker) { return shaped(markedPiece(marker), true); }

    // A text without any secret word, in the same shapes.
    // Never nested past the limit: the many levels of escapes the generator makes would be read
    // in long views, past the line's budget of text in text.
    std::string ordinary() { return shaped(ordinaryPiece(), false); }

    // One JSON value, as text, of a few members: some secret (a secret name, a value under
    // "headers", a marked string), some not; each member's value holds a marker of its own.
    std::string value(const std::vector<std::string>& markers) {
        std::string text = "{";
        for (const auto& marker : markers) {
            if (text.size() > 1) text += ',';
            switch (pick(6)) {
                case 0: text += "\"" + secretJsonName() + "\":" + dumped(Json(marker)); break;
                case 1:
                    text += std::string(R"("headers")") + any({"", "\n", " ", "\r"}) + R"(:{")" + ordinaryName() + "\":" +
                            dumped(Json(marker)) + "}";
                    break;
                case 2: text += "\"" + ordinaryName() + "\":" + dumped(Json(markedPiece(marker))); break;
                case 3:
                    // Escapes of two kinds written as they stand in the string: a view undoes one kind.
                    text += "\"" + ordinaryName() + "\":\"" + secretName() + any({"%2C", "%3B", "\\n", "\\\\n", "\\u003b", "%26"}) +
                            any({"=", ":", "%3D", "\\u003a"}) + marker + "\"";
                    break;
                default: text += "\"" + ordinaryName() + "\":" + dumped(Json(ordinaryValue() + " " + marker));
            }
        }
        text += pick(3) == 0 ? R"(,"note":"\ud83d"})" : "}";
        // Now and then carried as JSON text in a string of a value around it.
        if (pick(3) == 0) text = dumped(Json{{"data", text}});
        return text;
    }

    static std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

private:
    // `piece` encoded up to three times, then wrapped up to four times (`nest`: nested past the
    // limit among them).
    std::string shaped(std::string text, bool nest) {
        for (std::size_t encodings = pick(3); encodings > 0; --encodings) text = encoded(text);
        for (std::size_t wrappers = pick(4); wrappers > 0; --wrappers) text = wrapped(text, nest);
        return text;
    }

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    template <std::size_t N>
    const char* any(const char* const (&choices)[N]) {
        return choices[pick(N)];
    }

    std::string anyCase(std::string word) {
        switch (pick(3)) {
            case 0: return word;
            case 1:
                for (auto& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                return word;
            default: word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0]))); return word;
        }
    }

    // A letter spelled as an escape, escaped again up to three times: a JSON escape or a percent
    // escape first, then each level written as the inside of a JSON string or percent-encoded.
    std::string escapedLetter(char letter) {
        char escape[8];
        if (pick(2) == 0)
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(letter));
        else
            std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(letter));
        std::string out = escape;
        for (std::size_t levels = pick(4); levels > 0; --levels) {
            const bool json = pick(2) == 0;
            std::string next;
            for (const char c : out) {
                if (c == '\\')
                    next += json ? "\\\\" : "%5C";
                else if (c == '%' && !json)
                    next += "%25";
                else
                    next += c;
            }
            out = next;
        }
        return out;
    }

    // A secret word inside a longer name, with any characters around it, now and then with a
    // letter spelled as an escape.
    std::string secretName() {
        static const char* const kWords[] = {"token",  "password", "passwd", "secret",  "credential", "cookie", "authorization",
                                             "bearer", "apikey",   "api_key", "api-key", "privatekey", "private_key"};
        static const char* const kPrefixes[] = {"", "", "access_", "refresh_", "x-", "user[", "Set-", "my", "Your ", "X-", "(", "#"};
        static const char* const kSuffixes[] = {"", "", "_id", "s", "]", "Code", "-value", "[0]", " Answer", " Confirmation",
                                                "/v2", "(new)", "#2", " \xc3\xa9t\xc3\xa9", "\xff\xfe", " of the user"};
        auto word = anyCase(any(kWords));
        if (pick(3) == 0) {
            const auto at = pick(word.size());
            word = word.substr(0, at) + escapedLetter(word[at]) + word.substr(at + 1);
        }
        return std::string(any(kPrefixes)) + word + any(kSuffixes);
    }

    // A secret name as a JSON name writes it: now and then with an escaped quote and a clause
    // end after the word, so that a quote before it pairs the quotes around it either way.
    std::string secretJsonName() { return secretName() + any({"", "", "", "\\\",v2", "\\\",x"}); }

    std::string separators() {
        static const char* const kSeparators[] = {"\"", "'", " ", "]", "\\", "\\\"", "`", ")", "/", "(", "#", " is "};
        std::string out;
        for (std::size_t n = pick(4); n > 0; --n) out += any(kSeparators);
        return out;
    }

    // A scheme, any run of white space, and a credential starting with any character.
    std::string schemeCredential(const std::string& marker) {
        static const char* const kSchemes[] = {"Bearer", "bearer", "Basic", "BASIC"};
        static const char* const kFirst[] = {"", "", "_", "-", ".", "/", "~", "\"", "#", "=", "\xc3\xa9"};
        std::string spaces;
        for (std::size_t n = 1 + pick(6); n > 0; --n) spaces += any({" ", " ", "\t"});
        return std::string(any(kSchemes)) + spaces + any(kFirst) + marker;
    }

    std::string markedPiece(const std::string& marker) {
        switch (pick(9)) {
            case 0:
            case 1: return secretName() + separators() + any({":", "="}) + any({"", " ", "\"", "'"}) + marker;
            case 2: return schemeCredential(marker);
            case 3: return "{ " + secretName() + ": '" + marker + "', user: 'bob' }";
            case 4: {
                // JSON with a secret member: its value a string, an object or an array.
                const Json value = pick(3) == 0 ? Json{{"v", marker}} : pick(2) == 0 ? Json::array({1, marker}) : Json(marker);
                return "{\"" + secretName() + "\":" + dumped(value) + ",\"id\":" + std::to_string(pick(100)) + "}";
            }
            case 5: {
                // Headers, as JSON or as header lines.
                const Json value = pick(2) == 0 ? Json(marker) : Json::array({marker});
                switch (pick(4)) {
                    case 0: return R"({"headers":{")" + ordinaryName() + "\":" + dumped(value) + "}}";
                    case 1: return "X-Api-Key: " + marker;
                    case 2: return "Authorization: " + schemeCredential(marker);
                    default: return "Cookie: sid=" + marker + "; Path=/";
                }
            }
            default: return "a=1&" + secretName() + "=" + marker + "&b=2";
        }
    }

    std::string ordinaryName() {
        static const char* const kNames[] = {"user", "id",        "name",     "error",      "message", "code",
                                             "room", "query",     "data",     "note",       "status",  "Display Name",
                                             "v2/path", "note(1)", "tag#2", "caf\xc3\xa9"};
        return anyCase(any(kNames));
    }

    std::string ordinaryValue() {
        static const char* const kValues[] = {"bob", "42", "invalid value", "expired", "a\\\"b", "caf\\u00e9", "x%20y", "1%3D2",
                                              "line\\nbreak", "[1,2]", "{x}", "ok", "\\ud83d", "%2541", "x\\\\\\\\u0041"};
        return any(kValues);
    }

    std::string ordinaryPiece() {
        switch (pick(6)) {
            case 0: return ordinaryName() + separators() + any({":", "="}) + " " + ordinaryValue();
            case 1: return "{\"" + ordinaryName() + "\":\"" + ordinaryValue() + "\",\"" + ordinaryName() + "\":" + std::to_string(pick(9)) + "}";
            case 2: return "{ " + ordinaryName() + ": '" + ordinaryValue() + "', user: 'bob' }";
            case 3: return ordinaryName() + "=" + ordinaryValue() + "&" + ordinaryName() + "=" + ordinaryValue();
            case 4: return "{\"" + ordinaryName() + "\":\"\\ud83d\",\"" + ordinaryName() + "\":[\"" + ordinaryValue() + "\"]}";
            default: return std::string(any({"[400] ", "Error: ", "", "(", "\"", "{"})) + "the request was refused " + ordinaryValue();
        }
    }

    std::string percentEncoded(const std::string& text) {
        std::string out;
        for (const char c : text) {
            switch (c) {
                case '%': out += "%25"; break;
                case '=': out += "%3D"; break;
                case ':': out += "%3A"; break;
                case '"': out += "%22"; break;
                case ' ': out += "%20"; break;
                case '&': out += "%26"; break;
                case '{': out += "%7B"; break;
                case '}': out += "%7D"; break;
                default: out += c;
            }
        }
        return out;
    }

    // The text escaped as the inside of a JSON string, or percent-encoded.
    std::string encoded(const std::string& text) {
        if (pick(3) == 0) return percentEncoded(text);
        const auto quoted = dumped(Json(text));
        return quoted.substr(1, quoted.size() - 2);
    }

    std::string prose() {
        static const char* const kProse[] = {"upstream said:", "request failed", "please retry", "the server answered",
                                             "Error: Invalid request", "[500]", "see", "while joining the room",
                                             "Request failed with status code 401"};
        return any(kProse);
    }

    std::string wrapped(const std::string& text, bool nest) {
        switch (pick(nest ? 11 : 10)) {
            case 0: return prose() + " " + text;
            case 1: return text + " " + prose();
            case 2: return dumped(Json{{ordinaryName(), text}, {"n", 1}});
            case 3: return dumped(Json::array({1, text, ordinaryName()}));
            case 4: return dumped(Json{{text, ordinaryName()}});
            case 5: return "https://app.example/cb?x=1&" + text;
            // The text itself beside another value, beside a lone surrogate or a string the
            // reader refuses, or nested past the limit.
            case 6: return std::string(any({"{\"a\":1}\n", "[1] ", "\"x\" "})) + text;
            case 7: return "[" + text + any({R"(,"\ud800"])", R"(,"\q"])", R"(,"\udc00"])"});
            case 10: return std::string(600, '[') + text + std::string(600, ']');
            default: return ordinaryName() + "=" + ordinaryValue() + any({"&", " ", ", ", "\n"}) + text;
        }
    }

    std::mt19937 random_;
};

bool holdsSecretWord(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"token", "password", "passwd", "secret", "credential", "cookie", "authorization", "bearer", "apikey",
                             "api_key", "api-key", "privatekey", "private_key", "basic", "headers"})
        if (text.find(word) != std::string::npos) return true;
    return false;
}

const std::string Shown::* const kPaths[] = {&Shown::logLine, &Shown::socketItem, &Shown::traceOfText, &Shown::traceOfJson,
                                             &Shown::maskedText};

TEST(LogMasking, AValueAfterAMarkIsNeverShownAndATextWithoutASecretWordIsShownAsItIs) {
    TextGenerator generate(20261216);
    for (int i = 0; i < 3000; ++i) {
        const auto marker = "Mq" + std::to_string(i) + "zX";
        const auto text = generate.marked(marker);
        SCOPED_TRACE(testing::PrintToString(text));
        const auto shown = shownOnEveryPath(text);
        for (const auto path : kPaths) ASSERT_EQ((shown.*path).find(marker), std::string::npos) << "shown: " << shown.*path;
    }
    for (int i = 0; i < 2000; ++i) {
        const auto text = generate.ordinary();
        ASSERT_FALSE(holdsSecretWord(text)) << "the generator made a secret word: " << text;
        SCOPED_TRACE(testing::PrintToString(text));
        const auto shown = shownOnEveryPath(text);
        for (const auto path : kPaths) ASSERT_EQ(shown.*path, text);
    }
}

// Whatever masking in place hides in a value, the same value wrapped (in prose, a quote of prose
// before it too, one holding a control character and an escaped quote, beside another value, beside a lone surrogate or a string the reader refuses,
// nested past the limit, followed by a NUL) hides too, on every path.
TEST(LogMasking, WrappingAValueNeverRevealsWhatMaskingInPlaceHides) {
    TextGenerator generate(5353);
    int hiddenInPlace = 0;
    for (int i = 0; i < 400; ++i) {
        std::vector<std::string> markers;
        for (int n = 1 + i % 4; n > 0; --n) markers.push_back("Mq" + std::to_string(i) + "n" + std::to_string(n) + "zX");
        const auto value = generate.value(markers);
        SCOPED_TRACE(testing::PrintToString(value));
        const auto inPlace = shownOnEveryPath(value);
        std::vector<std::string> hidden;
        for (const auto& marker : markers)
            if (inPlace.maskedText.find(marker) == std::string::npos) hidden.push_back(marker);
        hiddenInPlace += static_cast<int>(hidden.size());
        // Every path hides a marker, or none does: the text paths, and those that write the value
        // parsed, against the text as a line writes that value.
        const auto parsed = Json::parse(value, nullptr, false);
        const auto asWritten = parsed.is_discarded() ? std::string() : platform::log::maskedText(TextGenerator::dumped(parsed));
        for (const auto& marker : markers) {
            const bool hiddenByText = inPlace.maskedText.find(marker) == std::string::npos;
            for (const auto path : kPaths) ASSERT_EQ((inPlace.*path).find(marker) == std::string::npos, hiddenByText) << inPlace.*path;
            if (parsed.is_discarded()) continue;
            const bool hiddenAsWritten = asWritten.find(marker) == std::string::npos;
            for (const auto& shown : {platform::log::redactedDump(parsed), PipeKit::socketio_support::logText(PipeKit::SocketIOChannel::Items{parsed})})
                ASSERT_EQ(shown.find(marker) == std::string::npos, hiddenAsWritten) << shown << "\nas written: " << asWritten;
        }
        const std::string wrappings[] = {
            "Request failed with status code 401 " + value,
            "the 5\" screen said " + value,
            R"("a\\" ")" + value,
            R"(saved "C:\\" then ")" + value,
            "x \"a\t\\\" " + value,
            R"(x "a\q\" )" + value,
            "x " + value,
            value + " trailing",
            "{\"a\":1}\n" + value,
            "[" + value + R"(,"\ud800"])",
            "[" + value + R"(,"\q"])",
            R"(["\q",)" + value + "]",
            std::string(600, '[') + value + std::string(600, ']'),
            value + std::string(1, '\0'),
        };
        for (const auto& wrapped : wrappings) {
            SCOPED_TRACE(testing::PrintToString(wrapped.substr(0, 120)));
            const auto shown = shownOnEveryPath(wrapped);
            for (const auto& marker : hidden)
                for (const auto path : kPaths) ASSERT_EQ((shown.*path).find(marker), std::string::npos) << "shown: " << shown.*path;
        }
    }
    EXPECT_GT(hiddenInPlace, 400) << "the generator made values that hide little";
}

}  // namespace log_masking_test
