/*
 * Drives a Subscriber for one feed and medium against the fake media service, which can answer
 * subscribe with a canned offer, or hold and fail calls on request. The subscriber sends
 * "subscribe", answers the server's offer with a receive-only answer, reports the remote stream
 * through the shared MediaStreamEventHandler and trickles its local candidates tagged with its
 * feed. Unsubscribe sends "unsubscribe", withdraws the stream and yields true, even when the
 * server fails. Later tests fire PeerConnectionEventHandler callbacks directly to check ordering,
 * tolerance of ICE failure, silence after tear-down, and which handler events are emitted at all.
 */
#include <gtest/gtest.h>

#include "NimboKit/Feed/FeedService.hpp"
#include "NimboKit/Feed/Subscriber.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "tests/NimboKit/NimboFakes.hpp"

using namespace NimboKit;
using nimbotest::FakeMediaService;
using nimbotest::Recorder;
using testsupport::waitUntil;
using platform::webrtc::IceCandidate;
using platform::webrtc::IceConnectionState;

namespace {

class SubscriberTest : public ::testing::Test {
protected:
    // Each call replaces peer, so later callbacks reach the newest subscriber's handler.
    std::shared_ptr<Subscriber> make(const std::string& feed, const std::string& medium) {
        peer = std::make_shared<PeerConnectionEventHandler>();
        return Subscriber::create(feed, media, medium, {}, {peer, streams}, factory);
    }
    // Only tests that call this record stream events, and it must run before subscribe() to catch
    // the first one.
    void recordStreams() { streamEvents.subscribe(streams->streamPublisher().asObservable()); }

    std::shared_ptr<FakeMediaService> media = std::make_shared<FakeMediaService>();
    std::shared_ptr<MediaStreamEventHandler> streams = std::make_shared<MediaStreamEventHandler>();
    std::shared_ptr<PeerConnectionEventHandler> peer;
    std::shared_ptr<platform::webrtc::PeerConnectionFactory> factory = platform::webrtc::PeerConnectionFactory::create();
    Recorder<MediaStreamEvent> streamEvents;
};

}  // namespace

TEST_F(SubscriberTest, FullHandshakeReportsTheRemoteStreamAndTrickles) {
    recordStreams();
    // The fake answers "subscribe" with this video offer on its own, so the handshake runs without
    // manual replies.
    media->autoSubscribeOffer = nimbotest::engineOffer("video");
    auto subscriber = make("42", "sfuvideo");
    EXPECT_EQ(subscriber->description(), "Subscriber -> feed: 42 medium: sfuvideo");
    subscriber->subscribe();

    ASSERT_TRUE(media->waitForCount("answer", 1));
    // sent()[0] is the subscribe call, so the answer is the second call sent.
    const auto answer = media->sent()[1];
    EXPECT_EQ(answer.feed, "42");
    // The offer is video only and the subscriber only receives, so its answer carries
    // "a=recvonly".
    EXPECT_NE(answer.sdp.find("a=recvonly"), std::string::npos) << "video only, received";
    ASSERT_TRUE(streamEvents.waitForCount(1));
    const auto added = streamEvents.values()[0];
    EXPECT_EQ(added.kind(), MediaStreamEvent::Case::newStream);
    EXPECT_EQ(added.stream().feed, "42");
    EXPECT_FALSE(added.stream().local);
    EXPECT_TRUE(added.stream().video());
    EXPECT_TRUE(added.stream().mediaStream);

    // Local candidates go out with the feed, then the end of candidates.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& call : media->sent())
            if (call.operation == "trickle" && !call.candidate) return true;
        return false;
    }));
    // Every trickle, candidate or end-of-candidates, carries feed 42.
    for (const auto& call : media->sent())
        if (call.operation == "trickle") {
            EXPECT_EQ(call.feed, "42");
        }

    Recorder<bool> closed;
    closed.subscribe(subscriber->unsubscribe());
    EXPECT_EQ(closed.values(), std::vector<bool>{true});
    EXPECT_EQ(media->count("unsubscribe"), 1u);
    ASSERT_EQ(streamEvents.values().size(), 2u);
    EXPECT_EQ(streamEvents.values()[1].kind(), MediaStreamEvent::Case::removeStream);
    // The removal compares equal to the added stream yet has no media stream, so stream equality
    // does not depend on mediaStream.
    EXPECT_EQ(streamEvents.values()[1].stream(), added.stream()) << "the removal names the same stream";
    EXPECT_FALSE(streamEvents.values()[1].stream().mediaStream);
    EXPECT_FALSE(subscriber->peerConnection());
}

