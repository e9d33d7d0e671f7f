// One masking rule on every path that writes server text into a line: a log line (JSON through
// redactedDump), a Socket.IO item, a stream trace (of text, and of JSON holding it).

#include <gtest/gtest.h>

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
    return shown;
}

std::string nested(std::size_t levels, const std::string& inner) {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

struct Case {
    const char* name;
    std::string text;
    std::string shown;  // the same on every path
};

const std::string kWhole(kRedacted);

const Case kCases[] = {
    // A secret name used as a member name: masked in place, every member where it stands.
    {"a repeated name, its first value holding the secret", R"({"auth":{"token":"S-1"},"auth":1})",
     R"({"auth":{"token":"<redacted>"},"auth":1})"},
    {"a repeated secret name", R"({"password":"S-2","password":null})", R"({"password":"<redacted>","password":"<redacted>"})"},
    {"text in text", R"({"data":"{\"secret\":\"S-3\"}","keep":1})", R"({"data":"{\"secret\":\"<redacted>\"}","keep":1})"},
    {"a name spelled with escapes", R"({"t\u006fken":{"a":["S-4"]},"id":7})", R"({"t\u006fken":"<redacted>","id":7})"},
    {"JSON written again as a string literal", Json(R"({"pass\u0077ord":"S-5"})").dump(),
     Json(R"({"pass\u0077ord":"<redacted>"})").dump()},
    {"a byte-order mark first", "\xEF\xBB\xBF{\"credential\":\"S-6\"}", "\xEF\xBB\xBF{\"credential\":\"<redacted>\"}"},
    {"header values", R"({"headers":{"X-Key":"S-7","n":[1]},"id":1})", R"({"headers":{"X-Key":"<redacted>","n":["<redacted>"]},"id":1})"},
    // ... masked whole where it cannot be done faithfully.
    {"a lone surrogate", R"({"t\u006fken":"S-8","note":"\ud800"})", kWhole},
    {"trailing words", R"({"cr\u0065dential":"S-9"} trailing)", kWhole},
    {"values on lines of their own", "{\"a\":1}\n{\"pass\\u0077ord\":\"S-10\"}\n", kWhole},
    {"a JSON body after words", R"(bad request: {"password":"S-11"})", kWhole},
    {"white space before a byte-order mark", " \xEF\xBB\xBF{\"token\":\"S-12\"}", kWhole},
    {"nested past the depth limit", nested(600, R"({"token":"S-13"})"), kWhole},
    {"text in text past the depth limit", Json::array({nested(510, R"({"token":"S-14"})")}).dump(),
     Json::array({kWhole}).dump()},
    {"a form field", "grant=1&access_token=S-15", kWhole},
    {"a form field in a JSON string", R"({"url":"wss://h/?x=1&token=S-16","id":2})", R"({"url":"<redacted>","id":2})"},
    // A secret word in prose, or in a value, stays readable.
    {"an error with a status", "[401] invalid token", "[401] invalid token"},
    {"a quoted name in prose", R"("password" must be at least 8 characters)", R"("password" must be at least 8 characters)"},
    {"braces around prose", "{token expired, please log in again}", "{token expired, please log in again}"},
    {"a secret word as a value", R"({"error":"invalid token","code":401})", R"({"error":"invalid token","code":401})"},
    {"brackets nested past the depth limit", nested(600, ""), nested(600, "")},
};

TEST(LogMasking, OneRuleOnEveryPath) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto shown = shownOnEveryPath(c.text);
        EXPECT_EQ(shown.logLine, c.shown) << "log line";
        EXPECT_EQ(shown.socketItem, c.shown) << "Socket.IO item";
        EXPECT_EQ(shown.traceOfText, c.shown) << "trace of the text";
        EXPECT_EQ(shown.traceOfJson, c.shown) << "trace of JSON holding it";
        EXPECT_EQ(shown.logLine.find("S-"), std::string::npos);
    }
}

}  // namespace log_masking_test
