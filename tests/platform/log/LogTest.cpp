#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/core/ThreadName.hpp"
#include "platform/log/Log.hpp"
#include "platform/log/Redact.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Trace.hpp"
#include "tests/support/NodeServer.hpp"

using namespace platform::log;

namespace {

struct CapturedLogger {
    Logger logger{"PipeKit"};
    std::shared_ptr<CapturingDestination> sink = std::make_shared<CapturingDestination>("PipeKit.capture");
    CapturedLogger() { logger.add(sink); }
};

// Sets the lower layers' debug switch for one test and puts the previous state back.
struct LowerLayerDebugSet {
    explicit LowerLayerDebugSet(bool on) : previous(lowerLayerDebug()) { setLowerLayerDebug(on); }
    ~LowerLayerDebugSet() { setLowerLayerDebug(previous); }
    bool previous;
};

std::vector<Level> levelsWritten(const std::vector<Record>& records) {
    std::vector<Level> levels;
    for (const auto& record : records) levels.push_back(record.level);
    return levels;
}

}  // namespace

TEST(LogLine, ShowsEveryConfiguredDetailInOrder) {
    CapturedLogger c;
    c.sink->showLogIdentifier = true;
    c.sink->showThreadName = true;
    platform::setCurrentThreadName("tester");
    c.logger.debug([] { return "hello"; });
    const auto lines = c.sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::regex form(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[PipeKit\] \[Debug\] \[tester\] )"
                          R"(\[LogTest\.cpp:\d+\] TestBody\(\) > hello$)");
    EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
    const auto record = c.sink->records()[0];
    EXPECT_EQ(record.file, "LogTest.cpp");
    EXPECT_GT(record.line, 0);
}

TEST(LogLine, HidesDetailsTheDestinationLeavesOut) {
    CapturedLogger c;
    c.sink->showDate = false;
    c.sink->showFunctionName = false;
    c.sink->showLineNumber = false;
    c.logger.error([] { return "boom"; });
    EXPECT_EQ(c.sink->lines().at(0), "[Error] [LogTest.cpp] > boom");
}

TEST(LogLevels, DropLinesBelowTheLevelWithoutBuildingThem) {
    struct Case {
        Level loggerLevel;
        Level lineLevel;
        bool written;
    };
    const Case cases[] = {
        {Level::debug, Level::debug, true},     {Level::debug, Level::verbose, false},
        {Level::error, Level::info, false},     {Level::error, Level::error, true},
        {Level::error, Level::severe, true},    {Level::none, Level::severe, false},
        {Level::verbose, Level::verbose, false},  // the destination itself stops at debug
    };
    for (const auto& c : cases) {
        CapturedLogger captured;
        captured.logger.setLevel(c.loggerLevel);
        bool built = false;
        captured.logger.log(c.lineLevel, [&] {
            built = true;
            return std::string("line");
        });
        EXPECT_EQ(captured.sink->lines().size(), c.written ? 1u : 0u) << toString(c.lineLevel);
        EXPECT_EQ(built, c.written) << toString(c.lineLevel);
    }
    EXPECT_LT(Level::warning, Level::error);
    EXPECT_FALSE(Level::none < Level::severe);
}

TEST(LogSetup, ReconfiguresTheConsoleDestination) {
    Logger logger("VelmoSDK");
    logger.setup({.level = Level::error, .showLogIdentifier = false, .showThreadName = false});
    auto console = logger.destination("VelmoSDK.console");
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(console->outputLevel.load(), Level::error);
    EXPECT_EQ(logger.level(), Level::error);
    logger.setup({.level = Level::info});
    EXPECT_EQ(logger.destination("VelmoSDK.console"), console);
    EXPECT_EQ(console->outputLevel.load(), Level::info);
}

TEST(LogThreads, ConcurrentWritersLoseNoLine) {
    CapturedLogger c;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) c.logger.info([] { return "x"; });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(c.sink->lines().size(), 1000u);
}

