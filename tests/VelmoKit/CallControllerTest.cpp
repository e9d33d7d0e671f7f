/*
 * Tests the call controller against a fake call service, a subject of call records standing in for
 * server events, and fake media legs made by a factory the fixture passes in. Each test builds a
 * controller with makeCall and connects it, then drives it by answering or failing the service's
 * requests by index in the order they were sent, by pushing records on `events`, or by calling the
 * leg callbacks directly. It then checks the controller's state, the requests and leg calls it
 * made, and what the recording delegate heard. State reports pass through the main queue, so tests
 * call settleMainQueue before reading the delegate.
 */
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CallFakes.hpp"
#include "VelmoKit/Call/Base/Controller/CallController.hpp"
#include "VelmoKit/Call/Stream/ManagedStream.hpp"
#include "VelmoTestSupport.hpp"
#include "platform/device/CameraAuthorization.hpp"
#include "platform/rx/Scheduler.hpp"
#include "platform/rx/Subjects.hpp"
#include "platform/webrtc/MediaStream.hpp"
#include "tests/support/Wait.hpp"

namespace call_controller_test {

using callfakes::FakeCallService;
using callfakes::FakeStackCall;
using callfakes::RecordingCallDelegate;
using callfakes::record;
using callfakes::settleMainQueue;
using KorKit::CallState;
using platform::device::AuthorizationStatus;
using VelmoKit::CallConfig;
using VelmoKit::CallConnectError;
using VelmoKit::CallController;
using VelmoKit::CallError;
using VelmoKit::CallStateCode;
using VelmoKit::CallType;
using VelmoKit::MediaDirection;
using VelmoKit::StackCallState;
using Task = VelmoKit::VelmoTask<bool, CallConnectError>;

// The state a refused operation reported.
std::optional<StackCallState> refusal(const std::function<void()>& operation) {
    // The operation's CallError carries the state the controller was in when it refused; no throw
    // means the operation was accepted and yields nullopt. Any other exception passes through to
    // the test.
    try {
        operation();
    } catch (const CallError& error) {
        return error.state();
    }
    return std::nullopt;
}

// `mutex` guards `legs`, `legCallees` and `tasks` because the leg factory and the completions can
// run after the permission answer has moved to the main queue, not on the test's own stack.
class CallControllerTest : public testing::Test {
protected:
    // Authorized by default so that a call sending video is placed without a prompt;
    // CallPermission and the logging test override it before making the call.
    void SetUp() override { camera->setStatus(AuthorizationStatus::authorized); }
    // Drains the reports still scheduled on the main queue so that none of them runs once this
    // test has ended.
    void TearDown() override { settleMainQueue(); }

    CallController::Environment environment() {
        // Call events and requests are subscribed at once; the permission answer still moves to
        // the real main queue.
        return CallController::Environment{camera, nullptr, platform::rx::ImmediateScheduler::instance()};
    }

    // Each controller gets a manager of its own that reports to the shared delegate. Legs are
    // appended in creation order across every call of a test: in RejectIsForReceivedCallsOnly the
    // outgoing call's leg is index 0 and the incoming one's is index 1. "alice-id" is what reaches
    // the service as the request's `from`.
    std::shared_ptr<CallController> makeCall(CallConfig config, CallType type = CallType::outgoing) {
        auto manager = VelmoKit::CallStateManager::create(delegate);
        return CallController::create(
            type, std::move(config), manager, service, events.asObservable(),
            [this](const std::string& callee) {
                std::lock_guard lock(mutex);
                legCallees.push_back(callee);
                legs.push_back(std::make_shared<FakeStackCall>());
                return legs.back();
            },
            "alice-id", environment());
    }

    // Connects `call` and waits until its request has gone out.
    void connect(const std::shared_ptr<CallController>& call, const CallConfig& config, std::size_t requestsBefore = 0) {
        // The context given here shows up in the request, as a plain value for a placed call and
        // as "\"hello\"" for a received one.
        call->connect(config, {{"topic", "hello"}}, [this](Task task) {
            std::lock_guard lock(mutex);
            tasks.push_back(task);
        });
        // The request leaves only after the permission answer, so the test polls for it.
        // `requestsBefore` lets a caller wait for a later request; if the wait times out, the
        // assertion ends the helper.
        ASSERT_TRUE(testsupport::waitUntil([&] { return service->count() > requestsBefore; }));
    }

