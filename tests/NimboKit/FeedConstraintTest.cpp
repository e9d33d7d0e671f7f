/*
 * Checks the FeedConstraint helpers: exact parsing of raw names, the media server's names, fixed
 * hash values, conversion to and from a media map, set-style comparison and order-keeping
 * de-duplication. A last test checks that NBLog is one shared instance. The same() cases run
 * through a parameterised suite with both argument orders.
 */
#include <gtest/gtest.h>

#include "NimboKit/Client/NBLog.hpp"
#include "NimboKit/Conference/FeedConstraint.hpp"
#include "tests/NimboKit/MediaKinds.hpp"

using namespace NimboKit;

namespace {

using nimbotest::audio;
using nimbotest::video;

}  // namespace

// Only the exact lowercase names parse. Changed case, a trailing space, empty text and the medium
// name "sfuvideo" all give no value. toString returns the raw name, while Medium::of returns the
// server's medium name.
TEST(FeedConstraint, RawValuesAreExactAndMapToTheMediaServerNames) {
    EXPECT_EQ(feedConstraintFromString("video"), video);
    EXPECT_EQ(feedConstraintFromString("audio"), audio);
    for (const char* text : {"Video", "AUDIO", "video ", "", "sfuvideo"}) EXPECT_FALSE(feedConstraintFromString(text)) << text;
    EXPECT_STREQ(toString(video), "video");
    EXPECT_STREQ(Medium::of(video), "sfuvideo");
    EXPECT_STREQ(Medium::of(audio), "sipcall");
    EXPECT_EQ(std::hash<FeedConstraint>{}(video), 0u);
    EXPECT_EQ(std::hash<FeedConstraint>{}(audio), 1u);
}

TEST(FeedConstraint, MediaMapsBothWays) {
    EXPECT_TRUE(toMediaConstraints({}).empty());
    EXPECT_EQ(toMediaConstraints({video}), (MediaMap{{"video", true}}));
    // A repeated kind gives one map entry: {audio, video, audio} gives two keys.
    EXPECT_EQ(toMediaConstraints({audio, video, audio}), (MediaMap{{"audio", true}, {"video", true}}));

    EXPECT_FALSE(fromMediaConstraints({}));
    EXPECT_EQ(fromMediaConstraints({{"video", false}, {"audio", false}}), std::vector<FeedConstraint>{});
    EXPECT_EQ(fromMediaConstraints({{"video", true}, {"audio", false}}), std::vector<FeedConstraint>{video});
    // The result lists video before audio whatever order the map is written in. Unknown keys such
    // as "screen" are dropped.
    EXPECT_EQ(fromMediaConstraints({{"audio", true}, {"video", true}}), (std::vector<FeedConstraint>{video, audio}));
    EXPECT_EQ(fromMediaConstraints({{"video", true}, {"screen", true}}), std::vector<FeedConstraint>{video});
}

// same is the expected result of same() in both directions.
struct SameCase {
    const char* name;
    std::vector<FeedConstraint> lhs;
    std::vector<FeedConstraint> rhs;
    bool same;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] static void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }

class FeedConstraintSame : public ::testing::TestWithParam<SameCase> {};

// Kinds compare as sets, so a repeated kind can neither hide a missing one nor ask for a second publisher.
TEST_P(FeedConstraintSame, ComparesAsSets) {
    const auto& c = GetParam();
    // Each case is also checked with its sides swapped, so the comparison must be symmetric.
    EXPECT_EQ(same(c.lhs, c.rhs), c.same);
    EXPECT_EQ(same(c.rhs, c.lhs), c.same);
}

// The lambda names each instantiated test after its case.
INSTANTIATE_TEST_SUITE_P(Lists, FeedConstraintSame,
                         ::testing::Values(SameCase{"bothEmpty", {}, {}, true},
                                           SameCase{"orderIgnored", {video, audio}, {audio, video}, true},
                                           SameCase{"missingKind", {video}, {video, audio}, false},
                                           SameCase{"repeatDoesNotHideAMissingKind", {video, video}, {video, audio}, false},
                                           SameCase{"repeatIsTheSameSet", {video, video}, {video}, true},
                                           SameCase{"emptyAgainstOne", {}, {audio}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FeedConstraint, DistinctKeepsFirstOccurrences) {
    // Each kind keeps the place of its first occurrence: {audio, video, audio, video} gives
    // {audio, video}.
    EXPECT_EQ(distinct({audio, video, audio, video}), (std::vector<FeedConstraint>{audio, video}));
}

TEST(NBLog, IsOneProcessWideLoggerWithItsConsole) {
    auto& log = NBLog::sharedInstance();
    // The second call must return the same object. The logger names itself "NimboSDK" and owns a
    // "NimboSDK.console" destination.
    EXPECT_EQ(&log, &NBLog::sharedInstance());
    EXPECT_EQ(log.identifier(), "NimboSDK");
    EXPECT_TRUE(log.destination("NimboSDK.console"));
}