// An application may add a destination of its own, which may fail: the line still reaches every
// other destination, the writer never hears of it (writing a line changes nothing the writer does),
// and standard error says it once per destination.
TEST(LogDestinations, OneThatFailsKeepsTheLineFromNoneOfTheOthersAndIsReportedOnce) {
    class Failing : public Destination {
    public:
        using Destination::Destination;

    protected:
        void write(const Record&, const std::string&) override { throw std::runtime_error("disk full"); }
    };
    Logger logger("PipeKit");
    Logger other("KorClient");
    const auto first = std::make_shared<CapturingDestination>("first");
    const auto failing = std::make_shared<Failing>("failing");
    const auto last = std::make_shared<CapturingDestination>("last");
    logger.add(first);
    logger.add(failing);
    logger.add(last);
    other.add(failing);
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(logger.info([] { return std::string("hello"); }));
    EXPECT_NO_THROW(logger.error([] { return std::string("again"); }));
    EXPECT_NO_THROW(other.info([] { return std::string("elsewhere"); }));
    const auto reported = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first->lines().size(), 2u);
    EXPECT_EQ(last->lines().size(), 2u);
    EXPECT_NE(reported.find(R"(destination "failing" of logger "PipeKit" failed (disk full))"), std::string::npos) << reported;
    EXPECT_EQ(reported.find("failed", reported.find("failed") + 1), std::string::npos) << "reported more than once: " << reported;
    EXPECT_EQ(reported.find("hello"), std::string::npos) << "the line itself stays out of the report";

    // A message that fails still gives a line.
    logger.info([]() -> std::string { throw 42; });
    EXPECT_EQ(last->lines().back().substr(last->lines().back().find("> ")), "> <message failed>");
}

TEST(Redaction, MasksSecretsAtAnyDepth) {
    const auto input = nlohmann::json::parse(R"({
        "request": "login", "requestID": "r1",
        "payload": {"username": "bob", "token": "abc", "credential": {"user": "u", "pass": "p"},
                    "list": [{"access_token": "t1", "Password": "pw", "keep": 1}]},
        "headers": {"Authorization": "Bearer xyz", "X-Other": "v"},
        "grant_type": "password"
    })");
    const auto out = redacted(input);
    EXPECT_EQ(out["request"], "login");
    EXPECT_EQ(out["payload"]["username"], "bob");
    EXPECT_EQ(out["payload"]["token"], kRedacted);
    EXPECT_EQ(out["payload"]["credential"], kRedacted);
    EXPECT_EQ(out["payload"]["list"][0]["access_token"], kRedacted);
    EXPECT_EQ(out["payload"]["list"][0]["Password"], kRedacted);
    EXPECT_EQ(out["payload"]["list"][0]["keep"], 1);
    EXPECT_EQ(out["headers"]["Authorization"], kRedacted);
    EXPECT_EQ(out["headers"]["X-Other"], kRedacted);
    EXPECT_EQ(out["grant_type"], "password");  // a grant type names a method, not a secret

    const auto text = redactedDump(input);
    for (const char* secret : {"abc", "xyz", "t1", "pw", "\"p\""}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;

    const auto headers = redactedHeaders({{"Authorization", "Bearer xyz"}});
    EXPECT_EQ(headers.at("Authorization"), kRedacted);
}

// What has nothing to mask is written as the JSON library writes it, byte for byte; text that is
// not UTF-8 comes out as valid JSON all the same.
TEST(Redaction, WritesWhatHasNothingToMaskAsJsonDoes) {
    using Json = nlohmann::json;
    const auto dumped = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
    const Json values[] = {
        Json::parse(R"({"b":[1,-2,3.5,1e300,true,false,null,{},[]],"a":"x","é":"ü€😀"})"),
        Json{{"controls", std::string("\x01\b\f\n\r\t\"\\/\x1f\x7f", 12)}, {"n", 18446744073709551615ull}},
        Json::array({"{\"a\":\"b\"}", "[401] invalid token", R"({"k":"\u00e9\n"})"}),
        Json("plain"), Json(42), Json(),
    };
    for (const auto& value : values) EXPECT_EQ(redactedDump(value), dumped(value)) << dumped(value);
    for (const char* bytes : {"a\xff" "b", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80\x80", "ok\xc3\xa9"}) {
        const Json value = {{"t", bytes}};
        const auto text = redactedDump(value);
        EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded()) << text;
        if (std::string_view(bytes).starts_with("ok")) {
            EXPECT_EQ(text, dumped(value));
        }
    }
}