    // Connects an outgoing call whose record the server routes at once: it gets its leg, which
    // then reports the call connected.
    std::shared_ptr<CallController> connectedCall(const CallConfig& config) {
        auto call = makeCall(config);
        connect(call, config);
        // A reply that is already routed makes the leg at once without any event, so `leg()`
        // exists after this; the callback then moves the call from trying to connected.
        service->reply(0, record("call-1", CallState::routed, config.callee));
        call->stackCallConnected({CallStateCode::ok, "Connected"});
        return call;
    }

    // Returns a copy taken under the lock, so a caller reads a snapshot while completions may
    // still be appended.
    std::vector<Task> completions() {
        std::lock_guard lock(mutex);
        return tasks;
    }
    // `at` throws on an index with no leg, so a test that expected a leg fails loudly instead of
    // dereferencing null.
    std::shared_ptr<FakeStackCall> leg(std::size_t i = 0) {
        std::lock_guard lock(mutex);
        return legs.at(i);
    }
    std::size_t legCount() {
        std::lock_guard lock(mutex);
        return legs.size();
    }

    std::shared_ptr<RecordingCallDelegate> delegate = std::make_shared<RecordingCallDelegate>();
    std::shared_ptr<FakeCallService> service = std::make_shared<FakeCallService>();
    platform::rx::PublishSubject<KorKit::Call> events;
    std::shared_ptr<platform::device::CameraAuthorization> camera = platform::device::CameraAuthorization::create();

    std::mutex mutex;
    std::vector<std::string> legCallees;
    std::vector<std::shared_ptr<FakeStackCall>> legs;
    std::vector<Task> tasks;
};

// The second argument is the video direction: the audio call sends and receives no video, which is
// why it never needs the camera.
const CallConfig kVideoCall("bob", MediaDirection::all, MediaDirection::all);
const CallConfig kAudioCall("bob", MediaDirection::none, MediaDirection::all);

TEST_F(CallControllerTest, PlacesTheCallAndFollowsItsRecordUntilRouted) {
    auto call = makeCall(kVideoCall);
    connect(call, kVideoCall);
    const auto request = service->request(0);
    EXPECT_EQ(request.kind, "create");
    EXPECT_EQ(request.from, "alice-id");
    EXPECT_EQ(request.to, "bob");
    EXPECT_EQ(request.context, (std::map<std::string, std::string>{{"topic", "hello"}}));

    // The connect completes with true as soon as the record is queued; routing comes later through
    // `events` and only then creates the leg.
    service->reply(0, record("call-1", CallState::queued));
    EXPECT_EQ(call->callState(), StackCallState::queued);
    EXPECT_EQ(legCount(), 0u);
    ASSERT_EQ(completions().size(), 1u);
    EXPECT_EQ(completions()[0].value(), true);

    events.onNext(record("call-1", CallState::routed, "bob"));
    EXPECT_EQ(call->callState(), StackCallState::trying);
    ASSERT_EQ(legCount(), 1u);
    EXPECT_EQ(legCallees, std::vector<std::string>{"bob"});
    EXPECT_EQ(leg()->calls(), std::vector<std::string>{"start " + kVideoCall.description()});
    // The leg reports back to the controller itself through its internal delegate.
    EXPECT_EQ(leg()->internalCallDelegate().lock(), call);

    settleMainQueue();
    // Queued and trying reach the delegate in order, once each, only after the main queue has run.
    EXPECT_EQ(delegate->states(), (std::vector<StackCallState>{StackCallState::queued, StackCallState::trying}));
}

// Refusals report the current state: unconnected before anything has answered, and queued once the
// reply has come. Either way no second request is sent.
TEST_F(CallControllerTest, ASecondConnectRightAfterTheFirstIsRefused) {
    auto call = makeCall(kVideoCall);
    call->connect(kVideoCall);
    // Neither the permission nor the server has answered yet.
    EXPECT_EQ(refusal([&] { call->connect(kVideoCall); }), StackCallState::unconnected);
    ASSERT_TRUE(testsupport::waitUntil([&] { return service->count() == 1; }));
    service->reply(0, record("call-1", CallState::queued));
    EXPECT_EQ(refusal([&] { call->connect(kVideoCall); }), StackCallState::queued);
    settleMainQueue();
    EXPECT_EQ(service->count(), 1u);
}

TEST_F(CallControllerTest, OnlyThisCallsRecordsDriveIt) {
    auto call = makeCall(kVideoCall);
    connect(call, kVideoCall);
    service->reply(0, record("call-1", CallState::queued));

    // Records for another id neither change the state nor make a leg, and they are not rejected;
    // the controller keeps "call-1" as its id.
    events.onNext(record("call-2", CallState::routed));
    events.onNext(record("call-2", CallState::finished));
    events.onNext(record("call-2", CallState::servererror));
    EXPECT_EQ(call->callState(), StackCallState::queued);
    EXPECT_EQ(legCount(), 0u);
    EXPECT_EQ(service->count(), 1u);  // no rejection sent for another call
    EXPECT_EQ(call->callControl()->callID, "call-1");

    events.onNext(record("call-1", CallState::routed));
    EXPECT_EQ(call->callState(), StackCallState::trying);
}

// The routed record arrives before the reply gives the call its id. It is held, and when the reply
// names "call-1" the call moves straight from the queued reply to trying and gets its leg; the
// record for "call-0" is dropped.
TEST_F(CallControllerTest, ARoutingAnnouncedBeforeTheReplyIsNotLost) {
    auto call = makeCall(kVideoCall);
    connect(call, kVideoCall);
    events.onNext(record("call-1", CallState::routed));
    events.onNext(record("call-0", CallState::routed));  // someone else's call
    EXPECT_EQ(legCount(), 0u);

    service->reply(0, record("call-1", CallState::queued));
    EXPECT_EQ(call->callState(), StackCallState::trying);
    EXPECT_EQ(legCount(), 1u);
}

TEST_F(CallControllerTest, AServerErrorWhileQueuedEndsTheCall) {
    auto call = makeCall(kVideoCall);
    connect(call, kVideoCall);
    service->reply(0, record("call-1", CallState::queued));
    events.onNext(record("call-1", CallState::servererror));
    settleMainQueue();
    // A server error while queued ends the call as unavailable, and the delegate's last report
    // carries the servererror cause with its text.
    EXPECT_EQ(call->callState(), StackCallState::unavailable);
    const auto reports = delegate->reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().cause,
              (VelmoKit::CallStateCause{CallStateCode::servererror, "Call could not be initiated due a server error"}));
}

