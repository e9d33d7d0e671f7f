/*
 * Tests MediaProvider's static helpers: the media label, camera lookup by position, the default
 * format and the default frame rate. Each test checks both results and the lines that reach NBLog.
 * The fixture adds a capturing destination in SetUp and removes it by name in TearDown. TearDown
 * also restores the default device list, so device lists set by one test do not reach the next.
 * format() builds synthetic capture formats for the cases.
 */
#include <gtest/gtest.h>

#include <regex>

#include "NimboKit/Client/NBLog.hpp"
#include "NimboKit/Conference/MediaProvider.hpp"
#include "platform/webrtc/CameraVideoCapturer.hpp"
#include "tests/support/LowerLayerDebug.hpp"

using namespace NimboKit;
using platform::webrtc::CameraVideoCapturer;
using platform::webrtc::CaptureDevice;
using platform::webrtc::CaptureFormat;
using platform::webrtc::CapturePosition;

namespace {

// Height is width*9/16, with one range from 1 to max per entry. For example, format(1280, {30}) is
// 1280x720 with a 1–30 range.
CaptureFormat format(int width, std::vector<double> maxima) {
    CaptureFormat f{width, width * 9 / 16, {}};
    for (const auto max : maxima) f.videoSupportedFrameRateRanges.push_back({1, max});
    return f;
}

// Captures NBLog's lines and restores the device list.
class MediaProviderTest : public ::testing::Test {
protected:
    testsupport::LowerLayerDebugOn debugLines_;
    void SetUp() override { NBLog::sharedInstance().add(lines); }
    void TearDown() override {
        // The name must match the one given to the destination in the lines field, or the
        // destination stays attached to the shared logger.
        NBLog::sharedInstance().remove("media-provider.capture");
        CameraVideoCapturer::setCaptureDevices(CameraVideoCapturer::defaultCaptureDevices());
    }
    // Keeps only each record's message text, dropping its other fields.
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const auto& record : lines->records()) result.push_back(record.message);
        return result;
    }

    std::shared_ptr<platform::log::CapturingDestination> lines =
        std::make_shared<platform::log::CapturingDestination>("media-provider.capture");
};

}  // namespace

TEST_F(MediaProviderTest, LabelIsPrefixHyphenAndAFreshUpperCaseUuid) {
    const auto label = MediaProvider::mediaLabel("iOSDevice");
    // The prefix "iOSDevice" is 9 characters, then 1 hyphen and a 36-character UUID, which makes
    // 46. A second call must differ, so each label is fresh.
    EXPECT_EQ(label.size(), 46u);
    EXPECT_TRUE(std::regex_match(label, std::regex("iOSDevice-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_NE(label, MediaProvider::mediaLabel("iOSDevice"));
}

// With two front cameras, the first in list order wins. The unspecified position matches no
// device. An empty device list gives nothing, and no call logs anything.
TEST_F(MediaProviderTest, FirstDeviceAtThePositionOrNone) {
    CameraVideoCapturer::setCaptureDevices({CaptureDevice{"back-1", "Back", CapturePosition::back, {format(1280, {30})}},
                                            CaptureDevice{"front-1", "Front 1", CapturePosition::front, {format(1280, {30})}},
                                            CaptureDevice{"front-2", "Front 2", CapturePosition::front, {format(640, {30})}}});
    EXPECT_EQ(MediaProvider::findDeviceFor(CapturePosition::front)->uniqueID, "front-1");
    EXPECT_EQ(MediaProvider::findDeviceFor(CapturePosition::back)->uniqueID, "back-1");
    EXPECT_FALSE(MediaProvider::findDeviceFor(CapturePosition::unspecified));
    CameraVideoCapturer::setCaptureDevices({});
    EXPECT_FALSE(MediaProvider::findDeviceFor(CapturePosition::front));
    EXPECT_TRUE(messages().empty()) << "nothing is logged";
}

// The first format is chosen even though a later one has a higher frame rate. The full list is
// logged before the choice. With no formats, no value comes back and only the empty list is
// logged.
TEST_F(MediaProviderTest, FirstFormatIsChosenAndLogged) {
    const CaptureDevice device{"front-1", "Front", CapturePosition::front, {format(1920, {30}), format(1280, {60}), format(640, {15})}};
    CameraVideoCapturer::setCaptureDevices({device});
    const auto chosen = MediaProvider::defaultFormat(device);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, device.formats[0]);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Supported device formats: " + platform::webrtc::describe(device.formats),
                                                    "Selected format: " + device.formats[0].description()}));

    lines->clear();
    const CaptureDevice bare{"front-2", "Bare", CapturePosition::front, {}};
    CameraVideoCapturer::setCaptureDevices({bare});
    EXPECT_FALSE(MediaProvider::defaultFormat(bare));
    EXPECT_EQ(messages(), std::vector<std::string>{"Supported device formats: []"}) << "no selection is logged";
}

// maxima are the range maxima, fps is the expected integer and logged is the text expected after
// "Selected fps: ".
struct FpsCase {
    const char* name;
    std::vector<double> maxima;
    int fps;
    const char* logged;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] static void PrintTo(const FpsCase& c, std::ostream* os) { *os << c.name; }

class DefaultFps : public MediaProviderTest, public ::testing::WithParamInterface<FpsCase> {};

TEST_P(DefaultFps, HighestRangeMaximumTruncated) {
    EXPECT_EQ(MediaProvider::defaultFps(format(1280, GetParam().maxima)), GetParam().fps);
    EXPECT_EQ(messages(), std::vector<std::string>{std::string("Selected fps: ") + GetParam().logged});
}

INSTANTIATE_TEST_SUITE_P(Ranges, DefaultFps,
                         ::testing::Values(FpsCase{"highestOfThree", {15, 30, 24}, 30, "30.0"},
                                           FpsCase{"fractionalTruncated", {29.97}, 29, "29.97"},
                                           FpsCase{"noRange", {}, 0, "0.0"}),
                         [](const auto& info) { return std::string(info.param.name); });
