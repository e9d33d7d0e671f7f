/*
 * Checks conversions of ConferenceConstraint: to and from a string-to-bool media map, to and from
 * exact strings, its hash, and to FeedConstraint. Table cases run through parameterised suites
 * whose PrintTo functions and name generators use each case's name. Converting to a map gives one
 * true entry per distinct kind. Converting back keeps only true entries whose key exactly matches
 * a kind name.
 */
#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelmoKit/Conference/Model/ConferenceConstraint.hpp"

namespace conference_constraint_test {

using VelmoKit::ConferenceConstraint;
using MediaMap = std::map<std::string, bool>;
using Kinds = std::vector<ConferenceConstraint>;

constexpr auto video = ConferenceConstraint::video;
constexpr auto audio = ConferenceConstraint::audio;

struct ToMapCase {
    const char* name;
    Kinds kinds;
    MediaMap expected;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const ToMapCase& c, std::ostream* os) { *os << c.name; }

class ToMediaMap : public testing::TestWithParam<ToMapCase> {};

TEST_P(ToMediaMap, OneTrueEntryPerDistinctKindAndNeverAFalseOne) {
    EXPECT_EQ(VelmoKit::toMediaConstraints(GetParam().kinds), GetParam().expected);
}

// The last argument names each generated test after its case, so case names must be unique valid
// test identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, ToMediaMap,
                         testing::Values(ToMapCase{"Empty", {}, {}}, ToMapCase{"RepeatedVideo", {video, video}, {{"video", true}}},
                                         ToMapCase{"AudioThenVideo", {audio, video}, {{"audio", true}, {"video", true}}},
                                         ToMapCase{"AudioOnly", {audio}, {{"audio", true}}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FromMapCase {
    const char* name;
    MediaMap map;
    Kinds expected;
};
[[maybe_unused]] void PrintTo(const FromMapCase& c, std::ostream* os) { *os << c.name; }

class FromMediaMap : public testing::TestWithParam<FromMapCase> {};

TEST_P(FromMediaMap, OnlyTrueEntriesNamingAKind) {
    auto kinds = VelmoKit::fromMediaConstraints(GetParam().map);
    std::sort(kinds.begin(), kinds.end());  // the order follows the map and is not promised
    EXPECT_EQ(kinds, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromMediaMap,
    testing::Values(FromMapCase{"Empty", {}, {}}, FromMapCase{"FalseVideoTrueAudio", {{"video", false}, {"audio", true}}, {audio}},
                    FromMapCase{"BothFalse", {{"video", false}, {"audio", false}}, {}},
                    FromMapCase{"CapitalisedKeyOnly", {{"Video", true}}, {}},
                    FromMapCase{"UnknownKeyBesideVideo", {{"screen", true}, {"video", true}}, {video}},
                    FromMapCase{"Both", {{"video", true}, {"audio", true}}, {video, audio}}),
    [](const auto& info) { return std::string(info.param.name); });

// Matching is exact. A trailing space, different letter case, empty text, or a string merely
// containing a kind name all give no constraint.
TEST(ConferenceConstraintText, RawValuesAreExactAndCaseSensitive) {
    EXPECT_STREQ(VelmoKit::toString(video), "video");
    EXPECT_STREQ(VelmoKit::toString(audio), "audio");
    EXPECT_EQ(VelmoKit::conferenceConstraintFromString("audio"), audio);
    EXPECT_EQ(VelmoKit::conferenceConstraintFromString("video"), video);
    for (const auto* text : {"audio ", "AUDIO", "Video", "", "sfuvideo"})
        EXPECT_FALSE(VelmoKit::conferenceConstraintFromString(text)) << text;
    // The hash equals the enumerator's position: video 0, audio 1.
    EXPECT_EQ(std::hash<ConferenceConstraint>{}(video), 0u);
    EXPECT_EQ(std::hash<ConferenceConstraint>{}(audio), 1u);
}

TEST(ConferenceConstraintText, ListToMapAndBackKeepsEachKindOnce) {
    // Duplicates collapse in the map, so four kinds come back as two; sorted order puts video
    // before audio.
    auto back = VelmoKit::fromMediaConstraints(VelmoKit::toMediaConstraints({audio, video, audio, video}));
    std::sort(back.begin(), back.end());
    EXPECT_EQ(back, (Kinds{video, audio}));
    // Unlike the map, toFeedConstraints keeps order and duplicates one for one.
    EXPECT_EQ(VelmoKit::toFeedConstraints({audio, video, video}),
              (std::vector<NimboKit::FeedConstraint>{NimboKit::FeedConstraint::audio, NimboKit::FeedConstraint::video,
                                                     NimboKit::FeedConstraint::video}));
}

}  // namespace conference_constraint_test
