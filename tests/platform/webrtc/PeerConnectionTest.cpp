/*
 * Exercises the peer connection layer end to end by wiring two in-process connections, each made
 * from its own factory, and driving the offer/answer exchange through the testing helpers. Each
 * Side owns a factory, a recording delegate and a connection, and negotiate() runs the four steps
 * in the required order: create offer, set local, set remote, then the same for the answer.
 * Assertions then read the delegate's recorded event strings, the connection getters and the
 * parsed SDP. Parameterised suites cover offer shapes, injected engine faults, misuse that must be
 * refused and ICE server filtering. Default faults and field trials are process-wide, so each test
 * that sets them resets them right away.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>

#include "platform/core/ThreadName.hpp"
#include "platform/webrtc/GlobalSetup.hpp"
#include "platform/webrtc/PeerConnectionFactory.hpp"
#include "platform/webrtc/Sdp.hpp"
#include "platform/webrtc/WebRtcError.hpp"
#include "tests/platform/webrtc/RecordingDelegate.hpp"

namespace platform::webrtc {
namespace {

using testing::RecordingDelegate;

// Every Side connection is created with these constraints, which turn on the DTLS-SRTP key
// agreement entry; factories built directly in the failure tests pass empty constraints instead.
const MediaConstraints kConnectionConstraints({}, {{kDtlsSrtpKeyAgreement, kValueTrue}});

// An empty optional leaves the key out so the engine's default applies, which the noConstraints
// case shows is sendrecv when tracks exist. For example, receive(false, true) yields audio set to
// the false value and video set to the true value; receive(nullopt, nullopt) yields no entries at
// all.
MediaConstraints receive(std::optional<bool> audio, std::optional<bool> video) {
    MediaConstraints c;
    if (audio) c.mandatoryConstraints[kOfferToReceiveAudio] = *audio ? kValueTrue : kValueFalse;
    if (video) c.mandatoryConstraints[kOfferToReceiveVideo] = *video ? kValueTrue : kValueFalse;
    return c;
}


// One side of a call: a connection, its delegate and its local stream.
struct Side {
    // Declaration order matters: pc is initialised last because it needs both the factory and the
    // delegate to exist already.
    std::shared_ptr<PeerConnectionFactory> factory = PeerConnectionFactory::create();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<PeerConnection> pc = factory->peerConnection({}, kConnectionConstraints, delegate);

    // Track ids are the stream id plus "-audio" or "-video". The remote-stream checks and the msid
    // checks (for example "local-video") depend on this naming.
    std::shared_ptr<MediaStream> addStream(const std::string& id, bool audio, bool video) {
        auto stream = factory->mediaStream(id);
        if (audio) stream->addAudioTrack(factory->audioTrack(id + "-audio"));
        if (video) stream->addVideoTrack(factory->videoTrack(factory->videoSource(), id + "-video"));
        pc->addStream(stream);
        return stream;
    }
};

// Runs the whole offer/answer exchange and returns the two descriptions.
std::pair<SessionDescription, SessionDescription> negotiate(Side& caller, Side& callee, const MediaConstraints& offerConstraints,
                                                            const MediaConstraints& answerConstraints) {
    // EXPECT rather than ASSERT lets a failure in one step still report the later steps. The
    // caller's local offer is set before the callee sees it, and the answer likewise, so both
    // sides move through the offer/answer states in order.
    const auto offer = testing::offerOf(caller.pc, offerConstraints);
    EXPECT_TRUE(offer.arrived && offer.description) << offer.text;
    EXPECT_FALSE(testing::setLocal(caller.pc, *offer.description).error);
    EXPECT_FALSE(testing::setRemote(callee.pc, *offer.description).error);
    const auto answer = testing::answerOf(callee.pc, answerConstraints);
    EXPECT_TRUE(answer.arrived && answer.description) << answer.text;
    EXPECT_FALSE(testing::setLocal(callee.pc, *answer.description).error);
    EXPECT_FALSE(testing::setRemote(caller.pc, *answer.description).error);
    return {*offer.description, *answer.description};
}

// Returns the first section whose media kind matches, or nullptr. Callers dereference the result
// directly, so they only ask for kinds the negotiated SDP is known to contain.
const SdpMediaSection* sectionOf(const Sdp& sdp, const std::string& media) {
    for (const auto& m : sdp.media)
        if (m.media == media) return &m;
    return nullptr;
}

// Both sides send one audio and one video track and use default constraints. The test checks
// connectivity, remote streams, candidate gathering, ICE state order and the thread that delegate
// callbacks arrive on.
TEST(PeerConnectionTest, OfferAnswerExchangeConnectsBothSidesAndReportsRemoteStreams) {
    Side caller, callee;
    ASSERT_TRUE(caller.pc && callee.pc);
    caller.addStream("caller", true, true);
    callee.addStream("callee", true, true);

    const auto [offer, answer] = negotiate(caller, callee, {}, {});
    EXPECT_EQ(offer.type, SdpType::offer);
    EXPECT_EQ(answer.type, SdpType::answer);

    for (auto* side : {&caller, &callee}) {
        // Waiting for both events first is needed because the state getters are only checked after
        // the engine thread has reported them.
        ASSERT_TRUE(side->delegate->waitFor("ice:connected"));
        ASSERT_TRUE(side->delegate->waitFor("gathering:complete"));
        EXPECT_EQ(side->pc->signalingState(), SignalingState::stable);
        EXPECT_EQ(side->pc->iceConnectionState(), IceConnectionState::connected);
        EXPECT_EQ(side->pc->iceGatheringState(), IceGatheringState::complete);
    }

    // Each side sees the other's stream with its tracks.
    for (auto [side, remoteId] : {std::pair{&caller, "callee"}, std::pair{&callee, "caller"}}) {
        const auto streams = side->pc->remoteStreams();
        // Exactly one remote stream is expected, because each side added a single stream.
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0]->streamId(), remoteId);
        ASSERT_EQ(streams[0]->audioTracks().size(), 1u);
        ASSERT_EQ(streams[0]->videoTracks().size(), 1u);
        EXPECT_EQ(streams[0]->audioTracks()[0]->trackId(), std::string(remoteId) + "-audio");
        EXPECT_EQ(streams[0]->videoTracks()[0]->trackId(), std::string(remoteId) + "-video");
        EXPECT_TRUE(side->delegate->saw(std::string("addStream:") + remoteId));
    }

    // Host candidates on 127.0.0.1, for the first bundled section, between gathering and complete.
    for (auto* side : {&caller, &callee}) {
        const auto events = side->delegate->snapshot();
        // std::find returns end() for an absent event. A missing "gathering:gathering" or a
        // missing "candidate" therefore fails the ordering assertions below, as well as an
        // out-of-order one.
        const auto gathering = std::find(events.begin(), events.end(), "gathering:gathering");
        const auto complete = std::find(events.begin(), events.end(), "gathering:complete");
        const auto firstCandidate = std::find(events.begin(), events.end(), "candidate");
        ASSERT_LT(gathering, firstCandidate);
        ASSERT_LT(firstCandidate, complete);
        // The delegate's candidate list is filled on the engine thread, so it is read under the
        // delegate's mutex.
        std::lock_guard lock(side->delegate->mutex);
        ASSERT_FALSE(side->delegate->candidates.empty());
        for (const auto& candidate : side->delegate->candidates) {
            EXPECT_EQ(candidate.sdp.rfind("candidate:", 0), 0u) << candidate.sdp;
            EXPECT_NE(candidate.sdp.find(" 127.0.0.1 "), std::string::npos) << candidate.sdp;
            EXPECT_NE(candidate.sdp.find(" typ host"), std::string::npos) << candidate.sdp;
            EXPECT_EQ(candidate.sdpMLineIndex, 0);
            EXPECT_EQ(candidate.sdpMid, parseSdp(side->pc->localDescription()->sdp).media[0].mid);
        }
    }

    // ICE goes checking before connected, and only after both descriptions were set.
    const auto events = caller.delegate->snapshot();
    // If "ice:checking" were never recorded its iterator would be end(), which is not less than
    // the connected position, so absence also fails here.
    EXPECT_LT(std::find(events.begin(), events.end(), "ice:checking"), std::find(events.begin(), events.end(), "ice:connected"));

    // Callbacks come on the engine thread, never the caller's.
    for (auto* side : {&caller, &callee}) {
        std::lock_guard lock(side->delegate->mutex);
        // The set of thread ids that delegate callbacks arrived on must not include the test
        // thread.
        EXPECT_EQ(side->delegate->threads.count(std::this_thread::get_id()), 0u);
        EXPECT_EQ(side->delegate->threadNames, std::set<std::string>{"webrtc.engine"});
    }
}

// Completion callbacks for createOffer and setLocalDescription must run off the calling thread;
// the recorded thread id must differ from the test thread's.
TEST(PeerConnectionTest, CompletionsArriveOnTheEngineThread) {
    Side side;
    const auto offer = testing::offerOf(side.pc, receive(true, true));
    ASSERT_TRUE(offer.arrived);
    EXPECT_NE(offer.thread, std::this_thread::get_id());
    const auto set = testing::setLocal(side.pc, *offer.description);
    ASSERT_TRUE(set.arrived);
    EXPECT_NE(set.thread, std::this_thread::get_id());
}

// Describes one offer to build: which local tracks to add, which receive constraints to pass, and
// the expected m-sections as media kind and direction, in SDP order.
struct OfferCase {
    const char* name;
    bool audioTrack;
    bool videoTrack;
    std::optional<bool> receiveAudio;
    std::optional<bool> receiveVideo;
    std::vector<std::pair<std::string, SdpDirection>> sections;  // media and direction, in order
};

// Lets gtest print a case by its name instead of by its raw bytes.
void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

class OfferShapeTest : public ::testing::TestWithParam<OfferCase> {};

// Builds one offer per case, parses it, and checks origin, section shapes, transport attributes,
// msids and bundling, then checks that writing the parsed SDP back gives the same text.
TEST_P(OfferShapeTest, OfferParsesBackIntoSectionsForTracksAndReceiveConstraints) {
    const auto& c = GetParam();
    Side side;
    // No stream is added when neither track is wanted, so the receiveOnly and nothing cases offer
    // with no local stream.
    if (c.audioTrack || c.videoTrack) side.addStream("local", c.audioTrack, c.videoTrack);
    const auto offer = testing::offerOf(side.pc, receive(c.receiveAudio, c.receiveVideo));
    ASSERT_TRUE(offer.description) << offer.text;
    const auto sdp = parseSdp(offer.description->sdp);

    EXPECT_EQ(sdp.origin.address, "127.0.0.1");
    EXPECT_FALSE(sdp.origin.sessionId.empty());
    ASSERT_EQ(sdp.media.size(), c.sections.size());
    std::vector<std::string> mids;
    // Each section must match its expected media kind and direction at the same index, so the
    // checks cover order as well as content.
    for (std::size_t i = 0; i < sdp.media.size(); ++i) {
        const auto& m = sdp.media[i];
        SCOPED_TRACE(m.media);
        EXPECT_EQ(m.media, c.sections[i].first);
        EXPECT_EQ(m.direction, c.sections[i].second);
        EXPECT_EQ(m.port, 9);
        EXPECT_EQ(m.protocol, "UDP/TLS/RTP/SAVPF");
        ASSERT_TRUE(m.mid);
        mids.push_back(*m.mid);
        EXPECT_TRUE(m.iceUfrag && m.icePwd && m.fingerprint);
        EXPECT_EQ(m.fingerprint->rfind("sha-256 ", 0), 0u);
        EXPECT_EQ(m.setup, "actpass");
        EXPECT_TRUE(m.rtcpMux);
        // formats and codecs must line up one to one, and the first codec is the preferred one for
        // its kind: opus for audio, VP8 for video.
        ASSERT_FALSE(m.codecs.empty());
        EXPECT_EQ(m.formats.size(), m.codecs.size());
        EXPECT_EQ(m.codecs[0].name, m.media == "audio" ? "opus" : "VP8");
        // Only sections that send carry an msid, and it names the local stream and its
        // "local-<kind>" track. Receive-only or inactive sections have none.
        if (sends(m.direction)) {
            ASSERT_EQ(m.msids.size(), 1u);
            EXPECT_EQ(m.msids[0].streamId, "local");
            EXPECT_EQ(m.msids[0].trackId, "local-" + m.media);
        } else {
            EXPECT_TRUE(m.msids.empty());
        }
    }
    // The bundle group must list every section's mid, in section order.
    EXPECT_EQ(sdp.bundle, mids);
    // What is written reads back to the same text.
    EXPECT_EQ(writeSdp(sdp), offer.description->sdp);
}

// The cases show how tracks and constraints combine. A track with its receive flag false gives
// sendonly, and a receive flag without a track gives recvonly. A kind with neither gets no
// section, as in audioPublisher. Sections for local tracks come before receive-only ones, as
// videoTrackReceivingAudio shows with video first. With no tracks and no constraints the offer has
// no sections.
INSTANTIATE_TEST_SUITE_P(
    Shapes, OfferShapeTest,
    ::testing::Values(
        OfferCase{"videoPublisher", false, true, false, true, {{"video", SdpDirection::sendrecv}}},
        OfferCase{"audioPublisher", true, false, true, false, {{"audio", SdpDirection::sendrecv}}},
        OfferCase{"receiveOnly", false, false, true, true, {{"audio", SdpDirection::recvonly}, {"video", SdpDirection::recvonly}}},
        OfferCase{"sendOnly", true, true, false, false, {{"audio", SdpDirection::sendonly}, {"video", SdpDirection::sendonly}}},
        OfferCase{"noConstraints", true, true, std::nullopt, std::nullopt,
                  {{"audio", SdpDirection::sendrecv}, {"video", SdpDirection::sendrecv}}},
        OfferCase{"videoTrackReceivingAudio", false, true, true, false,
                  {{"video", SdpDirection::sendonly}, {"audio", SdpDirection::recvonly}}},
        OfferCase{"nothing", false, false, std::nullopt, std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The server offers with receive(false, false), so both of its sections are sendonly. The receiver
// answers with receive(false, true), so video becomes recvonly and audio inactive.
TEST(PeerConnectionTest, AnswerFollowsTheOfferAndTheReceiveConstraints) {
    // A sending-only server offers audio and video; the receiver wants video only.
    Side server, receiver;
    server.addStream("feed", true, true);
    const auto [offer, answer] = negotiate(server, receiver, receive(false, false), receive(false, true));

    const auto offered = parseSdp(offer.sdp);
    const auto answered = parseSdp(answer.sdp);
    // The answer must keep the offer's section count and mids, take the active DTLS role, and use
    // only codecs that the matching offered section listed.
    ASSERT_EQ(answered.media.size(), offered.media.size());
    for (std::size_t i = 0; i < offered.media.size(); ++i) {
        EXPECT_EQ(answered.media[i].mid, offered.media[i].mid);
        EXPECT_EQ(answered.media[i].setup, "active");
        for (const auto& codec : answered.media[i].codecs)
            EXPECT_NE(std::find(offered.media[i].codecs.begin(), offered.media[i].codecs.end(), codec),
                      offered.media[i].codecs.end());
    }
    EXPECT_EQ(sectionOf(offered, "video")->direction, SdpDirection::sendonly);
    EXPECT_EQ(sectionOf(answered, "video")->direction, SdpDirection::recvonly);
    EXPECT_EQ(sectionOf(answered, "audio")->direction, SdpDirection::inactive);
    // The receiver sends nothing, so its answered video section carries no msid.
    EXPECT_TRUE(sectionOf(answered, "video")->msids.empty());

    // The receiver gets the feed; the server, whose answer sends nothing, gets no stream.
    ASSERT_TRUE(receiver.delegate->waitFor("addStream:feed"));
    // Waiting for ICE to connect gives the server time to process the answer before checking that
    // no remote stream appeared.
    ASSERT_TRUE(server.delegate->waitFor("ice:connected"));
    EXPECT_TRUE(server.pc->remoteStreams().empty());
    EXPECT_FALSE(server.delegate->saw("addStream:feed"));
}

// After the caller removes its stream and renegotiates, the callee must report the stream as
// removed while the m-lines stay in the SDP.
TEST(PeerConnectionTest, RemoteDescriptionThatNoLongerSendsAStreamRemovesIt) {
    Side caller, callee;
    const auto stream = caller.addStream("caller", true, true);
    // The stream is only negotiated once the delegate has seen "shouldNegotiate" for the addition.
    ASSERT_TRUE(caller.delegate->waitFor("shouldNegotiate"));
    negotiate(caller, callee, {}, {});
    ASSERT_TRUE(callee.delegate->waitFor("addStream:caller"));

    caller.pc->removeStream(stream);
    // receive(true, true) keeps both kinds wanted with no local tracks, so both sections become
    // recvonly instead of being dropped.
    negotiate(caller, callee, receive(true, true), {});
    ASSERT_TRUE(callee.delegate->waitFor("removeStream:caller"));
    EXPECT_TRUE(callee.pc->remoteStreams().empty());
    // The m-lines stay in place, now without anything sent.
    const auto sdp = parseSdp(caller.pc->localDescription()->sdp);
    ASSERT_EQ(sdp.media.size(), 2u);
    for (const auto& m : sdp.media) EXPECT_EQ(m.direction, SdpDirection::recvonly);
}

// Setting a local offer must move the caller to haveLocalOffer, and setting it remotely must move
// the callee to haveRemoteOffer. Each change is also reported through the delegate.
TEST(PeerConnectionTest, SignallingStatesFollowTheOfferAnswerModel) {
    Side caller, callee;
    caller.addStream("a", true, false);
    const auto offer = testing::offerOf(caller.pc, {});
    ASSERT_FALSE(testing::setLocal(caller.pc, *offer.description).error);
    EXPECT_EQ(caller.pc->signalingState(), SignalingState::haveLocalOffer);
    ASSERT_FALSE(testing::setRemote(callee.pc, *offer.description).error);
    EXPECT_EQ(callee.pc->signalingState(), SignalingState::haveRemoteOffer);
    // The remote description getter must return the same description that was set.
    EXPECT_EQ(callee.pc->remoteDescription(), offer.description);
    EXPECT_TRUE(caller.delegate->saw("signaling:haveLocalOffer"));
    EXPECT_TRUE(callee.delegate->saw("signaling:haveRemoteOffer"));
}

// --- failures -------------------------------------------------------------------------------------

TEST(PeerConnectionTest, InjectedNullPeerConnection) {
    // A factory's own faults apply immediately and clearing them restores normal creation.
    auto factory = PeerConnectionFactory::create();
    factory->setFaults({.nullPeerConnection = true});
    EXPECT_EQ(factory->peerConnection({}, {}, {}), nullptr);
    factory->setFaults({});
    EXPECT_NE(factory->peerConnection({}, {}, {}), nullptr);

    // Default faults are taken by a factory when it is created. `later` keeps the null fault even
    // after the defaults are cleared, while a factory created afterwards does not.
    PeerConnectionFactory::setDefaultFaults({.nullPeerConnection = true});
    auto later = PeerConnectionFactory::create();
    PeerConnectionFactory::setDefaultFaults({});
    EXPECT_EQ(later->peerConnection({}, {}, {}), nullptr);
    EXPECT_NE(PeerConnectionFactory::create()->peerConnection({}, {}, {}), nullptr);
}

// The negotiation steps in the order the fault test runs them; the test stops at the one that is
// meant to fail.
enum class Step { offer, answer, setLocal, setRemote };

// Pairs one fault switch with the step that it must make fail.
struct FaultCase {
    const char* name;
    EngineFaults faults;
    Step failing;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class InjectedFaultTest : public ::testing::TestWithParam<FaultCase> {};

// Runs the steps in order until the faulty one. Every earlier step must succeed, and the failing
// one must report an injected error and leave the state unchanged.
TEST_P(InjectedFaultTest, FailingStepReportsTheErrorAndChangesNothing) {
    const auto& c = GetParam();
    Side caller, callee;
    caller.addStream("a", true, true);
    // Faults set after creation reach the existing connections.
    caller.factory->setFaults(c.faults);
    callee.factory->setFaults(c.faults);

    // ASSERT inside the lambda only returns from the lambda, so the rest of the test still runs
    // after a failed assertion here.
    const auto expectInjected = [](const testing::Result& r) {
        ASSERT_TRUE(r.arrived);
        EXPECT_FALSE(r.description);
        EXPECT_TRUE(r.error);
        EXPECT_EQ(r.kind, WebRtcError::Kind::injected);
        EXPECT_EQ(r.domain, "platform.webrtc");
    };

    auto offer = testing::offerOf(caller.pc, {});
    // Returning the void result of the lambda ends the test at the failing step.
    if (c.failing == Step::offer) return expectInjected(offer);
    ASSERT_TRUE(offer.description);
    auto local = testing::setLocal(caller.pc, *offer.description);
    if (c.failing == Step::setLocal) {
        expectInjected(local);
        // A failed setLocalDescription must leave the connection stable and without a local
        // description.
        EXPECT_EQ(caller.pc->signalingState(), SignalingState::stable);
        EXPECT_FALSE(caller.pc->localDescription());
        return;
    }
    auto remote = testing::setRemote(callee.pc, *offer.description);
    if (c.failing == Step::setRemote) {
        expectInjected(remote);
        EXPECT_EQ(callee.pc->signalingState(), SignalingState::stable);
        EXPECT_TRUE(callee.pc->remoteStreams().empty());
        return;
    }
    // The answer case gets here only after the first three steps succeeded; the answer itself is
    // the step expected to fail.
    expectInjected(testing::answerOf(callee.pc, {}));
}

INSTANTIATE_TEST_SUITE_P(Faults, InjectedFaultTest,
                         ::testing::Values(FaultCase{"offer", {.failOffer = true}, Step::offer},
                                           FaultCase{"answer", {.failAnswer = true}, Step::answer},
                                           FaultCase{"setLocal", {.failSetLocalDescription = true}, Step::setLocal},
                                           FaultCase{"setRemote", {.failSetRemoteDescription = true}, Step::setRemote}),
                         [](const auto& info) { return std::string(info.param.name); });

// An ICE fault configuration and the full sequence of ICE states the faulty side's delegate must
// receive.
struct IceFaultCase {
    const char* name;
    EngineFaults faults;
    std::vector<IceConnectionState> states;  // what the delegate is told, in order
};

void PrintTo(const IceFaultCase& c, std::ostream* os) { *os << c.name; }

class IceFaultTest : public ::testing::TestWithParam<IceFaultCase> {};

// The failed and disconnected states arrive like the real ones: through the delegate, on the
// engine thread, with the getter agreeing; the other side is unaffected.
TEST_P(IceFaultTest, InjectedIceStatesReachTheDelegate) {
    const auto& c = GetParam();
    Side caller;
    // Only the factory created while the defaults are set picks them up. The caller was built
    // before and is built with no faults, and the defaults are cleared right after so other tests
    // start clean.
    PeerConnectionFactory::setDefaultFaults(c.faults);
    Side faulty;  // its factory starts with the defaults
    PeerConnectionFactory::setDefaultFaults({});
    caller.addStream("a", true, true);
    negotiate(caller, faulty, {}, {});

    const auto expected = c.states;
    // Waits until at least as many "ice:" events have arrived as the case expects, then compares
    // the exact sequence. For disconnectedThenBack that means four events.
    ASSERT_TRUE(faulty.delegate->waitUntil([&](const std::vector<std::string>& events) {
        return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.rfind("ice:", 0) == 0; }) >=
               static_cast<std::ptrdiff_t>(expected.size());
    }));
    EXPECT_EQ(faulty.delegate->iceStates(), expected);
    // The getter must agree with the last state the delegate was told.
    EXPECT_EQ(faulty.pc->iceConnectionState(), expected.back());
    ASSERT_TRUE(caller.delegate->waitFor("ice:connected"));
    // The caller is unaffected by the other side's fault and sees only checking then connected.
    EXPECT_EQ(caller.delegate->iceStates(),
              (std::vector<IceConnectionState>{IceConnectionState::checking, IceConnectionState::connected}));

    // Nothing follows but the closed state, once the connection is closed.
    faulty.pc->close();
    ASSERT_TRUE(faulty.delegate->waitFor("ice:closed"));
    auto withClosed = expected;
    withClosed.push_back(IceConnectionState::closed);
    EXPECT_EQ(faulty.delegate->iceStates(), withClosed);
    std::lock_guard lock(faulty.delegate->mutex);
    EXPECT_EQ(faulty.delegate->threadNames, std::set<std::string>{"webrtc.engine"});
}

using S = IceConnectionState;
// failureWinsOverDisconnection shows that with both switches on, the failed path is taken and no
// connected or disconnected state is reported.
INSTANTIATE_TEST_SUITE_P(
    Ice, IceFaultTest,
    ::testing::Values(IceFaultCase{"none", {}, {S::checking, S::connected}},
                      IceFaultCase{"failed", {.failIce = true}, {S::checking, S::failed}},
                      IceFaultCase{"disconnected", {.disconnectIce = true}, {S::checking, S::connected, S::disconnected}},
                      IceFaultCase{"disconnectedThenBack",
                                   {.disconnectIce = true, .reconnectIce = true},
                                   {S::checking, S::connected, S::disconnected, S::connected}},
                      IceFaultCase{"failureWinsOverDisconnection",
                                   {.failIce = true, .disconnectIce = true},
                                   {S::checking, S::failed}}),
    [](const auto& info) { return std::string(info.param.name); });

// A failIce fault set on the callee's existing factory must drive its connection to failed,
// without ever passing through connected.
TEST(PeerConnectionTest, IceFaultsSetOnAFactoryReachItsExistingConnections) {
    Side caller, callee;
    caller.addStream("a", true, true);
    callee.factory->setFaults({.failIce = true});
    negotiate(caller, callee, {}, {});
    ASSERT_TRUE(callee.delegate->waitFor("ice:failed"));
    EXPECT_FALSE(callee.delegate->saw("ice:connected"));
    EXPECT_EQ(callee.pc->iceConnectionState(), IceConnectionState::failed);
}

// A setLocalDescription rejected by an injected fault must start no gathering. A later successful
// call on the same offer must gather exactly once.
TEST(PeerConnectionTest, FailedSetLocalDescriptionGathersNoCandidates) {
    Side side;
    side.addStream("a", true, false);
    const auto offer = testing::offerOf(side.pc, {});
    side.factory->setFaults({.failSetLocalDescription = true});
    ASSERT_TRUE(testing::setLocal(side.pc, *offer.description).error);
    side.factory->setFaults({});
    // A later success still gathers, exactly once.
    ASSERT_FALSE(testing::setLocal(side.pc, *offer.description).error);
    ASSERT_TRUE(side.delegate->waitFor("gathering:complete"));
    const auto events = side.delegate->snapshot();
    EXPECT_EQ(std::count(events.begin(), events.end(), "gathering:gathering"), 1);
}

// A misuse scenario. run performs the wrong call on the given sides and returns its result, and
// expected is the error kind it must produce.
struct MisuseCase {
    const char* name;
    std::function<testing::Result(Side& caller, Side& callee)> run;
    WebRtcError::Kind expected;
};

void PrintTo(const MisuseCase& c, std::ostream* os) { *os << c.name; }

class MisuseTest : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(MisuseTest, RefusedWithTheMatchingError) {
    Side caller, callee;
    caller.addStream("a", true, true);
    const auto result = GetParam().run(caller, callee);
    ASSERT_TRUE(result.arrived);
    ASSERT_TRUE(result.error);
    EXPECT_FALSE(result.description);
    EXPECT_EQ(result.kind, GetParam().expected) << result.text;
}

// Rebuilds the SDP without lines that start with the prefix, keeping the order and CRLF endings of
// all other lines. It expects every line, including the last, to end in CRLF.
std::string withoutLines(std::string sdp, const std::string& prefix) {
    std::string out;
    std::size_t pos = 0;
    while (pos < sdp.size()) {
        auto end = sdp.find("\r\n", pos);
        const auto line = sdp.substr(pos, end - pos);
        if (line.rfind(prefix, 0) != 0) out += line + "\r\n";
        pos = end + 2;
    }
    return out;
}

// The scenarios cover wrong-state calls (invalidState) and descriptions that are malformed or do
// not fit (invalidDescription).
INSTANTIATE_TEST_SUITE_P(
    Misuse, MisuseTest,
    ::testing::Values(
        MisuseCase{"answerWithoutRemoteOffer", [](Side& caller, Side&) { return testing::answerOf(caller.pc, {}); },
                   WebRtcError::Kind::invalidState},
        MisuseCase{"remoteAnswerWhileStable",
                   [](Side& caller, Side& callee) {
                       const auto offer = testing::offerOf(caller.pc, {});
                       // An offer's text relabelled as an answer arrives while the callee is
                       // stable, so there is no offer for it to answer.
                       return testing::setRemote(callee.pc, {SdpType::answer, offer.description->sdp});
                   },
                   WebRtcError::Kind::invalidState},
        MisuseCase{"localAnswerWhileStable",
                   [](Side& caller, Side&) {
                       const auto offer = testing::offerOf(caller.pc, {});
                       return testing::setLocal(caller.pc, {SdpType::answer, offer.description->sdp});
                   },
                   WebRtcError::Kind::invalidState},
        MisuseCase{"garbage", [](Side&, Side& callee) { return testing::setRemote(callee.pc, {SdpType::offer, "hello"}); },
                   WebRtcError::Kind::invalidDescription},
        MisuseCase{"withoutIceCredentials",
                   [](Side& caller, Side& callee) {
                       const auto offer = testing::offerOf(caller.pc, {});
                       // Removing every a=ice-ufrag line leaves the sections without ICE
                       // credentials.
                       return testing::setRemote(callee.pc, {SdpType::offer, withoutLines(offer.description->sdp, "a=ice-ufrag")});
                   },
                   WebRtcError::Kind::invalidDescription},
        MisuseCase{"withoutFingerprint",
                   [](Side& caller, Side& callee) {
                       const auto offer = testing::offerOf(caller.pc, {});
                       return testing::setRemote(callee.pc,
                                                 {SdpType::offer, withoutLines(offer.description->sdp, "a=fingerprint")});
                   },
                   WebRtcError::Kind::invalidDescription},
        MisuseCase{"answerWithFewerSections",
                   [](Side& caller, Side& callee) {
                       // The caller's local offer has two sections (audio and video). The answer
                       // comes from a separate offer with only an audio section, so it has one
                       // section and cannot match the caller's offer.
                       const auto offer = testing::offerOf(caller.pc, {});
                       testing::setLocal(caller.pc, *offer.description);
                       // An answer made for another offer, with one section only.
                       Side other;
                       other.addStream("b", true, false);
                       const auto otherOffer = testing::offerOf(other.pc, {});
                       testing::setRemote(callee.pc, *otherOffer.description);
                       const auto answer = testing::answerOf(callee.pc, {});
                       return testing::setRemote(caller.pc, *answer.description);
                   },
                   WebRtcError::Kind::invalidDescription}),
    [](const auto& info) { return std::string(info.param.name); });

// given is the ICE server list passed in the configuration, and used is what the connection must
// keep after filtering out unusable entries.
struct IceServersCase {
    const char* name;
    std::vector<IceServer> given;
    std::vector<IceServer> used;
};

void PrintTo(const IceServersCase& c, std::ostream* os) { *os << c.name; }

class IceServersTest : public ::testing::TestWithParam<IceServersCase> {};

// An unusable entry is skipped, never the whole connection: every subscriber of a room would
// otherwise be left without media because of one bad entry the server sent.
TEST_P(IceServersTest, UnusableEntriesAreSkippedAndTheConnectionIsStillMade) {
    const auto& c = GetParam();
    Side side;
    Configuration configuration;
    configuration.iceServers = c.given;
    auto pc = side.factory->peerConnection(configuration, kConnectionConstraints, side.delegate);
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(pc->configuration().iceServers, c.used);

    // Whatever is left, the connection gathers its host candidates.
    pc->addStream(side.factory->mediaStream("a"));
    const auto offer = testing::offerOf(pc, receive(true, false));
    ASSERT_TRUE(offer.description) << offer.text;
    ASSERT_FALSE(testing::setLocal(pc, *offer.description).error);
    ASSERT_TRUE(side.delegate->waitFor("gathering:complete"));
    EXPECT_TRUE(side.delegate->saw("candidate"));
}

// A STUN entry with no credentials, and a TURN entry with a username and credential; both are
// usable.
const IceServer kStun({"stun:stun.example.org:3478"});
const IceServer kTurn({"turn:turn.example.org:3478?transport=udp"}, "user", "secret");

// Filtering works per URL within an entry. Empty URLs, unknown schemes, hostless URLs and TURN
// URLs without both username and credential are dropped, and an entry is dropped only when none of
// its URLs is left. nothingUsable and none both end with an empty list.
INSTANTIATE_TEST_SUITE_P(
    Entries, IceServersTest,
    ::testing::Values(
        IceServersCase{"stun", {kStun}, {kStun}},
        IceServersCase{"turnWithCredentials", {kTurn}, {kTurn}},
        IceServersCase{"turnsWithCredentials",
                       {IceServer({"turns:turn.example.org:5349"}, "user", "secret")},
                       {IceServer({"turns:turn.example.org:5349"}, "user", "secret")}},
        IceServersCase{"emptyUrlBesideTurn", {IceServer({""}), kTurn}, {kTurn}},
        IceServersCase{"entryWithoutUrlsBesideStun", {IceServer(std::vector<std::string>{}), kStun}, {kStun}},
        IceServersCase{"unknownSchemeBesideStun", {IceServer({"http://example.org"}), kStun}, {kStun}},
        IceServersCase{"hostlessUrlBesideStun", {IceServer({"stun:"}), kStun}, {kStun}},
        IceServersCase{"turnWithoutCredentialBesideStun",
                       {IceServer({"turn:turn.example.org:3478"}, "user"), kStun},
                       {kStun}},
        IceServersCase{"urlsFormUsesEveryUrl",
                       {IceServer({"stun:a.example.org", "turn:b.example.org?transport=udp",
                                   "turns:b.example.org:5349?transport=tcp"},
                                  "user", "secret")},
                       {IceServer({"stun:a.example.org", "turn:b.example.org?transport=udp",
                                   "turns:b.example.org:5349?transport=tcp"},
                                  "user", "secret")}},
        IceServersCase{"urlsFormKeepsOnlyItsUsableUrls",
                       {IceServer({"", "stun:a.example.org", "ftp:b.example.org", "turn:b.example.org", "stuns:c.example.org"})},
                       {IceServer({"stun:a.example.org", "stuns:c.example.org"})}},
        IceServersCase{"nothingUsable",
                       {IceServer({""}), IceServer({"turn:turn.example.org"}), IceServer({"mailto:x"})},
                       {}},
        IceServersCase{"none", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// iceServerProblem returns a message naming the offending URL, or nullopt as soon as any one URL
// of the server is usable. That is why a TURN URL lacking credentials next to a STUN URL gives no
// problem. iceServerUrlProblem checks a single URL against the given server.
TEST(IceServerTest, ProblemsNameTheUrlAndOneUsableUrlMakesAServerUsable) {
    EXPECT_EQ(iceServerProblem(IceServer(std::vector<std::string>{})), "ICE server without URL");
    EXPECT_EQ(iceServerProblem(IceServer({"stun:"})), "ICE server URL without host: stun:");
    EXPECT_EQ(iceServerUrlProblem(IceServer(), "http://example.org"), "ICE server URL with unknown scheme: http://example.org");
    EXPECT_EQ(iceServerUrlProblem(IceServer(), ""), "ICE server URL is empty");
    EXPECT_EQ(iceServerProblem(IceServer({"turn:t.example.org"}, "user")),
              "TURN server without username or credential: turn:t.example.org");
    EXPECT_EQ(iceServerProblem(IceServer({"turn:t.example.org", "stun:s.example.org"})), std::nullopt);
}

// The description text must keep the URL and username but replace the credential with
// "<redacted>".
TEST(PeerConnectionTest, IceServerDescriptionNeverShowsTheCredential) {
    const IceServer server({"turn:turn.example.org:3478"}, "alice", "s3cr3t-credential");
    const auto text = server.description();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    EXPECT_NE(text.find("<redacted>"), std::string::npos);
    EXPECT_NE(text.find("alice"), std::string::npos);
    EXPECT_NE(text.find("turn:turn.example.org:3478"), std::string::npos);
}

// --- closing and lifetimes ---------------------------------------------------------------------------

TEST(PeerConnectionTest, CloseReportsClosedStatesAndRefusesLaterCalls) {
    // After close, both getters report closed, each closed state is reported once, and later offer
    // or set calls fail with the closed error kind.
    Side caller, callee;
    caller.addStream("a", true, true);
    negotiate(caller, callee, {}, {});
    ASSERT_TRUE(caller.delegate->waitFor("ice:connected"));

    caller.pc->close();
    // A second close must not report a second "signaling:closed"; the count check at the end
    // relies on this.
    caller.pc->close();  // twice is harmless
    EXPECT_EQ(caller.pc->signalingState(), SignalingState::closed);
    EXPECT_EQ(caller.pc->iceConnectionState(), IceConnectionState::closed);
    ASSERT_TRUE(caller.delegate->waitFor("signaling:closed"));
    ASSERT_TRUE(caller.delegate->waitFor("ice:closed"));

    const auto offer = testing::offerOf(caller.pc, {});
    EXPECT_EQ(offer.kind, WebRtcError::Kind::closed);
    // The callee's local description is valid input, so the only reason for refusal is the closed
    // state.
    const auto set = testing::setRemote(caller.pc, *callee.pc->localDescription());
    EXPECT_EQ(set.kind, WebRtcError::Kind::closed);
    const auto events = caller.delegate->snapshot();
    EXPECT_EQ(std::count(events.begin(), events.end(), "signaling:closed"), 1);
}

// Closing inside the setLocalDescription completion runs before the engine reports gathering. No
// candidate and no "gathering:gathering" may reach the delegate afterwards.
TEST(PeerConnectionTest, ClosingBeforeGatheringSuppressesLateCandidates) {
    Side side;
    side.addStream("a", true, false);
    const auto offer = testing::offerOf(side.pc, {});
    std::promise<void> done;
    // Closed from within the completion, before the engine reports gathering.
    side.pc->setLocalDescription(*offer.description, [&, pc = side.pc](std::exception_ptr) {
        pc->close();
        done.set_value();
    });
    // The completion must run within the helpers' deadline; otherwise the test stops here instead
    // of waiting forever.
    ASSERT_EQ(done.get_future().wait_for(testing::kDeadline), std::future_status::ready);
    ASSERT_TRUE(side.delegate->waitFor("signaling:closed"));
    const auto events = side.delegate->snapshot();
    EXPECT_EQ(std::count(events.begin(), events.end(), "candidate"), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "gathering:gathering"), 0);
}

// Engine events still pending after the delegate or the connection is released must be dropped
// without crashing, and the engine thread must keep serving calls.
TEST(PeerConnectionTest, CallbacksAfterTheDelegateOrConnectionIsGoneAreHarmless) {
    Side caller, callee;
    caller.addStream("a", true, true);
    const auto offer = testing::offerOf(caller.pc, {});
    // The delegate goes away while the engine still has events to report.
    auto delegate = std::weak_ptr<RecordingDelegate>(caller.delegate);
    caller.delegate.reset();
    // The weak pointer expiring shows the connection holds no owning reference to its delegate.
    EXPECT_TRUE(delegate.expired());
    ASSERT_FALSE(testing::setLocal(caller.pc, *offer.description).error);

    // The connection itself goes away with events pending; the engine drops them.
    std::promise<void> done;
    // The completion still runs even though the connection is released right after the call. The
    // test waits on it before going on.
    callee.pc->setRemoteDescription(*offer.description, [&](std::exception_ptr) { done.set_value(); });
    callee.pc.reset();
    ASSERT_EQ(done.get_future().wait_for(testing::kDeadline), std::future_status::ready);
    // One more round trip on the engine thread proves it got past the dropped events.
    EXPECT_TRUE(testing::offerOf(caller.pc, {}).arrived);
}

TEST(PeerConnectionTest, HighProfileFieldTrialAddsH264HighProfile) {
    // Creates a fresh factory and connection and offers to receive video only. It returns the
    // parameter string of every H264 entry in that single section, with an empty string where an
    // entry has no parameters.
    const auto h264Profiles = [] {
        auto factory = PeerConnectionFactory::create();
        auto pc = factory->peerConnection({}, {}, {});
        const auto offer = testing::offerOf(pc, receive(std::nullopt, true));
        std::vector<std::string> profiles;
        const auto sdp = parseSdp(offer.description->sdp);
        for (const auto& codec : sdp.media.at(0).codecs)
            if (codec.name == "H264") profiles.push_back(codec.parameters.value_or(""));
        return profiles;
    };
    // Global setup is reset first so field trials from other tests cannot change the baseline of
    // one H264 entry.
    resetGlobalSetupForTesting();
    ASSERT_EQ(h264Profiles().size(), 1u);
    // With the high-profile trial enabled the offer must list two H264 entries, the first with the
    // high profile-level-id.
    initFieldTrials({{kFieldTrialH264HighProfileKey, kFieldTrialEnabledValue}});
    const auto profiles = h264Profiles();
    // The reset happens before the ASSERT so that a failing check cannot leave the field trial
    // enabled for later tests.
    resetGlobalSetupForTesting();
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_NE(profiles[0].find("profile-level-id=640c1f"), std::string::npos);
}

}  // namespace
}  // namespace platform::webrtc