// `placed` says whether the request reaches the service; `userGrants` is the answer given when the
// status is still notDetermined.
struct PermissionRow {
    std::string name;
    MediaDirection video;
    AuthorizationStatus status;
    bool userGrants;
    bool placed;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const PermissionRow& c, std::ostream* os) { *os << c.name; }

class CallPermission : public CallControllerTest, public testing::WithParamInterface<PermissionRow> {};

TEST_P(CallPermission, OnlyACallThatSendsVideoNeedsTheCamera) {
    const auto& row = GetParam();
    camera->setStatus(row.status);
    camera->setUserAnswer(row.userGrants);
    const CallConfig config("bob", row.video, MediaDirection::all);
    auto call = makeCall(config);
    call->connect(config, {}, [this](Task task) {
        std::lock_guard lock(mutex);
        tasks.push_back(task);
    });
    // Either outcome ends the wait: a placed call sends a request, and a refused one completes
    // without any.
    ASSERT_TRUE(testsupport::waitUntil([&] { return service->count() > 0 || !completions().empty(); }));
    if (row.placed) {
        EXPECT_EQ(service->count(), 1u);
        service->reply(0, record("call-1", CallState::queued));  // ends the connect, which holds the call
        return;
    }
    // The refusal completes with notGranted naming "VideoPermission", and the single state
    // reported is disconnected, with nothing before it.
    settleMainQueue();
    EXPECT_EQ(service->count(), 0u);
    ASSERT_EQ(completions().size(), 1u);
    const auto error = completions()[0].error();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), CallConnectError::Case::notGranted);
    EXPECT_EQ(error->permission(), "VideoPermission");
    EXPECT_EQ(call->callState(), StackCallState::disconnected);
    EXPECT_EQ(delegate->states(), std::vector<StackCallState>{StackCallState::disconnected});
}

// Only a video direction of sendOnly or all asks for the camera. ReceiveOnly and none are placed
// even when the camera is denied or restricted, and notDetermined depends on the user's answer.
INSTANTIATE_TEST_SUITE_P(
    Directions, CallPermission,
    testing::Values(PermissionRow{"SendOnlyDenied", MediaDirection::sendOnly, AuthorizationStatus::denied, false, false},
                    PermissionRow{"AllRestricted", MediaDirection::all, AuthorizationStatus::restricted, false, false},
                    PermissionRow{"AllRefusedByTheUser", MediaDirection::all, AuthorizationStatus::notDetermined, false, false},
                    PermissionRow{"AllGrantedByTheUser", MediaDirection::all, AuthorizationStatus::notDetermined, true, true},
                    PermissionRow{"ReceiveOnlyDenied", MediaDirection::receiveOnly, AuthorizationStatus::denied, false, true},
                    PermissionRow{"NoneRestricted", MediaDirection::none, AuthorizationStatus::restricted, false, true}),
    [](const auto& info) { return info.param.name; });

