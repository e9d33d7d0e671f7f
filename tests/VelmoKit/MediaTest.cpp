/*
 * Tests camera-format lookup, frame-rate bounds, video-permission requests and the printing of
 * call configurations. MediaInfoTest installs fake capture devices for each test and restores the
 * defaults afterwards. The permission tests preset a fake camera authorization's status and the
 * user's answer, then subscribe to the permission observable through a Recorder. They wait until
 * it completes or fails and reduce the result to an outcome string. Each row of a table is checked
 * against that string and against the number of access prompts the fake counted.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelmoKit/Call/Base/CallConfig.hpp"
#include "VelmoKit/Client/PermissionError.hpp"
#include "VelmoKit/Client/VideoPermission.hpp"
#include "VelmoKit/Media/MediaInfo.hpp"
#include "VelmoTestSupport.hpp"
#include "platform/webrtc/CameraVideoCapturer.hpp"
#include "tests/support/Wait.hpp"

namespace media_test {

using platform::device::AuthorizationStatus;
using platform::webrtc::CameraVideoCapturer;
using platform::webrtc::CaptureDevice;
using platform::webrtc::CaptureFormat;
using platform::webrtc::CapturePosition;
using platform::webrtc::FrameRateRange;
using VelmoKit::CallConfig;
using VelmoKit::MediaDirection;
using velmotest::Recorder;

// Every format built here is 1280x720 and differs only in its frame-rate ranges, so the frame-rate
// table varies nothing else.
CaptureFormat format(std::vector<FrameRateRange> ranges) { return CaptureFormat{1280, 720, std::move(ranges)}; }

class MediaInfoTest : public testing::Test {
protected:
    // setCaptureDevices changes a device list that outlives the fixture, so resetting it after
    // each test keeps one test's fake cameras out of the next.
    void TearDown() override { CameraVideoCapturer::setCaptureDevices(CameraVideoCapturer::defaultCaptureDevices()); }
    std::shared_ptr<VelmoKit::MediaInfo> info = VelmoKit::MediaInfo::create();
};

// Two cameras share the front position, and only the formats of the first one listed are expected.
// A position with no device gives an empty list rather than an error.
TEST_F(MediaInfoTest, FormatsOfTheFirstCameraAtThePosition) {
    const auto hd = format({{1, 30}});
    const auto vga = CaptureFormat{640, 480, {{1, 60}}};
    CameraVideoCapturer::setCaptureDevices({CaptureDevice{"front-1", "Front", CapturePosition::front, {hd}},
                                            CaptureDevice{"front-2", "Front wide", CapturePosition::front, {vga}}});
    EXPECT_EQ(info->formatsFor(CapturePosition::front), std::vector<CaptureFormat>{hd});
    EXPECT_TRUE(info->formatsFor(CapturePosition::back).empty());
}

// One frame-rate case: max and min are expected as ints, while the ranges may hold fractional
// rates.
struct FpsRow {
    std::string name;
    std::vector<FrameRateRange> ranges;
    int max;
    int min;
};

class FrameRates : public MediaInfoTest, public testing::WithParamInterface<FpsRow> {};

// max is expected to be the largest upper bound over all ranges and min the smallest lower bound,
// both truncated. For {15,30},{3,24} that gives 30 and 3; for {7.5,29.97} it gives 29 and 7. A
// format with no ranges gives 0 for both.
TEST_P(FrameRates, BoundsOverAllRangesTruncated) {
    const auto f = format(GetParam().ranges);
    EXPECT_EQ(info->maxFps(f), GetParam().max);
    EXPECT_EQ(info->minFps(f), GetParam().min);
}

// The generator uses each row's name as the test name, so names must be unique identifiers within
// the suite.
INSTANTIATE_TEST_SUITE_P(Ranges, FrameRates,
                         testing::Values(FpsRow{"OneTo30And60", {{1, 30}, {1, 60}}, 60, 1},
                                         FpsRow{"Overlapping", {{15, 30}, {3, 24}}, 30, 3},
                                         FpsRow{"Fractional", {{7.5, 29.97}}, 29, 7},
                                         FpsRow{"NoRanges", {}, 0, 0}),
                         [](const auto& info) { return info.param.name; });

// One permission case: the video direction, the status preset on the fake, what the fake user
// answers if prompted, the expected outcome string and the expected prompt count.
struct PermissionRow {
    std::string name;
    MediaDirection video;
    AuthorizationStatus status;
    bool userGrants;
    std::string outcome;  // "true", "false" or "denied"
    int prompts;
};

// Any PermissionError for another permission, any other error, and anything other than one value
// followed by completion each map to its own label. That way an unexpected result fails the
// comparison visibly instead of passing as "true" or "false".
std::string outcomeOf(const Recorder<bool>& recorder) {
    if (const auto* error = platform::errorAs<VelmoKit::PermissionError>(recorder.error()))
        return error->permission() == "VideoPermission" ? "denied" : "other permission";
    if (recorder.error()) return "other error";
    if (recorder.values().size() != 1 || !recorder.completed()) return "unfinished";
    return recorder.values()[0] ? "true" : "false";
}

class VideoPermission : public testing::TestWithParam<PermissionRow> {};

// The table expects the following. With no video sent, the result is true without a prompt
// whatever the status. When video is sent, authorized gives true. notDetermined prompts once and
// follows the user's answer. restricted or denied fail with the permission error and no prompt.
TEST_P(VideoPermission, AsksOnlyWhenVideoIsSent) {
    const auto& row = GetParam();
    auto camera = platform::device::CameraAuthorization::create();
    camera->setStatus(row.status);
    camera->setUserAnswer(row.userGrants);
    const auto permission = VelmoKit::askForVideoPermission(CallConfig(row.video, MediaDirection::all), camera);
    EXPECT_EQ(camera->accessPrompts(), 0);  // nothing before subscription

    Recorder<bool> recorder(permission);
    // If neither completion nor error arrives before waitUntil gives up, the ASSERT stops the test
    // before the outcome checks run against a half-finished recorder.
    ASSERT_TRUE(testsupport::waitUntil([&] { return recorder.completed() || recorder.error(); }));
    EXPECT_EQ(outcomeOf(recorder), row.outcome);
    EXPECT_EQ(camera->accessPrompts(), row.prompts);
}

INSTANTIATE_TEST_SUITE_P(
    Directions, VideoPermission,
    testing::Values(PermissionRow{"ReceiveOnlyIgnoresDenied", MediaDirection::receiveOnly, AuthorizationStatus::denied, false, "true", 0},
                    PermissionRow{"NoneIgnoresRestricted", MediaDirection::none, AuthorizationStatus::restricted, false, "true", 0},
                    PermissionRow{"AllAuthorized", MediaDirection::all, AuthorizationStatus::authorized, false, "true", 0},
                    PermissionRow{"AllAsksAndIsGranted", MediaDirection::all, AuthorizationStatus::notDetermined, true, "true", 1},
                    PermissionRow{"AllAsksAndIsRefused", MediaDirection::all, AuthorizationStatus::notDetermined, false, "false", 1},
                    PermissionRow{"SendOnlyRestricted", MediaDirection::sendOnly, AuthorizationStatus::restricted, true, "denied", 0},
                    PermissionRow{"SendOnlyDenied", MediaDirection::sendOnly, AuthorizationStatus::denied, true, "denied", 0}),
    [](const auto& info) { return info.param.name; });

// The fake's status is left unset, so the first subscription prompts and the user refuses. A
// second subscription to the same observable is expected to fail as denied, and the prompt count
// to stay at one in total.
TEST(VideoPermissionRepeat, EachSubscriptionReadsTheAuthorisationAfresh) {
    auto camera = platform::device::CameraAuthorization::create();
    camera->setUserAnswer(false);
    const auto permission = VelmoKit::askForVideoPermission(CallConfig(MediaDirection::sendOnly, MediaDirection::none), camera);
    Recorder<bool> first(permission);
    ASSERT_TRUE(testsupport::waitUntil([&] { return first.completed(); }));
    EXPECT_EQ(first.values(), std::vector<bool>{false});
    // The refusal is remembered by the platform: the second subscription fails without asking.
    Recorder<bool> second(permission);
    ASSERT_TRUE(testsupport::waitUntil([&] { return second.error() != nullptr; }));
    EXPECT_EQ(outcomeOf(second), "denied");
    EXPECT_EQ(camera->accessPrompts(), 1);
}

// The description is expected to hold both directions but not the callee given to the
// three-argument constructor. The two-argument constructor leaves the callee empty.
TEST(CallConfig, PrintsItsDirectionsOnly) {
    const CallConfig config("bob", MediaDirection::all, MediaDirection::sendOnly);
    EXPECT_EQ(config.description(), "CallConfig: videoDirection: all audioDirection: sendOnly");
    EXPECT_EQ(CallConfig(MediaDirection::none, MediaDirection::none).callee, "");
    EXPECT_STREQ(VelmoKit::toString(MediaDirection::receiveOnly), "receiveOnly");
}

// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const FpsRow& row, std::ostream* os) { *os << row.name; }
[[maybe_unused]] void PrintTo(const PermissionRow& row, std::ostream* os) { *os << row.name; }

}  // namespace media_test