TEST_F(SubscriberTest, AudioFeedsAreNotSubscribed) {
    // A "sipcall" feed is not subscribed: no connection, nothing sent, and unsubscribe yields true
    // without sending a close either.
    auto subscriber = make("42", "sipcall");
    subscriber->subscribe();
    EXPECT_FALSE(subscriber->peerConnection());
    Recorder<bool> closed;
    closed.subscribe(subscriber->unsubscribe());
    EXPECT_EQ(closed.values(), std::vector<bool>{true});
    EXPECT_TRUE(media->sent().empty());
}

TEST_F(SubscriberTest, ARefusedOpenClosesTheFeedAndEndsTheEvents) {
    auto subscriber = make("7", "sfuvideo");
    Recorder<PeerConnectionEventHandler::PeerConnectionEvent> events;
    events.subscribe(peer->peerConnectionEventPublisher().asObservable());
    subscriber->subscribe();
    ASSERT_TRUE(media->waitForCount("subscribe", 1));
    // A 404 for subscribe makes the subscriber send "unsubscribe" for feed 7 on "sfuvideo", end
    // the handler's event stream and drop its connection.
    media->fail(*media->pending("subscribe"), std::make_exception_ptr(PipeKit::ApiClientError::badStatus(404)));
    ASSERT_TRUE(media->waitForCount("unsubscribe", 1));
    const auto close = media->sent().back();
    EXPECT_EQ(close.feed, "7");
    EXPECT_EQ(close.medium, "sfuvideo");
    EXPECT_TRUE(events.waitForEnd());
    EXPECT_FALSE(subscriber->peerConnection());

    // The owner's own unsubscribe later sends "close" again.
    Recorder<bool> again;
    again.subscribe(subscriber->unsubscribe());
    // The earlier self tear-down does not stop a second close from going out.
    EXPECT_EQ(media->count("unsubscribe"), 2u);
}

TEST_F(SubscriberTest, UnsubscribeIsTrueWhenTheServerFails) {
    // holdAcknowledgements keeps "unsubscribe" pending so the test can fail it with a timeout.
    media->holdAcknowledgements = true;
    auto subscriber = make("7", "sfuvideo");
    Recorder<bool> closed;
    closed.subscribe(subscriber->unsubscribe());
    media->fail(*media->pending("unsubscribe"), std::make_exception_ptr(PipeKit::ApiClientError::timeout()));
    EXPECT_EQ(closed.values(), std::vector<bool>{true});
    EXPECT_TRUE(closed.completed());
}

TEST_F(SubscriberTest, AConnectionTheEngineRefusesSendsNothingAndDoesNotCrash) {
    // The designated initializer sets only nullPeerConnection and leaves the other faults at their
    // defaults.
    factory->setFaults({.nullPeerConnection = true});
    auto subscriber = make("7", "sfuvideo");
    subscriber->subscribe();
    EXPECT_FALSE(subscriber->peerConnection());
    // Without a connection not even "subscribe" is sent.
    EXPECT_TRUE(media->sent().empty());
    Recorder<bool> closed;
    closed.subscribe(subscriber->unsubscribe());
    EXPECT_EQ(closed.values(), std::vector<bool>{true});
}