// With no completion to receive it, the refusal is written as one error record tagged "connect()",
// and it still sends no request.
TEST_F(CallControllerTest, AFailureWithoutCompletionIsLogged) {
    velmotest::LogCapture log;
    camera->setStatus(AuthorizationStatus::denied);
    auto call = makeCall(kVideoCall);
    call->connect(kVideoCall);
    ASSERT_TRUE(testsupport::waitUntil([&] { return call->callState() == StackCallState::disconnected; }));
    settleMainQueue();
    std::vector<std::string> errors;
    for (const auto& r : log.records())
        if (r.level == platform::log::Level::error) errors.push_back(r.function + ": " + r.message);
    EXPECT_EQ(errors, std::vector<std::string>{"connect(): notGranted(permission: \"VideoPermission\")"});
    EXPECT_EQ(service->count(), 0u);
}

// A failed create request is reported as requestFailed, carrying the service's own error
// unchanged, and leaves the call disconnected.
TEST_F(CallControllerTest, AServerFailureIsReportedAsItself) {
    auto call = makeCall(kVideoCall);
    connect(call, kVideoCall);
    service->fail(0, PipeKit::ApiClientError::badStatus(503));
    ASSERT_EQ(completions().size(), 1u);
    const auto error = completions()[0].error();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), CallConnectError::Case::requestFailed);
    EXPECT_EQ(error->apiClientError(), PipeKit::ApiClientError::badStatus(503));
    EXPECT_EQ(call->callState(), StackCallState::disconnected);
}

TEST_F(CallControllerTest, DisconnectWhileQueuedRejectsTheRecord) {
    velmotest::LogCapture log;
    auto call = makeCall(kVideoCall);
    connect(call, kVideoCall);
    service->reply(0, record("call-1", CallState::queued));

    // While queued, disconnect sends a second request: an update to the record "call-1" with state
    // rejected and no context.
    call->disconnect();
    ASSERT_EQ(service->count(), 2u);
    EXPECT_EQ(service->request(1).kind, "update");
    EXPECT_EQ(service->request(1).to, "call-1");
    EXPECT_EQ(service->request(1).state, CallState::rejected);
    EXPECT_TRUE(service->request(1).context.empty());
    service->fail(1, PipeKit::ApiClientError::timeout());
    EXPECT_EQ(call->callState(), StackCallState::queued);  // a failed rejection changes nothing
    bool logged = false;
    for (const auto& r : log.records())
        logged |= r.level == platform::log::Level::error && r.function == "disconnect()" &&
                  r.message.rfind("Rejecting call error ", 0) == 0;
    EXPECT_TRUE(logged);

    // The second disconnect is request index 2; its rejected reply ends the call, and the last
    // report has cause unknown with "Unknown status".
    call->disconnect();
    service->reply(2, record("call-1", CallState::rejected));
    settleMainQueue();
    EXPECT_EQ(call->callState(), StackCallState::disconnected);
    EXPECT_EQ(delegate->reports().back().cause, (VelmoKit::CallStateCause{CallStateCode::unknown, "Unknown status"}));
}

// What disconnect does depends on the state. An unconnected call without a leg sends nothing.
// Trying and connected each hang the leg up with hangupOutgoing, and once disconnected it is
// refused.
TEST_F(CallControllerTest, DisconnectEndsTheLegAsTheStateCallsFor) {
    auto idle = makeCall(kVideoCall);
    idle->disconnect();  // unconnected, no leg: nothing at all
    EXPECT_EQ(service->count(), 0u);

    auto call = makeCall(kVideoCall);
    // initializeCall makes and starts the leg directly, without any server record.
    call->initializeCall("bob", "call-1");
    call->disconnect();  // trying
    call->stackCallConnected({CallStateCode::ok, "Connected"});
    call->disconnect();  // connected
    call->stackCallDisconnected({CallStateCode::ok, "Bye"});
    EXPECT_EQ(refusal([&] { call->disconnect(); }), StackCallState::disconnected);
    EXPECT_EQ(leg()->calls(), (std::vector<std::string>{"start " + kVideoCall.description(), "hangupOutgoing", "hangupOutgoing"}));
}

