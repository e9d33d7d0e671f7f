/*
 * Checks the core helpers one by one: UUID text, random integers, base64, error lookup through
 * exception_ptr, and conversion between the two date epochs. Each test builds its own input and
 * shares no state with the others.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/core/Base64.hpp"
#include "platform/core/Error.hpp"
#include "platform/core/Random.hpp"
#include "platform/core/Types.hpp"

using namespace platform;

// Each of 200 UUIDs must be upper-case hex with version digit 4 and a variant digit from 8 to B,
// and all 200 must differ.
TEST(Uuid, IsUpperCaseVersionFour) {
    const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto uuid = uuidString();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, StaysBelowTwoToTheThirtyOne) {
    std::int64_t highest = 0;
    for (int i = 0; i < 10000; ++i) {
        const auto n = randomInt31();
        ASSERT_GE(n, 0);
        highest = std::max<std::int64_t>(highest, n);
    }
    // Uniform over 2^31 values: ten thousand draws land in the top half almost surely.
    EXPECT_GT(highest, 1 << 30);
}

// Sizes 0 to 9 cover each remainder of the length modulo 3, so every padding form is
// round-tripped; the bytes i*37+200 wrap in uint8_t, e.g. i = 2 gives 274, stored as 18.
TEST(Base64, RoundTripsEveryRemainder) {
    for (std::size_t size = 0; size < 10; ++size) {
        Data data;
        for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<std::uint8_t>(i * 37 + 200));
        const auto text = base64::encode(data);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(base64::decode(text), data) << text;
    }
    EXPECT_EQ(base64::encode(dataFromString("foobar")), "Zm9vYmFy");
}

// errorAs yields a pointer only when the held exception is of the asked type, and nullptr for
// another type or a null exception_ptr; describe falls back to "unknown error" for a thrown int.
TEST(Errors, ErrorAsFindsTheHeldType) {
    const auto generic = std::make_exception_ptr(GenericError("test.domain", 7, "went wrong"));
    const auto* base = errorAs<Error>(generic);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->code(), 7);
    EXPECT_STREQ(base->what(), "went wrong");
    EXPECT_EQ(errorAs<GenericError>(std::make_exception_ptr(std::runtime_error("x"))), nullptr);
    EXPECT_EQ(errorAs<GenericError>(nullptr), nullptr);
    EXPECT_EQ(describe(std::make_exception_ptr(std::runtime_error("plain"))), "plain");
    EXPECT_EQ(describe(std::make_exception_ptr(42)), "unknown error");
}

// Sixty seconds past 978307200 on the Unix scale must read as 60 on the reference scale, so the
// test fixes that gap between the two epochs.
TEST(Dates, ConvertBetweenEpochs) {
    const auto d = Date::sinceUnixEpoch(978307200.0 + 60);
    EXPECT_DOUBLE_EQ(d.timeIntervalSinceReferenceDate(), 60.0);
    EXPECT_EQ(Date::fromTimePoint(d.timePoint()), d);
    EXPECT_LT(Date::sinceReferenceDate(1), Date::sinceReferenceDate(2));
}
