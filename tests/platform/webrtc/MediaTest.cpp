/*
 * Tests the webrtc layer: state and SDP names, the recorded global setup, the camera capturer with
 * its replaceable device list, and video views attached to tracks and streams. The capturer
 * fixture's start helper calls startCapture with a completion and waits up to five seconds for it.
 * It checks that the error returned at once matches the error the completion reports. TearDown
 * puts back the default camera list, because setCaptureDevices changes static state that later
 * tests see.
 */
#include <gtest/gtest.h>

#include <future>

#include "platform/webrtc/CameraVideoCapturer.hpp"
#include "platform/webrtc/GlobalSetup.hpp"
#include "platform/webrtc/PeerConnectionFactory.hpp"
#include "platform/webrtc/VideoView.hpp"
#include "platform/webrtc/WebRtcError.hpp"

namespace platform::webrtc {
namespace {

// The longest wait for a capturer completion.
constexpr auto kDeadline = std::chrono::seconds(5);

TEST(StateNamesTest, AreTheNamesLogLinesUse) {
    const std::vector<std::pair<SignalingState, std::string>> signaling{
        {SignalingState::stable, "stable"},
        {SignalingState::haveLocalOffer, "haveLocalOffer"},
        {SignalingState::haveLocalPrAnswer, "havelLocalPrAnswer"},
        {SignalingState::haveRemoteOffer, "haveRemoteOffer"},
        {SignalingState::haveRemotePrAnswer, "haveRemotePrAnswer"},
        {SignalingState::closed, "closed"}};
    // Each enum value must map to the exact name log lines print.
    for (const auto& [state, name] : signaling) EXPECT_EQ(toString(state), name);
    // Includes the count sentinel, which must also have a name.
    const std::vector<std::pair<IceConnectionState, std::string>> ice{
        {IceConnectionState::new_, "new"},           {IceConnectionState::checking, "checking"},
        {IceConnectionState::connected, "connected"}, {IceConnectionState::completed, "completed"},
        {IceConnectionState::failed, "failed"},       {IceConnectionState::disconnected, "disconnected"},
        {IceConnectionState::closed, "closed"},       {IceConnectionState::count, "count"}};
    for (const auto& [state, name] : ice) EXPECT_EQ(toString(state), name);
    EXPECT_STREQ(toString(IceGatheringState::complete), "complete");
    // The SDP type name is lower case, "pranswer".
    EXPECT_STREQ(toString(SdpType::prAnswer), "pranswer");
    EXPECT_EQ(sdpTypeFromString("answer"), SdpType::answer);
    // Parsing is case-sensitive: "Answer" is not recognised.
    EXPECT_EQ(sdpTypeFromString("Answer"), std::nullopt);
}

TEST(GlobalSetupTest, RecordsTheSetUpCallsInOrder) {
    // Reset first, so that setup done by other tests is not in the record.
    resetGlobalSetupForTesting();
    initFieldTrials({{kFieldTrialH264HighProfileKey, kFieldTrialEnabledValue}});
    EXPECT_TRUE(initializeSSL());
    setupInternalTracer();
    // The record lists the calls in the order they were made.
    EXPECT_EQ(globalSetupCalls(), (std::vector<std::string>{"initFieldTrials", "initializeSSL", "setupInternalTracer"}));
    EXPECT_EQ(fieldTrials().size(), 1u);
    EXPECT_TRUE(isFieldTrialEnabled(kFieldTrialH264HighProfileKey));
    EXPECT_TRUE(isSSLInitialized());
    EXPECT_TRUE(isInternalTracerSetUp());
    // Reset clears both the call record and the field trials.
    resetGlobalSetupForTesting();
    EXPECT_TRUE(globalSetupCalls().empty());
    EXPECT_FALSE(isFieldTrialEnabled(kFieldTrialH264HighProfileKey));
}

class CapturerTest : public ::testing::Test {
protected:
    // Camera devices are static, so one test's replacement would otherwise leak into the next.
    void TearDown() override { CameraVideoCapturer::setCaptureDevices(CameraVideoCapturer::defaultCaptureDevices()); }

    static std::optional<WebRtcError::Kind> kindOf(const std::exception_ptr& error) {
        const auto* e = errorAs<WebRtcError>(error);
        // Success gives no kind, a WebRtcError gives its own kind, and any other exception maps to
        // injected. A foreign error therefore never compares equal to success.
        return error ? std::optional(e ? e->kind() : WebRtcError::Kind::injected) : std::nullopt;
    }