// An outgoing call is refused in trying; an incoming call that has no record yet is refused while
// unconnected.
TEST_F(CallControllerTest, RejectIsForReceivedCallsOnly) {
    auto outgoing = makeCall(kVideoCall);
    outgoing->initializeCall("bob", "call-1");
    EXPECT_EQ(refusal([&] { outgoing->reject(); }), StackCallState::trying);
    EXPECT_EQ(refusal([&] { makeCall(kVideoCall, CallType::incoming)->reject(); }), StackCallState::unconnected);

    auto incoming = makeCall(kVideoCall, CallType::incoming);
    incoming->initializeCall("carol", "call-7");
    // Rejecting a received call both updates its record to rejected and hangs up its leg with
    // hangupIncoming; the call is disconnected once the rejected reply arrives.
    incoming->reject();
    ASSERT_EQ(service->count(), 1u);
    EXPECT_EQ(service->request(0).state, CallState::rejected);
    EXPECT_EQ(leg(1)->calls().back(), "hangupIncoming");
    service->reply(0, record("call-7", CallState::rejected));
    EXPECT_EQ(incoming->callState(), StackCallState::disconnected);
}

// This overload has no leg factory and no caller id. Connect sends an update to active addressed
// to the controller's own id, then adopts "call-9" from the reply and moves to connecting.
TEST_F(CallControllerTest, AReceivedCallIsActivatedAndAnswered) {
    auto call = CallController::create(kVideoCall, CallType::incoming, VelmoKit::CallStateManager::create(delegate), service,
                                       events.asObservable(), environment());
    connect(call, kVideoCall);
    EXPECT_EQ(service->request(0).kind, "update");
    EXPECT_EQ(service->request(0).state, CallState::active);
    EXPECT_EQ(service->request(0).to, call->callID());  // its own id while no record is known
    EXPECT_EQ(service->request(0).context, (std::map<std::string, std::string>{{"topic", "\"hello\""}}));
    service->reply(0, record("call-9", CallState::active));
    EXPECT_EQ(call->callState(), StackCallState::connecting);
    EXPECT_EQ(call->callID(), "call-9");
}

// A second hold is refused in state hold, and a second resume is refused in state connected; the
// delegate hears each change once.
TEST_F(CallControllerTest, HoldAndResumeAreRefusedTwiceInARow) {
    auto call = connectedCall(kVideoCall);
    call->hold();
    EXPECT_EQ(refusal([&] { call->hold(); }), StackCallState::hold);
    call->resume();
    EXPECT_EQ(refusal([&] { call->resume(); }), StackCallState::connected);
    settleMainQueue();
    EXPECT_EQ(delegate->states(), (std::vector<StackCallState>{StackCallState::trying, StackCallState::connected,
                                                               StackCallState::hold, StackCallState::connected}));
}

// `service` is replaced on each round but `legs` keeps growing, so the round's own leg is the last
// one.
TEST_F(CallControllerTest, ResumeRestoresTheConfigurationHeldBefore) {
    for (const auto& config : {kAudioCall, kVideoCall, CallConfig("bob", MediaDirection::receiveOnly, MediaDirection::all)}) {
        SCOPED_TRACE(config.description());
        service = std::make_shared<FakeCallService>();
        auto call = connectedCall(config);
        call->hold();
        call->resume();
        EXPECT_EQ(call->callConfig(), config);
        const auto calls = leg(legCount() - 1)->calls();
        ASSERT_EQ(calls.size(), 3u);
        // On hold only what was sent keeps flowing one way; nothing new is sent.
        const auto held = CallConfig(config.videoDirection == MediaDirection::all ? MediaDirection::sendOnly : MediaDirection::none,
                                     MediaDirection::sendOnly);
        EXPECT_EQ(calls[1], "hold " + held.description());
        EXPECT_EQ(calls[2], "resume " + config.description());
    }
}

