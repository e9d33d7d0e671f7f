/*
 * Drives a Publisher against a fake media service and a real peer-connection factory, recording
 * every MediaStreamEvent its stream handler emits and every log record sent to a capturing
 * destination. Each test builds its publisher through make(), which gives it a fresh
 * PeerConnectionEventHandler so the test can fire delegate callbacks at it directly. Publishing
 * announces the local stream at once and then sends "publish" to the media service, while
 * unpublish sends "unpublish", withdraws the stream and yields true. Some tests replace the global
 * camera list; TearDown restores the default list and removes the capture destination so the next
 * test starts from the same state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "NimboKit/Client/NBLog.hpp"
#include "NimboKit/Conference/Publisher.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "platform/webrtc/CameraVideoCapturer.hpp"
#include "tests/NimboKit/NimboFakes.hpp"
#include "tests/support/LowerLayerDebug.hpp"

using namespace NimboKit;
using nimbotest::FakeMediaService;
using nimbotest::Recorder;
using platform::webrtc::CameraVideoCapturer;
using platform::webrtc::CaptureDevice;
using platform::webrtc::CaptureFormat;
using platform::webrtc::CapturePosition;
using testsupport::waitUntil;

namespace {

// One publisher at a time on a fake media service; its stream events recorded in order.
class PublisherTest : public ::testing::Test {
protected:
    testsupport::LowerLayerDebugOn debugLines_;
    void SetUp() override {
        // The capture destination joins the shared logger before any publisher exists, so logged()
        // also sees lines written during make() and publish(); TearDown removes it by its name
        // "publisher.capture".
        NBLog::sharedInstance().add(lines);
        // Subscribing here, before any publisher is made, means the first recorded value is the
        // first event the handler ever emits, which the tests read as the announcement.
        events.subscribe(streams->streamPublisher().asObservable());
    }
    void TearDown() override {
        NBLog::sharedInstance().remove("publisher.capture");
        // Undoes the camera list installed by PublisherCapture, so a case with no camera does not
        // carry over into later tests.
        CameraVideoCapturer::setCaptureDevices(CameraVideoCapturer::defaultCaptureDevices());
    }

    // Each call replaces peer, so callbacks a test fires reach the handler of the most recently
    // made publisher; the default argument is a fresh configuration with no rate set.
    std::shared_ptr<Publisher> make(FeedConstraint constraint,
                                    std::shared_ptr<ConferenceConfiguration> configuration = ConferenceConfiguration::create()) {
        peer = std::make_shared<PeerConnectionEventHandler>();
        return Publisher::create(constraint, std::move(configuration), media, {}, {peer, streams}, factory);
    }
    // Substring match at an exact level: a message with extra text around it still counts, but the
    // same text logged at another level does not.
    bool logged(platform::log::Level level, const std::string& message) const {
        for (const auto& record : lines->records())
            if (record.level == level && record.message.find(message) != std::string::npos) return true;
        return false;
    }

    std::shared_ptr<platform::webrtc::PeerConnectionFactory> factory = platform::webrtc::PeerConnectionFactory::create();
    std::shared_ptr<FakeMediaService> media = std::make_shared<FakeMediaService>();
    std::shared_ptr<MediaStreamEventHandler> streams = std::make_shared<MediaStreamEventHandler>();
    std::shared_ptr<PeerConnectionEventHandler> peer;
    Recorder<MediaStreamEvent> events;
    std::shared_ptr<platform::log::CapturingDestination> lines =
        std::make_shared<platform::log::CapturingDestination>("publisher.capture");
};

// rfind starting at position 0 can only find a match that begins at index 0, so this is true
// exactly when text begins with prefix; an empty prefix always matches.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

TEST_F(PublisherTest, VideoAnnouncesItsStreamWithTheWireIdsAndOffersUnderSfuvideo) {
    auto publisher = make(FeedConstraint::video);
    publisher->publish();
    // The announcement is emitted synchronously inside publish(), before the media service has
    // answered anything.
    ASSERT_EQ(events.values().size(), 1u) << "announced before any negotiation";
    const auto announced = events.values()[0];
    EXPECT_EQ(announced.kind(), MediaStreamEvent::Case::newStream);
    EXPECT_TRUE(announced.stream().local);
    EXPECT_FALSE(announced.stream().feed);
    ASSERT_TRUE(announced.stream().mediaStream);
    EXPECT_TRUE(startsWith(announced.stream().mediaStream->streamId(), "iOSDevice-"));
    // The whole stream id, prefix included, has the fixed length 46.
    EXPECT_EQ(announced.stream().mediaStream->streamId().size(), 46u);
    ASSERT_EQ(announced.stream().mediaStream->videoTracks().size(), 1u);
    EXPECT_TRUE(startsWith(announced.stream().mediaStream->videoTracks()[0]->trackId(), "iOSVideo-"));
    // The description names the medium chosen from the constraint: video goes under "sfuvideo",
    // audio under "sipcall".
    EXPECT_EQ(publisher->description(), "Publisher -> medium: sfuvideo");

    // The offer goes out asynchronously, so the test waits until the fake has recorded the publish
    // call.
    ASSERT_TRUE(media->waitForCount("publish", 1));
    EXPECT_EQ(media->sent()[0].medium, "sfuvideo");
    ASSERT_TRUE(publisher->capturer());
    EXPECT_TRUE(waitUntil([&] { return publisher->capturer()->isCapturing(); }));
    // With no rate configured the capturer takes the format's maximum, which is 30 for the default
    // camera list.
    EXPECT_EQ(publisher->capturer()->frameRate(), 30) << "no configured rate: the format's own maximum";
    publisher->unpublish();
}

TEST_F(PublisherTest, AudioHasNoCapturerAndItsTrackId) {
    auto publisher = make(FeedConstraint::audio);
    publisher->publish();
    ASSERT_EQ(events.values().size(), 1u);
    const auto stream = events.values()[0].stream().mediaStream;
    ASSERT_EQ(stream->audioTracks().size(), 1u);
    EXPECT_TRUE(startsWith(stream->audioTracks()[0]->trackId(), "iOSAudio-"));
    // An audio publication makes no capturer, so capturer() is null.
    EXPECT_FALSE(publisher->capturer());
    EXPECT_EQ(publisher->description(), "Publisher -> medium: sipcall");
    ASSERT_TRUE(media->waitForCount("publish", 1));
    EXPECT_EQ(media->sent()[0].medium, "sipcall");
    publisher->unpublish();
}

// Capture starts only with a camera and a format; a rate of 0 is no rate.
struct CaptureCase {
    const char* name;
    bool withCamera;
    bool withFormat;
    // std::nullopt leaves the rate unset, whereas 0 is a set value that the publisher treats as no
    // rate.
    std::optional<int> fps;
    bool captures;
    // Read only when captures is true; the 0 in the refusing cases is never checked.
    int expectedFps;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] static void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

// Each parameter case runs on a fresh fixture, so it gets its own fake service, logger and camera
// list.
class PublisherCapture : public PublisherTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(PublisherCapture, StartsOnlyWithCameraAndFormat) {
    // The one format offered has a rate range of 1 to 24, so 24 is the fallback whenever no usable
    // rate is configured.
    const CaptureFormat format{1280, 720, {{1, 24}}};
    std::vector<CaptureDevice> devices;
    // Without a camera the device list stays empty; with a camera but no format, the device has an
    // empty format list.
    if (GetParam().withCamera)
        devices.push_back(CaptureDevice{"front-1", "Front", CapturePosition::front,
                                        GetParam().withFormat ? std::vector<CaptureFormat>{format} : std::vector<CaptureFormat>{}});
    // Replaces the global device list that the capturer reads; TearDown puts the default list
    // back.
    CameraVideoCapturer::setCaptureDevices(devices);
    auto configuration = ConferenceConfiguration::create();
    configuration->setFps(GetParam().fps);
    auto publisher = make(FeedConstraint::video, configuration);
    publisher->publish();
    ASSERT_TRUE(publisher->capturer());
    // The capturer starts on its own queue; a refusal is known at once.
    if (GetParam().captures) EXPECT_TRUE(waitUntil([&] { return publisher->capturer()->isCapturing(); }));
    else EXPECT_FALSE(publisher->capturer()->isCapturing());
    // Trace: rateZeroFallsBackToFormat sets 0, which counts as no rate, so the format's maximum 24
    // applies; configuredRate sets 15, which lies inside 1..24 and is used as given.
    if (GetParam().captures) EXPECT_EQ(publisher->capturer()->frameRate(), GetParam().expectedFps);
    else EXPECT_TRUE(logged(platform::log::Level::error, GetParam().withCamera ? "No capture format" : "No camera found"));
    EXPECT_EQ(events.values().size(), 1u) << "the publication goes on with a track that carries no frames";
    publisher->unpublish();
}

// The last argument names each instance after its case's name field, so failures and filters show
// e.g. Cases/PublisherCapture.StartsOnlyWithCameraAndFormat/noRate.
INSTANTIATE_TEST_SUITE_P(Cases, PublisherCapture,
                         ::testing::Values(CaptureCase{"noCamera", false, false, std::nullopt, false, 0},
                                           CaptureCase{"cameraWithoutFormat", true, false, std::nullopt, false, 0},
                                           CaptureCase{"rateZeroFallsBackToFormat", true, true, 0, true, 24},
                                           CaptureCase{"configuredRate", true, true, 15, true, 15},
                                           CaptureCase{"noRate", true, true, std::nullopt, true, 24}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PublisherTest, RefusedCaptureIsReported) {
    auto configuration = ConferenceConfiguration::create();
    // 240 lies above the default format's maximum of 30, and the capturer refuses to start; the
    // refusal is known once publish returns, so no wait is needed.
    configuration->setFps(240);
    auto publisher = make(FeedConstraint::video, configuration);
    publisher->publish();
    EXPECT_FALSE(publisher->capturer()->isCapturing());
    EXPECT_TRUE(logged(platform::log::Level::error, "Camera capture did not start"));
    publisher->unpublish();
}

TEST_F(PublisherTest, NoPeerConnectionLogsTheExactTextAndMakesNoOffer) {
    platform::webrtc::EngineFaults faults;
    faults.nullPeerConnection = true;
    // The factory now yields no peer connection, so the publisher announces its stream but never
    // makes an offer.
    factory->setFaults(faults);
    auto publisher = make(FeedConstraint::audio);
    publisher->publish();
    // The exact log text, spelling included, is matched as a substring.
    EXPECT_TRUE(logged(platform::log::Level::error, "Peerconnection didn´t created"));
    EXPECT_EQ(events.values().size(), 1u) << "the stream stays announced until the owner unpublishes";
    EXPECT_EQ(media->count("publish"), 0u);
    Recorder<bool> closed;
    // Even with no connection, unpublish delivers true synchronously and emits a removal carrying
    // the announced stream's id.
    closed.subscribe(publisher->unpublish());
    EXPECT_EQ(closed.values(), std::vector<bool>{true});
    ASSERT_EQ(events.values().size(), 2u);
    EXPECT_EQ(events.values()[1].stream().id, events.values()[0].stream().id);
}

TEST_F(PublisherTest, RefusedOpenWithdrawsTheStreamAndSendsClose) {
    auto publisher = make(FeedConstraint::video);
    publisher->publish();
    ASSERT_TRUE(media->waitForCount("publish", 1));
    // A 500 answer to publish makes the publisher tear itself down: it sends "unpublish" under the
    // same medium, emits a removal, stops capture and drops its peer connection.
    media->fail(*media->pending("publish"), std::make_exception_ptr(PipeKit::ApiClientError::badStatus(500)));
    ASSERT_TRUE(media->waitForCount("unpublish", 1));
    ASSERT_TRUE(events.waitForCount(2));
    EXPECT_EQ(events.values()[1].kind(), MediaStreamEvent::Case::removeStream);
    EXPECT_EQ(events.values()[1].stream().id, events.values()[0].stream().id);
    EXPECT_EQ(media->sent().back().medium, "sfuvideo");
    // Capture stops on the capturer's own queue, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return !publisher->capturer()->isCapturing(); }));
    EXPECT_FALSE(publisher->peerConnection());
}

TEST_F(PublisherTest, UnpublishCancelsTheChainBeforeClosing) {
    auto publisher = make(FeedConstraint::audio);
    publisher->publish();
    ASSERT_TRUE(media->waitForCount("publish", 1));
    // Kept before unpublish so the connection's state can still be checked after the publisher has
    // let it go.
    const auto connection = publisher->peerConnection();
    Recorder<bool> closed;
    closed.subscribe(publisher->unpublish());
    // A peer-connection event being handled may put the tear-down after it; the result follows it.
    ASSERT_TRUE(closed.waitForEnd());
    EXPECT_EQ(closed.values(), std::vector<bool>{true});
    EXPECT_EQ(connection->signalingState(), platform::webrtc::SignalingState::closed);
    // The late answer finds the chain gone: nothing touches the closed connection, nothing is withdrawn twice.
    media->reply(*media->pending("publish"), nimbotest::engineAnswer(media->sent()[0].sdp));
    EXPECT_EQ(media->count("unpublish"), 1u);
    EXPECT_EQ(events.values().size(), 2u);
    // A publisher that has been unpublished does not announce its stream again.
    publisher->publish();
    EXPECT_EQ(events.values().size(), 2u) << "never published again";
}

// A step under way on another thread (here the publication, held inside its stream event) puts
// the tear-down after it: unpublish's result, and its "close", must still wait for the connection
// to be closed.
TEST_F(PublisherTest, UnpublishAnswersOnlyOnceTheConnectionIsClosed) {
    auto publisher = make(FeedConstraint::audio);
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
    auto release = [&] {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    };
    // take(1) holds only the first event, the announcement emitted inside publish(), and blocks
    // the publishing thread there until release() runs; after that one event the subscription
    // ends.
    auto hold = streams->streamPublisher().asObservable().take(1).subscribe([&](const MediaStreamEvent&) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    // publish runs on its own thread because it blocks inside the held event.
    std::thread publishing([&] { publisher->publish(); });
    bool held = false;
    {
        std::unique_lock lock(mutex);
        // The wait is bounded, so a publisher that never announces fails at ASSERT_TRUE(held)
        // instead of hanging the test.
        held = changed.wait_for(lock, testsupport::kDeadline, [&] { return entered; });
    }
    const auto connection = publisher->peerConnection();
    std::atomic<bool> closedWhenAnswered{false};
    Recorder<bool> closed;
    // doOnNext samples the connection's state at the moment the result arrives, which is what
    // closedWhenAnswered checks.
    closed.subscribe(publisher->unpublish().doOnNext([&](bool) {
        closedWhenAnswered = connection && connection->signalingState() == platform::webrtc::SignalingState::closed;
    }));
    // Sampled while publish is still held, so any value or "unpublish" call seen now came before
    // the tear-down could have run.
    const bool answeredEarly = !closed.values().empty();
    const auto closesSentEarly = media->count("unpublish");
    // Must come before join: the publishing thread only returns once the held event is released.
    release();
    publishing.join();
    hold.dispose();

    // The assertions wait until after join, so a failing one cannot leave the publishing thread
    // blocked.
    ASSERT_TRUE(held);
    ASSERT_TRUE(connection);
    EXPECT_FALSE(answeredEarly) << "answered while the publication still ran";
    EXPECT_EQ(closesSentEarly, 0u) << "\"close\" went out before the local tear-down";
    ASSERT_TRUE(closed.waitForEnd());
    EXPECT_EQ(closed.values(), std::vector<bool>{true});
    EXPECT_TRUE(closedWhenAnswered);
}

TEST_F(PublisherTest, UnpublishTwiceRepeatsTheRemovalAndNeverPublishedSendsOnlyClose) {
    // A publisher that was never published answers true at once and emits no event.
    auto idle = make(FeedConstraint::audio);
    Recorder<bool> idleClosed;
    idleClosed.subscribe(idle->unpublish());
    EXPECT_EQ(idleClosed.values(), std::vector<bool>{true});
    EXPECT_TRUE(events.values().empty());

    auto publisher = make(FeedConstraint::audio);
    publisher->publish();
    publisher->unpublish();
    // Each unpublish emits a removal with the original id, so announcement plus two removals gives
    // three events.
    publisher->unpublish();
    ASSERT_EQ(events.values().size(), 3u);
    EXPECT_EQ(events.values()[1].stream().id, events.values()[0].stream().id);
    EXPECT_EQ(events.values()[2].stream().id, events.values()[0].stream().id);
}

TEST_F(PublisherTest, CloseFailureStillDeliversTrue) {
    // holdAcknowledgements keeps the "unpublish" call pending so the test can fail it by hand;
    // this publisher was never published, so only that call goes out.
    media->holdAcknowledgements = true;
    auto publisher = make(FeedConstraint::audio);
    Recorder<bool> closed;
    closed.subscribe(publisher->unpublish());
    media->fail(*media->pending("unpublish"), std::make_exception_ptr(PipeKit::ApiClientError::timeout()));
    // A timeout on the close still yields a single true followed by completion.
    EXPECT_EQ(closed.values(), std::vector<bool>{true});
    EXPECT_TRUE(closed.completed());
}

TEST_F(PublisherTest, ServerAddedStreamReplacesThePreviousWithARemovalFirst) {
    auto publisher = make(FeedConstraint::audio);
    publisher->publish();
    const auto first = events.values()[0].stream();
    auto added = factory->mediaStream("server-stream");
    // A stream added on the connection replaces the announced one: first a removal of the old id,
    // then a newStream with a new id that stays local with the audio constraint but carries the
    // added media stream.
    peer->didAddStream(nullptr, added);
    ASSERT_TRUE(events.waitForCount(3));
    EXPECT_EQ(events.values()[1].kind(), MediaStreamEvent::Case::removeStream);
    EXPECT_EQ(events.values()[1].stream().id, first.id);
    EXPECT_EQ(events.values()[2].kind(), MediaStreamEvent::Case::newStream);
    EXPECT_NE(events.values()[2].stream().id, first.id);
    EXPECT_TRUE(events.values()[2].stream().local);
    EXPECT_EQ(events.values()[2].stream().constraint, FeedConstraint::audio);
    EXPECT_EQ(events.values()[2].stream().mediaStream, added);

    // Removing the added stream withdraws the replacement's id.
    peer->didRemoveStream(nullptr, added);
    ASSERT_TRUE(events.waitForCount(4));
    EXPECT_EQ(events.values()[3].kind(), MediaStreamEvent::Case::removeStream);
    EXPECT_EQ(events.values()[3].stream().id, events.values()[2].stream().id);
    publisher->unpublish();
}

TEST_F(PublisherTest, EndOfGatheringTricklesTheCompletedFormWithoutFeed) {
    auto publisher = make(FeedConstraint::audio);
    publisher->publish();
    // Gathering complete sends the end-of-candidates trickle: no candidate and, for a publisher,
    // no feed.
    peer->didChangeIceGatheringState(nullptr, platform::webrtc::IceGatheringState::complete);
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& call : media->sent())
            if (call.operation == "trickle" && !call.candidate && !call.feed) return true;
        return false;
    }));
    publisher->unpublish();
}

TEST_F(PublisherTest, ReleaseStopsCaptureAndClosesTheConnectionWithoutClose) {
    auto publisher = make(FeedConstraint::video);
    publisher->publish();
    const auto capturer = publisher->capturer();
    const auto connection = publisher->peerConnection();
    ASSERT_TRUE(waitUntil([&] { return capturer->isCapturing(); }));
    // Releasing the test's reference without unpublishing stops capture, closes the connection and
    // withdraws the stream, but sends no "unpublish" to the server.
    publisher.reset();
    EXPECT_TRUE(waitUntil([&] { return !capturer->isCapturing(); }));
    EXPECT_EQ(connection->signalingState(), platform::webrtc::SignalingState::closed);
    ASSERT_EQ(events.values().size(), 2u);
    EXPECT_EQ(events.values()[1].kind(), MediaStreamEvent::Case::removeStream);
    EXPECT_EQ(media->count("unpublish"), 0u);
}