    // The error's kind, read on the capturer's thread; none for success. What startCapture returns
    // at once must agree with what its completion reports.
    std::optional<WebRtcError::Kind> start(const CaptureDevice& device, const CaptureFormat& format, int fps) {
        std::promise<std::optional<WebRtcError::Kind>> done;
        // The completion fulfils the promise with the kind it was handed, on whatever thread runs
        // it.
        const auto returned = capturer->startCapture(device, format, fps,
                                                     [&](std::exception_ptr error) { done.set_value(kindOf(error)); });
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(kDeadline), std::future_status::ready);
        const auto reported = future.get();
        // What startCapture returned at once must equal what its completion reported.
        EXPECT_EQ(kindOf(returned), reported);
        return reported;
    }

    std::shared_ptr<CameraVideoCapturer> capturer = CameraVideoCapturer::create(VideoSource::create());
};

TEST_F(CapturerTest, ListsTheCamerasWithTheirFormatsAndFrameRates) {
    const auto devices = CameraVideoCapturer::captureDevices();
    // The default list has two cameras, front first and back second.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].position, CapturePosition::front);
    EXPECT_EQ(devices[1].position, CapturePosition::back);
    const auto formats = CameraVideoCapturer::supportedFormats(devices[1]);
    ASSERT_FALSE(formats.empty());
    EXPECT_EQ(formats, devices[1].formats);
    EXPECT_FALSE(formats[0].videoSupportedFrameRateRanges.empty());
    // The back camera's second format is 1280x720 at 1 to 60 fps, as its description shows.
    EXPECT_EQ(formats[1].description(), "CaptureFormat(1280x720, fps: [1.0-60.0])");
    // An unknown device has no formats.
    EXPECT_TRUE(CameraVideoCapturer::supportedFormats({"nope", "Nope", CapturePosition::front, {}}).empty());
}

TEST_F(CapturerTest, TheCameraListCanBeReplaced) {
    // One format, 320x240, with rates from 15 to 29.97.
    const CaptureFormat format{320, 240, {{15, 29.97}}};
    CameraVideoCapturer::setCaptureDevices({{"ext", "External", CapturePosition::unspecified, {format}}});
    ASSERT_EQ(CameraVideoCapturer::captureDevices().size(), 1u);
    const auto device = CameraVideoCapturer::captureDevices()[0];
    // 29.97 truncated is within the range; 30 is not.
    EXPECT_FALSE(start(device, format, 29));
    // start returns a kind on refusal, so EXPECT_TRUE means 30 was refused and EXPECT_FALSE above
    // means 29 was accepted.
    EXPECT_TRUE(start(device, format, 30));
    // An empty device list is allowed.
    CameraVideoCapturer::setCaptureDevices({});
    EXPECT_TRUE(CameraVideoCapturer::captureDevices().empty());
}

TEST_F(CapturerTest, StartsWithAValidCameraFormatAndRateAndStops) {
    const auto device = CameraVideoCapturer::captureDevices()[0];
    const auto format = device.formats[1];
    // The front camera's second format at 30 fps starts without error.
    ASSERT_FALSE(start(device, format, 30));
    EXPECT_TRUE(capturer->isCapturing());
    EXPECT_EQ(capturer->captureDevice(), device);
    EXPECT_EQ(capturer->captureFormat(), format);
    EXPECT_EQ(capturer->frameRate(), 30);

    std::promise<void> stopped;
    // Stopping reports through its own completion. Afterwards the capturer no longer holds a
    // device.
    capturer->stopCapture([&] { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(kDeadline), std::future_status::ready);
    EXPECT_FALSE(capturer->isCapturing());
    EXPECT_FALSE(capturer->captureDevice());
}

TEST_F(CapturerTest, RefusesWhatTheCameraCannotDo) {
    const auto front = CameraVideoCapturer::captureDevices()[0];
    const auto back = CameraVideoCapturer::captureDevices()[1];
    const CaptureFormat foreign{123, 45, {{1, 30}}};
    // Each case breaks one rule: the device is unknown, the format is not the device's own, or the
    // rate is zero, negative or above the format's range.
    const std::vector<std::tuple<const char*, CaptureDevice, CaptureFormat, int>> cases{
        {"unknown camera", CaptureDevice{"gone", "Gone", CapturePosition::front, {foreign}}, foreign, 30},
        {"foreign format", front, foreign, 30},
        {"other camera's format", front, back.formats[1], 30},
        {"zero rate", front, front.formats[0], 0},
        {"negative rate", front, front.formats[0], -5},
        {"rate above range", front, front.formats[0], 31},
    };
    for (const auto& [name, device, format, fps] : cases) {
        // A caller that passes no completion learns of the refusal too.
        EXPECT_EQ(kindOf(capturer->startCapture(device, format, fps)), WebRtcError::Kind::invalidCapture) << name;
        EXPECT_EQ(start(device, format, fps), WebRtcError::Kind::invalidCapture) << name;
        // Both requests are behind us on the capturer's queue; neither started anything.
        EXPECT_FALSE(capturer->isCapturing()) << name;
        EXPECT_FALSE(capturer->captureDevice()) << name;
    }
}

TEST(VideoViewTest, AttachedViewsShowTheFramesOfTheirTrack) {
    auto factory = PeerConnectionFactory::create();
    auto source = factory->videoSource();
    auto track = factory->videoTrack(source, "video");
    // Views are created with their frame rectangles; frame returns the rectangle unchanged.
    auto first = VideoView::create({0, 0, 320, 240});
    auto second = VideoView::create({10, 20, 160, 120});
    EXPECT_EQ(second->frame(), (Rect{10, 20, 160, 120}));
    track->addRenderer(first);
    track->addRenderer(second);
    // Adding the same view twice leaves it attached once, so renderers has 2 entries.
    track->addRenderer(first);  // once only
    EXPECT_EQ(track->renderers().size(), 2u);

    // One frame from the source reaches both attached views.
    source->deliverFrame({640, 480, 1});
    EXPECT_EQ(first->framesRendered(), 1u);
    EXPECT_EQ(second->framesRendered(), 1u);
    EXPECT_EQ(first->lastFrame()->width, 640);

    // A disabled track passes no frames, so first stays at 1.
    track->setEnabled(false);
    source->deliverFrame({640, 480, 2});
    EXPECT_EQ(first->framesRendered(), 1u);
    track->setEnabled(true);

    // A removed view stops counting while the other continues.
    track->removeRenderer(second);
    source->deliverFrame({640, 480, 3});
    EXPECT_EQ(first->framesRendered(), 2u);
    EXPECT_EQ(second->framesRendered(), 1u);

    first->setFrame({1, 2, 3, 4});
    EXPECT_EQ(first->frame(), (Rect{1, 2, 3, 4}));
}

// The application owns its views: one it lets go of while the track lives on (a remote stream
// still in the call) is released, leaves the track and is never shown a frame again.
TEST(VideoViewTest, AViewTheApplicationDropsIsReleasedWhileTheTrackLivesOn) {
    auto factory = PeerConnectionFactory::create();
    auto source = factory->videoSource();
    auto stream = factory->mediaStream("remote");
    stream->addVideoTrack(factory->videoTrack(source, "video"));
    const auto track = stream->videoTracks()[0];
    auto kept = VideoView::create({0, 0, 320, 240});
    auto dropped = VideoView::create({0, 0, 160, 120});
    track->addRenderer(kept);
    track->addRenderer(dropped);
    source->deliverFrame({640, 480, 1});
    EXPECT_EQ(dropped->framesRendered(), 1u);

    // The weak pointer shows whether anything besides the test kept the dropped view alive.
    const std::weak_ptr<VideoView> watch = dropped;
    dropped.reset();
    // Expired at once: the track held no strong reference to its renderer.
    EXPECT_TRUE(watch.expired());
    // The track's list no longer shows the dropped view, and later frames reach only kept.
    EXPECT_EQ(track->renderers(), (std::vector<std::shared_ptr<VideoRenderer>>{kept}));
    source->deliverFrame({640, 480, 2});
    EXPECT_EQ(kept->framesRendered(), 2u);

    // Removing and adding again still work once a dropped view has gone.
    track->removeRenderer(kept);
    EXPECT_TRUE(track->renderers().empty());
    track->addRenderer(kept);
    EXPECT_EQ(track->renderers().size(), 1u);
}

TEST(MediaStreamTest, KeepsItsTracksOnceEach) {
    auto factory = PeerConnectionFactory::create();
    auto stream = factory->mediaStream("local");
    auto audio = factory->audioTrack("a");
    auto video = factory->videoTrack(factory->videoSource(), "v");
    stream->addAudioTrack(audio);
    // A second add of the same track is ignored, leaving one audio track.
    stream->addAudioTrack(audio);
    stream->addVideoTrack(video);
    EXPECT_EQ(stream->streamId(), "local");
    EXPECT_EQ(stream->audioTracks().size(), 1u);
    EXPECT_EQ(stream->videoTracks().size(), 1u);
    EXPECT_EQ(audio->kind(), "audio");
    EXPECT_EQ(video->kind(), "video");
    // Removing the only video track leaves the stream's video list empty.
    stream->removeVideoTrack(video);
    EXPECT_TRUE(stream->videoTracks().empty());
}

}  // namespace
}  // namespace platform::webrtc
