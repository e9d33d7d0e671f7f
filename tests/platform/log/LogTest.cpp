#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/core/ThreadName.hpp"
#include "platform/log/Log.hpp"
#include "platform/log/Redact.hpp"

using namespace platform::log;

namespace {

struct CapturedLogger {
    Logger logger{"PipeKit"};
    std::shared_ptr<CapturingDestination> sink = std::make_shared<CapturingDestination>("PipeKit.capture");
    CapturedLogger() { logger.add(sink); }
};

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

TEST(Redaction, FreeTextThatNamesASecretIsFlagged) {
    const std::pair<const char*, bool> cases[] = {
        {"Bearer abc", true},         {"my TOKEN is x", true},   {"password=hunter2", true},
        {"Cookie: a=b", true},        {"authorization failed", true}, {"joined room 7", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(mentionsSecret(text), expected) << text;
}