TEST_F(CallControllerTest, HoldWithoutLegOrInTheWrongStateChangesNothing) {
    auto call = makeCall(kVideoCall);
    EXPECT_EQ(refusal([&] { call->hold(); }), StackCallState::unconnected);
    EXPECT_EQ(refusal([&] { call->resume(); }), StackCallState::unconnected);
    // The state is forced to connected through the manager, so hold passes the state check but has
    // no leg to act on; mute and videoView are likewise without effect.
    call->callStateManager()->updateStateAndNotifyDelegate(StackCallState::connected);
    call->hold();  // no leg: nothing more
    EXPECT_EQ(call->callState(), StackCallState::connected);
    call->mute(VelmoKit::MediaType::audio);
    EXPECT_EQ(call->videoView({0, 0, 10, 10}, VelmoKit::MediaStreamType::local), nullptr);
}

TEST_F(CallControllerTest, MediaOperationsReachTheLeg) {
    auto call = makeCall(kVideoCall);
    call->initializeCall("bob", "call-1");
    call->mute(VelmoKit::MediaType::video);
    call->unmute(VelmoKit::MediaType::audio);
    EXPECT_EQ(leg()->calls(), (std::vector<std::string>{"start " + kVideoCall.description(), "mute video", "unmute audio"}));

    const platform::webrtc::Rect frame{1, 2, 320, 240};
    // videoView returns null both when the stream list is empty and when the only stream has no
    // video track.
    EXPECT_EQ(call->videoView(frame, VelmoKit::MediaStreamType::remote), nullptr);  // no stream
    auto audioOnly = platform::webrtc::MediaStream::create("audio-only");
    audioOnly->addAudioTrack(platform::webrtc::AudioTrack::create("a1"));
    leg()->setStreams(VelmoKit::MediaStreamType::remote, {std::make_shared<VelmoKit::ManagedStream>(audioOnly)});
    EXPECT_EQ(call->videoView(frame, VelmoKit::MediaStreamType::remote), nullptr);  // no video track

    auto withVideo = platform::webrtc::MediaStream::create("with-video");
    auto track = platform::webrtc::VideoTrack::create(nullptr, "v1");
    withVideo->addVideoTrack(track);
    leg()->setStreams(VelmoKit::MediaStreamType::local, {std::make_shared<VelmoKit::ManagedStream>(withVideo)});
    // With a video track, the returned view keeps the requested frame and becomes that track's
    // only renderer.
    auto view = call->videoView(frame, VelmoKit::MediaStreamType::local);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->frame(), frame);
    ASSERT_EQ(track->renderers().size(), 1u);
    EXPECT_EQ(track->renderers()[0], view);
}

// A connect still under way keeps the controller alive after the test drops its pointer. The
// controller is released once the reply has come and the main queue has run, and the completion
// still arrives.
TEST_F(CallControllerTest, AConnectUnderWayKeepsTheControllerUntilTheServerAnswers) {
    auto call = makeCall(kVideoCall);
    const std::weak_ptr<CallController> weakCall = call;
    connect(call, kVideoCall);
    call.reset();
    EXPECT_FALSE(weakCall.expired());
    service->reply(0, record("call-1", CallState::queued));
    settleMainQueue();
    EXPECT_TRUE(weakCall.expired());
    ASSERT_EQ(completions().size(), 1u);
    EXPECT_EQ(completions()[0].value(), true);
}

TEST_F(CallControllerTest, ReleasingTheControllerFreesItsManagerAndLeavesTheDelegate) {
    auto call = makeCall(kVideoCall);
    const std::weak_ptr<CallController> weakCall = call;
    const std::weak_ptr<VelmoKit::CallStateManager> weakManager = call->callStateManager();
    connect(call, kVideoCall);
    service->reply(0, record("call-1", CallState::queued));
    events.onNext(record("call-1", CallState::routed));  // the call gets its leg
    ASSERT_EQ(legCount(), 1u);
    call->disconnect();                                  // trying: hangs the leg up
    call->stackCallDisconnected({CallStateCode::ok, "Bye"});
    // While the controller lives, it stays subscribed to the record events.
    EXPECT_TRUE(events.hasObservers());

    call.reset();
    settleMainQueue();  // the reports still scheduled hold the manager until they have run
    EXPECT_TRUE(weakCall.expired());
    EXPECT_TRUE(weakManager.expired());
    // Only the fixture still holds the delegate once the manager is gone, the leg's weak link back
    // to the controller has expired, and the events subscription is dropped.
    EXPECT_EQ(delegate.use_count(), 1);
    EXPECT_TRUE(leg()->internalCallDelegate().expired());
    EXPECT_FALSE(events.hasObservers());
    EXPECT_EQ(delegate->states().back(), StackCallState::disconnected);
}

}  // namespace call_controller_test