// The delegate callbacks are driven directly: events are handled one at a time and in order,
// ICE failure only logs, and a callback after teardown reaches nobody.
TEST_F(SubscriberTest, EventsInOrderIceFailureToleratedLateCallbacksHarmless) {
    recordStreams();
    auto subscriber = make("7", "sfuvideo");
    subscriber->subscribe();
    ASSERT_TRUE(media->waitForCount("subscribe", 1));
    const auto pc = subscriber->peerConnection();
    ASSERT_TRUE(pc);
    // Twenty candidates fired back to back must each go out as its own trickle, in the order
    // fired.
    for (int i = 0; i < 20; ++i) peer->didGenerateIceCandidate(pc, IceCandidate("candidate:" + std::to_string(i), 0, "0"));
    // Failed and disconnected ICE states do not tear the subscriber down.
    peer->didChangeIceConnectionState(pc, IceConnectionState::failed);
    peer->didChangeIceConnectionState(pc, IceConnectionState::disconnected);
    auto remote = platform::webrtc::MediaStream::create("remote");
    // Removing a stream that was never added still emits a removal.
    peer->didRemoveStream(pc, remote);
    ASSERT_TRUE(media->waitForCount("trickle", 20));
    std::vector<std::string> lines;
    for (const auto& call : media->sent())
        if (call.operation == "trickle" && call.candidate) lines.push_back(call.candidate->sdp);
    ASSERT_EQ(lines.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(lines[i], "candidate:" + std::to_string(i));
    ASSERT_TRUE(streamEvents.waitForCount(1));
    EXPECT_EQ(streamEvents.values()[0].kind(), MediaStreamEvent::Case::removeStream) << "a removal without addition";
    EXPECT_EQ(media->count("unsubscribe"), 0u) << "ICE failure does not tear the subscriber down";

    Recorder<bool> closed;
    closed.subscribe(subscriber->unsubscribe());
    const auto before = media->sent().size();
    // After unsubscribe these late callbacks reach nothing, so the number of sent calls stays the
    // same.
    peer->didGenerateIceCandidate(pc, IceCandidate("candidate:late", 0, "0"));
    peer->didAddStream(pc, remote);
    peer->didChangeIceGatheringState(pc, platform::webrtc::IceGatheringState::complete);
    EXPECT_EQ(media->sent().size(), before);
}

TEST(SubscriberProvides, IsExact) {
    auto subscriber = Subscriber::create("7", std::make_shared<FakeMediaService>(), "sfuvideo", {},
                                         {std::make_shared<PeerConnectionEventHandler>(), std::make_shared<MediaStreamEventHandler>()});
    // Both feed and medium must match exactly: "70" does not match "7", and "sipcall" does not
    // match "sfuvideo".
    EXPECT_TRUE(subscriber->provides("7", "sfuvideo"));
    EXPECT_FALSE(subscriber->provides("7", "sipcall"));
    EXPECT_FALSE(subscriber->provides("70", "sfuvideo"));
}

TEST(PeerConnectionEventHandler, EmitsOnlyWhatTheKitUses) {
    platform::log::Logger log("test.peer");
    auto lines = std::make_shared<platform::log::CapturingDestination>("capture");
    log.add(lines);
    // The handler gets its own logger, so only its lines reach the capture.
    PeerConnectionEventHandler handler(log);
    Recorder<PeerConnectionEventHandler::PeerConnectionEvent> events;
    events.subscribe(handler.peerConnectionEventPublisher().asObservable());
    using platform::webrtc::IceGatheringState;
    // The new and gathering states, removed candidates and an opened data channel neither emit nor
    // log.
    handler.didChangeIceGatheringState(nullptr, IceGatheringState::new_);
    handler.didChangeIceGatheringState(nullptr, IceGatheringState::gathering);
    handler.didRemoveIceCandidates(nullptr, {});
    handler.didOpenDataChannel(nullptr, nullptr);
    EXPECT_TRUE(events.values().empty());
    EXPECT_TRUE(lines->lines().empty());
    // Complete emits completeTrickle, and each signaling change emits an event, even a repeated
    // stable, which makes three in all.
    handler.didChangeIceGatheringState(nullptr, IceGatheringState::complete);
    handler.didChangeSignalingState(nullptr, platform::webrtc::SignalingState::stable);
    handler.didChangeSignalingState(nullptr, platform::webrtc::SignalingState::stable);
    ASSERT_EQ(events.values().size(), 3u);
    EXPECT_EQ(events.values()[0].kind(), PeerConnectionEventHandler::PeerConnectionEvent::Case::completeTrickle);

    auto factory = platform::webrtc::PeerConnectionFactory::create();
    auto pc = factory->peerConnection({}, {}, {});
    // shouldNegotiate emits no event but logs one warning listing the connection's three states,
    // here a fresh connection's new, stable and new.
    handler.shouldNegotiate(pc);
    ASSERT_EQ(lines->records().size(), 1u);
    EXPECT_EQ(lines->records()[0].level, platform::log::Level::warning);
    EXPECT_EQ(lines->records()[0].message,
              "WARNING: Renegotiation needed but unimplemented\niceConnectionState: new\nsignalingState: stable\niceGatheringState: new");
    EXPECT_EQ(events.values().size(), 3u);
    pc->close();
}
