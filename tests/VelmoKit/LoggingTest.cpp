/*
 * Checks the logging surface and the client's default options. The level tests pin each raw value
 * to its level and its ordering, and the logger tests show one logger shared process-wide. Through
 * `LogCapture`, they also check that lines below the set level are dropped without their message
 * closures running. Calls to `VelmoLog::change` alter that shared logger, so each test that
 * changes it puts a level back before it ends.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VelmoKit/Client/VelmoClientOptions.hpp"
#include "VelmoKit/Level.hpp"
#include "VelmoKit/VelmoLog.hpp"
#include "VelmoTestSupport.hpp"

namespace logging_test {

using VelmoKit::Level;
using VelmoKit::VelmoLog;

// Raw values span 0 (verbose) to 6 (none), so 7 and -1 give nullopt; none ranks above severe, so
// `none < severe` is false.
TEST(Level, RawValuesAndOrder) {
    EXPECT_EQ(VelmoKit::levelFromRawValue(0), Level::verbose);
    EXPECT_EQ(VelmoKit::levelFromRawValue(6), Level::none);
    EXPECT_EQ(VelmoKit::levelFromRawValue(7), std::nullopt);
    EXPECT_EQ(VelmoKit::levelFromRawValue(-1), std::nullopt);
    EXPECT_LT(Level::warning, Level::error);
    EXPECT_FALSE(Level::none < Level::severe);
    EXPECT_EQ(VelmoKit::rawValue(Level::severe), 5);
    EXPECT_EQ(VelmoKit::toLogLevel(Level::info), platform::log::Level::info);
    EXPECT_EQ(VelmoKit::toLogLevel(Level::none), platform::log::Level::none);
}

TEST(VelmoLog, OneProcessWideLoggerWithItsOwnConsole) {
    std::vector<platform::log::Logger*> seen(8);
    std::vector<std::thread> threads;
    // Eight threads race on the first call; every pointer must equal the first, so only one logger
    // exists.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &VelmoLog::sharedInstance(); });
    for (auto& thread : threads) thread.join();
    for (auto* logger : seen) EXPECT_EQ(logger, seen[0]);

    auto& logger = VelmoLog::sharedInstance();
    EXPECT_EQ(logger.identifier(), "VelmoSDK");
    EXPECT_NE(logger.destination("VelmoSDK.console"), nullptr);
}

TEST(VelmoLog, ChangeSetsTheLevelBelowWhichLinesAreDropped) {
    {
        velmotest::LogCapture log(Level::error);
        VelmoLog::sharedInstance().info([] { return std::string("dropped"); });
        VelmoLog::sharedInstance().error([] { return std::string("written"); });
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].message, "written");
        // gtest's generated method body is named `TestBody`, so that is the function the record
        // carries.
        EXPECT_EQ(log.records()[0].function, "TestBody()");
    }
    {
        velmotest::LogCapture log(Level::none);
        bool built = false;
        // At level none even severe is dropped, and `built` staying false shows the closure was
        // never called.
        VelmoLog::sharedInstance().severe([&] {
            built = true;
            return std::string("never");
        });
        EXPECT_TRUE(log.records().empty());
        EXPECT_FALSE(built);  // messages below the level cost nothing
    }
    // The standard set-up: the console shows function, level, file, line and date, no identifier
    // and no thread name.
    VelmoLog::change(Level::info);
    const auto console = VelmoLog::sharedInstance().destination("VelmoSDK.console");
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(console->outputLevel.load(), platform::log::Level::info);
    EXPECT_FALSE(console->showLogIdentifier.load());
    EXPECT_FALSE(console->showThreadName.load());
    EXPECT_TRUE(console->showFunctionName.load());
    EXPECT_TRUE(console->showDate.load());
    // Leaves the shared logger at debug for whatever runs next in this process.
    VelmoLog::change(Level::debug);
}

TEST(VelmoClientOptions, DefaultsAreSecureDevelopmentEndpoints) {
    const VelmoKit::VelmoClientOptions options;
    // `rfind` at position 0 tests the prefix only: the shared URL must start with https.
    EXPECT_EQ(options.korUrl, options.fileSharingUrl);
    EXPECT_EQ(options.korUrl.rfind("https://", 0), 0u);
    EXPECT_EQ(options.logLevel, Level::debug);
    EXPECT_FALSE(options.acceptsSelfSignedCertificates);
}

}  // namespace logging_test