// Socket.IO items and control answers carry JSON as text: its secret members are masked as
// those of the JSON around it are, at any depth of such nesting, and the text stays JSON text.
TEST(Redaction, MasksSecretsInsideJsonCarriedAsText) {
    using Json = nlohmann::json;
    const Json innermost = {{"password", "pw-3"}, {"user", "ann"}};
    const Json inner = {{"token", "tk-2"}, {"nested", innermost.dump()}, {"headers", {{"X-Key", "hv-2"}}}};
    struct Case {
        const char* name;
        Json value;
        std::vector<const char*> secrets;
        std::vector<const char*> kept;
    };
    const Case cases[] = {
        {"object text in an array", Json::parse(R"({"items":["{\"token\":\"X-1\"}"]})"), {"X-1"}, {"token"}},
        {"array text", Json{{"items", Json::array({Json::array({Json{{"secret", "sc-1"}}}).dump()})}}, {"sc-1"}, {"items"}},
        {"text in text", Json::array({inner.dump()}), {"tk-2", "hv-2", "pw-3"}, {"ann", "X-Key"}},
        {"padded text", Json::array({"  " + inner.dump(2) + "\n"}), {"tk-2", "hv-2", "pw-3"}, {"ann"}},
        {"plain JSON text", Json::array({Json{{"a", 1}}.dump(), "[1,2]", "{not json", "7"}), {}, {R"({\"a\":1})", "[1,2]", "{not json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = redactedDump(c.value);
        for (const char* secret : c.secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
        for (const char* kept : c.kept) EXPECT_NE(text.find(kept), std::string::npos) << kept << " in " << text;
        EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded()) << text;
    }
    // The masked text is still the JSON text of the value, secrets aside.
    const auto out = redacted(Json{{"items", Json::array({inner.dump()})}});
    ASSERT_TRUE(out["items"][0].is_string());
    const auto reread = Json::parse(out["items"][0].get<std::string>());
    EXPECT_EQ(reread["token"], kRedacted);
    EXPECT_EQ(Json::parse(reread["nested"].get<std::string>()), (Json{{"password", kRedacted}, {"user", "ann"}}));
}

// A server's string may hold JSON text nested far deeper than any message the kit reads (brackets
// inside strings pass the message's own nesting check). A log line masking it shows it as opaque
// text: masked whole when it names a secret, else as it is; never parsed, nor walked level by level.
TEST(Redaction, TextNestedFarTooDeepInAMemberIsOpaque) {
    constexpr std::size_t levels = 200'000;
    const auto deep = [](const std::string& inner) { return std::string(levels, '[') + inner + std::string(levels, ']'); };
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"brackets only", deep(""), deep("")},
        {"a secret member inside", deep(R"({"token":"deep-secret"})"), std::string(kRedacted)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLogger log;
        const nlohmann::json event = {{"type", "cancel"}, {"requestID", c.text}};
        log.logger.debug([&] { return "Event " + redactedDump(event); });
        const auto lines = log.sink->lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].find("deep-secret"), std::string::npos) << "the secret is shown";
        EXPECT_NE(lines[0].find(R"("requestID":)" + nlohmann::json(c.shown).dump()), std::string::npos)
            << "a line of " << lines[0].size() << " bytes";
    }
}

// A line may examine the text in its text (decoded, at every level past the first) up to a budget
// that grows with the line's own text. Within it every level is masked in place; the text a level
// leaves past it cannot be looked at and is masked whole, secret or not.
TEST(Redaction, TextInTextPastTheLinesBudgetIsMaskedWhole) {
    using Json = nlohmann::json;
    const auto nestedText = [](std::size_t padding, const char* name) {
        std::string text = Json{{name, "S-deep"}, {"pad", std::string(padding, 'x')}}.dump();
        for (int level = 2; level <= 15; ++level) text = Json{{"level", level}, {"text", text}}.dump();
        return text;
    };
    const auto innermost = [](std::string text) {
        for (int level = 15; level >= 2; --level) {
            auto value = Json::parse(text, nullptr, false);
            if (!value.is_object()) return text;
            text = value["text"].get<std::string>();
        }
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        std::string innermostShown;
    };
    const Case cases[] = {
        {"within the budget, a secret", nestedText(100, "token"), Json{{"pad", std::string(100, 'x')}, {"token", kRedacted}}.dump()},
        {"within the budget, none", nestedText(100, "user"), Json{{"pad", std::string(100, 'x')}, {"user", "S-deep"}}.dump()},
        {"past it, a secret", nestedText(300'000, "token"), std::string(kRedacted)},
        {"past it, none", nestedText(300'000, "user"), std::string(kRedacted)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto line = redactedDump(Json{{"data", c.text}});
        const auto shown = Json::parse(line)["data"].get<std::string>();
        // Walked down as far as it is JSON text: to the bottom, or to the level masked whole.
        EXPECT_EQ(innermost(shown), c.innermostShown);
        EXPECT_EQ(maskedText(c.text), shown) << "a text alone is masked as a line's value";
    }
}

// JSON text inside a string that cannot be masked in place (it does not parse, or it is deeper than
// what the value around it leaves of the nesting budget) is masked whole when a secret name is used
// in it as a member name; JSON written again as a string literal is read through its escapes.
// Text that uses none is shown as it is.
TEST(Redaction, JsonTextThatIsNotReadIsMaskedWholeWhenItNamesASecret) {
    using Json = nlohmann::json;
    const auto nestedIn = [](std::size_t levels, Json value) {
        for (std::size_t i = 0; i < levels; ++i) value = Json::array({std::move(value)});
        return value;
    };
    struct Case {
        const char* name;
        Json value;
        const char* secret;
    };
    const Case cases[] = {
        {"a lone surrogate escape", Json{{"data", R"({"token":"S-1","note":"\ud800"})"}}, "S-1"},
        {"values on lines of their own", Json{{"data", "{\"a\":1}\n{\"password\":\"S-2\"}\n"}}, "S-2"},
        {"a byte-order mark", Json{{"data", "\xEF\xBB\xBF{\"credential\":\"S-3\"}"}}, "S-3"},
        {"JSON written again as a string literal", Json{{"data", Json(Json{{"token", "S-4"}}.dump()).dump()}}, "S-4"},
        {"deeper than the budget left",
         nestedIn(400, Json(std::string(200, '[') + R"({"token":"S-5"})" + std::string(200, ']'))), "S-5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = redactedDump(c.value);
        EXPECT_EQ(text.find(c.secret), std::string::npos) << text.substr(0, 200);
        EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded()) << text.substr(0, 200);
    }
    const Json plain = Json::array({"{\"a\":1}\n{\"b\":2}", Json(Json{{"a", 1}}.dump()).dump(), "{not json", "[[[1]]"});
    EXPECT_EQ(redacted(plain), plain);
}

TEST(LowerLayerDebug, ALowerLayersDebugLinesAreWrittenOnlyWhileTheSwitchIsOn) {
    Logger lower("KorClient", Level::verbose, Layer::lower);
    Logger kit("VelmoSDK", Level::verbose);
    auto lowerSink = std::make_shared<CapturingDestination>("lower.capture");
    auto kitSink = std::make_shared<CapturingDestination>("kit.capture");
    lowerSink->outputLevel = Level::verbose;
    kitSink->outputLevel = Level::verbose;
    lower.add(lowerSink);
    kit.add(kitSink);
    int built = 0;
    const auto writeEveryLevel = [&](Logger& logger) {
        logger.verbose([&] { ++built; return "v"; });
        logger.debug([&] { ++built; return "d"; });
        logger.info([&] { ++built; return "i"; });
        logger.error([&] { ++built; return "e"; });
    };

    {
        LowerLayerDebugSet off(false);
        EXPECT_FALSE(lower.isEnabled(Level::debug));
        writeEveryLevel(lower);
        writeEveryLevel(kit);
        EXPECT_EQ(levelsWritten(lowerSink->records()), (std::vector<Level>{Level::info, Level::error}));
        EXPECT_EQ(built, 6) << "a held-back line is never built";
        EXPECT_EQ(levelsWritten(kitSink->records()), (std::vector<Level>{Level::verbose, Level::debug, Level::info, Level::error}))
            << "the public kit's logger follows its own level only";
    }
    lowerSink->clear();
    {
        LowerLayerDebugSet on(true);
        writeEveryLevel(lower);
        EXPECT_EQ(levelsWritten(lowerSink->records()), (std::vector<Level>{Level::verbose, Level::debug, Level::info, Level::error}));
        // The switch lets lines through; the logger's own level still applies.
        lowerSink->clear();
        lower.setLevel(Level::info);
        writeEveryLevel(lower);
        EXPECT_EQ(levelsWritten(lowerSink->records()), (std::vector<Level>{Level::info, Level::error}));
    }

    // The platform layers' logger is a lower layer's, at debug.
    EXPECT_EQ(platformLogger().layer(), Layer::lower);
    EXPECT_EQ(platformLogger().level(), Level::debug);
}

TEST(LowerLayerDebug, StreamTracesAreWrittenOnlyWhileTheSwitchIsOn) {
    std::vector<std::string> traces;
    const auto previous = platform::rx::setTraceWriter([&traces](const std::string& line) { traces.push_back(line); });
    {
        LowerLayerDebugSet off(false);
        platform::rx::Observable<int>::just(1).debug("quiet").subscribe([](int) {});
    }
    EXPECT_TRUE(traces.empty());
    {
        LowerLayerDebugSet on(true);
        platform::rx::Observable<int>::just(1).debug("traced").subscribe([](int) {});
    }
    platform::rx::setTraceWriter(previous);
    ASSERT_FALSE(traces.empty());
    EXPECT_NE(traces[0].find("traced -> subscribed"), std::string::npos) << traces[0];
}

// Run by the test below in a process of its own, where the switch is read for the first time.
TEST(LowerLayerDebug, ChildReportsTheSwitchAtStart) {
    if (std::getenv("VELMO_LOG_TEST_CHILD") == nullptr) GTEST_SKIP() << "run by LowerLayerDebug.StartsFromTheEnvironment";
    std::printf("lower-layer debug is %s\n", lowerLayerDebug() ? "on" : "off");
}

TEST(LowerLayerDebug, StartsFromTheEnvironment) {
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "off"}, {"", "off"}, {"0", "off"}, {"1", "on"}, {"yes", "on"},
    };
    for (const auto& [value, expected] : cases) {
        std::vector<std::string> argv{"env", "-u", kLowerLayerDebugVariable, "VELMO_LOG_TEST_CHILD=1"};
        if (value) argv.push_back(std::string(kLowerLayerDebugVariable) + "=" + value);
        argv.push_back(self);
        argv.push_back("--gtest_filter=LowerLayerDebug.ChildReportsTheSwitchAtStart");
        const auto result = testsupport::runProcess(argv);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find(std::string("lower-layer debug is ") + expected), std::string::npos)
            << (value ? value : "(unset)") << ": " << result.output;
    }
}

// Server data reaches the log (a malformed event is written with its text), so masking must stay
// one pass over the text whatever it holds. Inputs of `lines` lines each naming a credential
// mark, in the shapes that made the search start over for the marks a text lacks.
namespace {

struct SdpShape {
    const char* name;
    std::string (*text)(std::size_t lines);
    std::size_t valuesPerLine;
};

std::string repeatedLines(std::size_t lines, const char* format) {
    std::string text;
    char line[160];
    for (std::size_t i = 0; i < lines; ++i) {
        std::snprintf(line, sizeof line, format, static_cast<unsigned>(i));
        text += line;
    }
    return text;
}

const SdpShape kSdpShapes[] = {
    {"ufrag lines", [](std::size_t n) { return repeatedLines(n, "a=ice-ufrag:U%u\r\n"); }, 1},
    {"pwd lines", [](std::size_t n) { return repeatedLines(n, "a=ice-pwd:P%u\n"); }, 1},
    {"candidate lines",
     [](std::size_t n) { return repeatedLines(n, "a=candidate:1 1 udp 1 127.0.0.1 %u typ host ufrag Uf network-id 1\r\n"); }, 1},
    {"marks without values", [](std::size_t n) { return repeatedLines(n, "a=ice-pwd:\r\na=ice-ufrag:\r\n"); }, 0},
    {"event text with escaped lines",
     [](std::size_t n) {
         const nlohmann::json event = {{"id", -1}, {"pathname", 7}, {"body", {{"sdp", repeatedLines(n, "a=ice-ufrag:U%u\r\n")}}}};
         return event.dump();
     },
     1},
};

}  // namespace

TEST(Redaction, MaskingIsOnePassOverTheText) {
    constexpr std::size_t lines = 1000;
    for (const auto& shape : kSdpShapes) {
        SCOPED_TRACE(shape.name);
        std::uint64_t examined[2];
        std::size_t sizes[2];
        for (int i = 0; i < 2; ++i) {
            const auto text = shape.text(lines << (3 * i));
            sizes[i] = text.size();
            const auto before = sdpBytesExamined();
            const auto masked = maskedSdp(text);
            examined[i] = sdpBytesExamined() - before;
            std::size_t redactions = 0;
            for (auto at = masked.find(kRedacted); at != std::string::npos; at = masked.find(kRedacted, at + 1)) ++redactions;
            EXPECT_EQ(redactions, (lines << (3 * i)) * shape.valuesPerLine);
        }
        // Eight times the text, eight times the work (a search starting over makes it 64).
        EXPECT_LE(examined[1], 10 * examined[0]) << examined[0] << " then " << examined[1];
        EXPECT_LE(examined[1], 16 * sizes[1]) << "bytes looked at for " << sizes[1];
    }
}

TEST(Redaction, IceCredentialsOfSessionDescriptionsAreMasked) {
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\na=ice-ufrag:Uf9x\r\na=ice-pwd:Pw+Secret/123456789abcdef\r\n"
        "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0 ufrag Uf9x network-id 1\r\n"
        "a=fingerprint:sha-256 AB:CD\r\n";
    const auto masked = maskedSdp(sdp);
    for (const char* secret : {"Uf9x", "Pw+Secret"}) EXPECT_EQ(masked.find(secret), std::string::npos) << masked;
    EXPECT_NE(masked.find("a=ice-ufrag:<redacted>\r\na=ice-pwd:<redacted>\r\n"), std::string::npos) << masked;
    EXPECT_NE(masked.find("ufrag <redacted> network-id 1"), std::string::npos) << masked;
    EXPECT_NE(masked.find("a=fingerprint:sha-256 AB:CD"), std::string::npos) << "the rest stays";
    EXPECT_EQ(maskedSdp("no description here"), "no description here");
    EXPECT_EQ(maskedSdp("a=ice-pwd:"), "a=ice-pwd:");

    // Inside JSON: as a member of a request, and as JSON text (escaped line breaks and quotes).
    const nlohmann::json request = {{"request", "open"}, {"payload", {{"jsep", {{"type", "offer"}, {"sdp", sdp}}}}}};
    const auto dumped = redactedDump(request);
    for (const char* secret : {"Uf9x", "Pw+Secret"}) EXPECT_EQ(dumped.find(secret), std::string::npos) << dumped;
    EXPECT_NE(dumped.find("a=fingerprint"), std::string::npos);
    const auto text = maskedSdp(request.dump());
    for (const char* secret : {"Uf9x", "Pw+Secret"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded()) << "still JSON: " << text;

    // Whoever writes it: a log line and a stream trace.
    LowerLayerDebugSet on(true);
    CapturedLogger c;
    c.logger.debug([&] { return "answer " + sdp; });
    ASSERT_EQ(c.sink->lines().size(), 1u);
    EXPECT_EQ(c.sink->lines()[0].find("Pw+Secret"), std::string::npos) << c.sink->lines()[0];
    std::vector<std::string> traces;
    const auto previous = platform::rx::setTraceWriter([&traces](const std::string& line) { traces.push_back(line); });
    platform::rx::Observable<std::string>::just("offer " + sdp).debug("sdp").subscribe([](const std::string&) {});
    platform::rx::setTraceWriter(previous);
    ASSERT_GE(traces.size(), 2u);
    for (const auto& line : traces) EXPECT_EQ(line.find("Pw+Secret"), std::string::npos) << line;
}
