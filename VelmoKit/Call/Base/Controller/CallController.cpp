/*
 * Carries out the call controller's flow. connect checks the state and claims the single connect,
 * settles the camera permission, subscribes to the server's call events and sends the create or
 * update request. When the server answers, connect(record) stores the record, replays records that
 * came early, and then either makes the media leg or answers it. Call records arrive on a serial
 * scheduler and are filtered by id before the state manager acts on them. Ending, hold and media
 * operations read the state from the manager and act on the leg when there is one.
 */
#include "VelmoKit/Call/Base/Controller/CallController.hpp"

#include <exception>
#include <utility>

#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Call/Stream/ManagedStream.hpp"
#include "VelmoKit/Client/PermissionError.hpp"
#include "VelmoKit/Client/VideoPermission.hpp"
#include "VelmoKit/Extensions/CompletionBridge.hpp"
#include "VelmoKit/VelmoLog.hpp"
#include "platform/core/Random.hpp"
#include "platform/log/Log.hpp"

namespace VelmoKit {

using KorKit::Call;
using platform::log::SourceLocation;
using platform::rx::Observable;

namespace {

// How many records of unknown id are kept while the call request has not been answered: the
// server may announce the call before its reply to the request has been handed on.
constexpr std::size_t kEarlyRecordLimit = 32;

// The cause given when the server confirms a rejected record; the confirming reply itself is not
// read.
const CallStateCause kUnknownStatus{CallStateCode::unknown, "Unknown status"};

// On hold this side keeps sending what it sent (the other side hears the hold) and receives
// nothing; a medium the call did not send stays off.
MediaDirection onHold(MediaDirection direction) {
    // all and sendOnly become sendOnly, and any other direction becomes none. For example, video
    // all and audio none hold as video sendOnly and audio none.
    return direction == MediaDirection::all || direction == MediaDirection::sendOnly ? MediaDirection::sendOnly
                                                                                      : MediaDirection::none;
}

// Turns whatever ended the connect chain into a CallConnectError, most specific type first. An
// error already of this type passes through, PermissionError becomes notGranted with its
// permission, and ApiClientError becomes requestFailed. Any other platform::Error becomes
// internalError with its localized text, and anything else becomes internalError with its
// described form.
CallConnectError connectError(const platform::rx::Error& error) {
    if (const auto* own = platform::errorAs<CallConnectError>(error)) return *own;
    if (const auto* permission = platform::errorAs<PermissionError>(error))
        return CallConnectError::notGranted(permission->permission());
    if (const auto* transport = platform::errorAs<PipeKit::ApiClientError>(error))
        return CallConnectError::requestFailed(*transport);
    if (const auto* other = platform::errorAs<platform::Error>(error))
        return CallConnectError::internalError(other->localizedDescription());
    return CallConnectError::internalError(platform::describe(error));
}

}  // namespace

// Builds a controller with no leg factory and no caller. An outgoing connect from such a
// controller fails at once with clientNotReady, which reaches the completion as requestFailed.
std::shared_ptr<CallController> CallController::create(CallConfig callConfig, CallType callType,
                                                       std::shared_ptr<CallStateManager> callStateManager,
                                                       std::shared_ptr<KorKit::CallService> callService,
                                                       Observable<Call> callEventChannel, Environment environment) {
    // Uses new because the constructor is protected. The controller must be owned by a shared_ptr
    // for its later shared_from_this and weak_from_this calls.
    return std::shared_ptr<CallController>(new CallController(std::move(callConfig), callType, std::move(callStateManager),
                                                              std::move(callService), std::move(callEventChannel),
                                                              std::move(environment)));
}

std::shared_ptr<CallController> CallController::create(CallType callType, CallConfig callConfig,
                                                       std::shared_ptr<CallStateManager> callStateManager,
                                                       std::shared_ptr<KorKit::CallService> callService,
                                                       Observable<Call> callEventChannel, CreateCall createCall,
                                                       std::string caller, Environment environment) {
    auto controller = create(std::move(callConfig), callType, std::move(callStateManager), std::move(callService),
                             std::move(callEventChannel), std::move(environment));
    // Set under the lock because callRequest and initializeCall read these fields under it,
    // possibly from other threads.
    std::lock_guard lock(controller->mutex_);
    controller->createCall_ = std::move(createCall);
    controller->caller_ = std::move(caller);
    return controller;
}

// Each empty Environment field is replaced here: the camera becomes the shared authorization and
// the main scheduler the main queue. With no callEventScheduler given, each controller gets its
// own new serial queue.
CallController::CallController(CallConfig callConfig, CallType callType, std::shared_ptr<CallStateManager> callStateManager,
                               std::shared_ptr<KorKit::CallService> callService, Observable<Call> callEventChannel,
                               Environment environment)
    : callStateManager_(std::move(callStateManager)),
      korCallService_(std::move(callService)),
      callEventChannel_(std::move(callEventChannel)),
      callType_(callType),
      camera_(environment.camera ? std::move(environment.camera) : platform::device::CameraAuthorization::shared()),
      mainScheduler_(environment.mainScheduler ? std::move(environment.mainScheduler)
                                               : platform::rx::SchedulerPtr(platform::rx::MainScheduler::instance())),
      callEventScheduler_(environment.callEventScheduler
                              ? std::move(environment.callEventScheduler)
                              : platform::rx::SchedulerPtr(platform::rx::SerialDispatchQueueScheduler::create("CallEventScheduler"))),
      callConfig_(std::move(callConfig)) {}

// Read from the manager without this controller's lock; the manager holds the state.
StackCallState CallController::callState() const { return callStateManager_->callState(); }

CallConfig CallController::callConfig() const {
    std::lock_guard lock(mutex_);
    return callConfig_;
}

std::shared_ptr<StackCall> CallController::stackCall() const {
    std::lock_guard lock(mutex_);
    return call_;
}

std::optional<Call> CallController::callControl() const {
    std::lock_guard lock(mutex_);
    return callControl_;
}

// Before a record is known, an id is made once and then kept, so the incoming update request and a
// later rejection send the same id. Once a record is stored, its id is used instead.
std::string CallController::callID() const {
    std::lock_guard lock(mutex_);
    if (callControl_) return callControl_->callID;
    if (!internalCallID_) internalCallID_ = platform::uuidString();
    return *internalCallID_;
}

void CallController::addSubscription(platform::rx::Disposable disposable) {
    std::lock_guard lock(mutex_);
    disposeBag_.insert(std::move(disposable));
}

// --- Connecting

void CallController::connect(const CallConfig& config, const Params& params, ConnectTask task) {
    const auto state = callState();
    if (state != StackCallState::unconnected) throw CallError::invalidState(state);
    {
        // The state changes only once the server has answered: until then this claim refuses a
        // second connect.
        std::lock_guard lock(mutex_);
        if (connectStarted_) throw CallError::invalidState(state);
        // This flag is never cleared, so a controller connects at most once, even after a failed
        // attempt.
        connectStarted_ = true;
    }
    // The chain holds the controller until it has ended, so a call being placed is not dropped
    // halfway when the application lets go of it.
    auto self = shared_from_this();
    const auto callee = config.callee;
    // An error anywhere in this chain, the permission refusal included, reaches catchError and is
    // mapped by connectError. Success yields the single value true.
    auto placed = askForVideoPermission(config, camera_)
                      .observeOn(mainScheduler_)
                      .flatMap([self, callee, params](bool granted) {
                          // A refusal places no call.
                          if (!granted) return Observable<Call>::error(PermissionError::notGranted("VideoPermission"));
                          self->subscribeToCallEvents();
                          // Through the same serial scheduler as the event subscription, so the
                          // request goes out only once the call's events are being followed.
                          return self->callRequest(callee, params).subscribeOn(self->callEventScheduler_);
                      })
                      .map([self](const Call& record) {
                          // Hands the server's record to the private connect, which sets the state
                          // and makes or answers the leg.
                          self->connect(record, self->callType_);
                          return true;
                      })
                      .catchError([](const platform::rx::Error& error) {
                          return Observable<bool>::error(connectError(error));
                      });
    subscribe<CallConnectError>(
        placed,
        [self, task = std::move(task)](const VelmoTask<bool, CallConnectError>& result) {
            // The call has ended by the time its caller hears of the failure.
            if (result.kind() == VelmoTask<bool, CallConnectError>::Case::error) {
                self->callStateManager_->updateStateAndNotifyDelegate(StackCallState::disconnected);
                // A failure that no completion receives is still written down.
                if (!task)
                    VelmoLog::sharedInstance().error([&] { return result.error()->description(); },
                                                     SourceLocation::current(__builtin_FILE(), "connect"));
            }
            // Success changes no state here; connect(record) has already set queued, trying or
            // connecting.
            if (task) task(result);
        },
        SourceLocation::current(__builtin_FILE(), "connect"));
}

// An outgoing call creates a record as caller to callee. An incoming call updates the existing
// record to active, with params as the JSON context.
Observable<Call> CallController::callRequest(const std::string& callee, const Params& params) {
    if (callType_ == CallType::outgoing) {
        std::optional<std::string> caller;
        {
            std::lock_guard lock(mutex_);
            caller = caller_;
        }
        // A controller built without a caller cannot place a call; this error becomes
        // requestFailed.
        if (!caller) return Observable<Call>::error(PipeKit::ApiClientError::clientNotReady());
        return korCallService_->createCall(*caller, callee, params);
    }
    std::map<std::string, platform::json::Json> context;
    for (const auto& [key, value] : params) context.emplace(key, value);
    return korCallService_->update(callID(), KorKit::CallState::active, context);
}

void CallController::connect(const Call& record, CallType callType) {
    // A queued call is queued before its records are let through, so a routing announced at
    // once finds it waiting.
    const bool queued = callType == CallType::outgoing && record.queued();
    if (queued) callStateManager_->updateStateAndNotifyDelegate(StackCallState::queued);
    std::vector<Call> early;
    {
        std::lock_guard lock(mutex_);
        callControl_ = record;
        // The buffer is taken out and cleared under the lock. From now on onCallEvent compares ids
        // instead of buffering.
        early.swap(earlyRecords_);
    }
    if (callType == CallType::outgoing) {
        // A queued outgoing call gets no leg here and stays queued.
        if (!queued) initializeCall(record.callee, record.callID);
    } else {
        // An incoming call answers its leg if one is set, then moves to connecting whether or not
        // there is a leg.
        if (auto leg = stackCall()) leg->answer(callConfig());
        callStateManager_->updateStateAndNotifyDelegate(StackCallState::connecting);
    }
    // Replayed after the lock is released, through onCallEvent, which now drops every record whose
    // id differs from the stored record's id.
    for (const auto& earlier : early) onCallEvent(earlier);
}

void CallController::initializeCall(const std::string& callee, const std::string& /*callID*/) {
    CreateCall factory;
    {
        std::lock_guard lock(mutex_);
        factory = createCall_;
    }
    // Without a factory no leg is made, and the state does not move to trying.
    if (!factory) return;
    auto leg = factory(callee);
    {
        std::lock_guard lock(mutex_);
        call_ = leg;
    }
    // The leg reports back through a weak reference, so it does not keep the controller alive.
    if (leg) leg->setInternalCallDelegate(weak_from_this());
    // Also reached when the factory returned no leg; the state then shows trying and
    // startStackCall does nothing.
    callStateManager_->updateStateAndNotifyDelegate(StackCallState::trying);
    startStackCall();
}

void CallController::startStackCall() {
    if (auto leg = stackCall()) leg->start(callConfig());
}

// --- Call records

void CallController::subscribeToCallEvents() {
    // A weak capture, so the subscription kept in disposeBag_ does not keep the controller alive.
    std::weak_ptr<CallController> weakSelf = weak_from_this();
    // A failure of the channel only ends this subscription.
    addSubscription(callEventChannel_.subscribeOn(callEventScheduler_)
                        .subscribe([weakSelf](const Call& record) {
                            if (auto self = weakSelf.lock()) self->onCallEvent(record);
                        },
                                   [](const platform::rx::Error&) {}));
}

void CallController::onCallEvent(const Call& record) {
    {
        // Only this call's records drive it; the channel carries every call of the user.
        std::lock_guard lock(mutex_);
        if (!callControl_) {
            // Up to 32 records are buffered before the reply, because the id to filter by is not
            // known yet. Records past that limit are dropped.
            if (earlyRecords_.size() < kEarlyRecordLimit) earlyRecords_.push_back(record);
            return;
        }
        if (record.callID != callControl_->callID) return;
        // The newest matching record replaces the stored one before the manager acts, so
        // callControl returns the latest record.
        callControl_ = record;
    }
    // Called after the lock is released, in keeping with the rule that mutex_ is never held while
    // calling out.
    callStateManager_->action(shared_from_this())(record);
}

// --- Ending

void CallController::rejectRecord(const char* operation) {
    std::weak_ptr<CallController> weakSelf = weak_from_this();
    // Sets the record to rejected with an empty context. Only the server's confirmation moves the
    // state to disconnected. A failure is only logged under the operation's name and leaves the
    // state as it was.
    addSubscription(korCallService_->update(callID(), KorKit::CallState::rejected, {})
                        .subscribe(
                            [weakSelf](const Call&) {
                                if (auto self = weakSelf.lock())
                                    self->callStateManager_->updateStateAndNotifyDelegate(StackCallState::disconnected, kUnknownStatus);
                            },
                            [operation](const platform::rx::Error& error) {
                                VelmoLog::sharedInstance().error(
                                    [&] { return "Rejecting call error " + platform::describe(error); },
                                    SourceLocation::current(__builtin_FILE(), operation));
                            }));
}

void CallController::disconnect() {
    const auto state = callState();
    // A queued call has no leg yet, so ending it means rejecting its record.
    if (state == StackCallState::queued) {
        rejectRecord("disconnect");
        return;
    }
    auto leg = stackCall();
    // Without a leg nothing happens and nothing is thrown.
    if (!leg) return;
    // A trying leg is hung up as outgoing, whatever the call type.
    if (state == StackCallState::trying) {
        leg->hangupOutgoing();
        return;
    }
    // Every other state goes through hangup, which throws for a disconnected call.
    hangup();
}

void CallController::hangup() {
    auto leg = stackCall();
    if (!leg) return;
    const auto state = callState();
    if (state == StackCallState::disconnected) throw CallError::invalidState(state);
    // The kind of hang-up follows the call type, not the state.
    if (callType_ == CallType::incoming)
        leg->hangupIncoming();
    else
        leg->hangupOutgoing();
}

void CallController::reject() {
    const auto state = callState();
    // Allowed for incoming calls in any state but unconnected. The rejection request goes out
    // first, then the leg is ended at once, without waiting for the server's confirmation.
    if (state == StackCallState::unconnected || callType_ == CallType::outgoing) throw CallError::invalidState(state);
    rejectRecord("reject");
    hangup();
}

// --- Hold and media

void CallController::hold() {
    const auto state = callState();
    if (state != StackCallState::connected) throw CallError::invalidState(state);
    auto leg = stackCall();
    if (!leg) return;
    // A compare-and-set in the manager. False means the state left connected after the check
    // above, and the throw reports the state found at that point.
    if (!callStateManager_->updateStateAndNotifyDelegate(StackCallState::connected, StackCallState::hold))
        throw CallError::invalidState(callState());
    CallConfig held(MediaDirection::none, MediaDirection::none);
    {
        std::lock_guard lock(mutex_);
        heldConfig_ = callConfig_;
        held = CallConfig(onHold(callConfig_.videoDirection), onHold(callConfig_.audioDirection));
        callConfig_ = held;
    }
    leg->hold(held);
}

void CallController::resume() {
    const auto state = callState();
    if (state != StackCallState::hold) throw CallError::invalidState(state);
    auto leg = stackCall();
    if (!leg) return;
    if (!callStateManager_->updateStateAndNotifyDelegate(StackCallState::hold, StackCallState::connected))
        throw CallError::invalidState(callState());
    CallConfig resumed(MediaDirection::none, MediaDirection::none);
    {
        // The call goes on as it was before the hold, never with more media than it had.
        std::lock_guard lock(mutex_);
        // Without a saved configuration, the current one is kept.
        if (heldConfig_) callConfig_ = *heldConfig_;
        heldConfig_.reset();
        resumed = callConfig_;
    }
    // The leg resumes with the restored configuration after the lock is released.
    leg->resume(resumed);
}

void CallController::mute(MediaType mediaType) {
    // Without a leg, mute and unmute do nothing.
    if (auto leg = stackCall()) leg->mute(mediaType);
}

void CallController::unmute(MediaType mediaType) {
    if (auto leg = stackCall()) leg->unmute(mediaType);
}

std::shared_ptr<platform::webrtc::VideoView> CallController::videoView(platform::webrtc::Rect frame,
                                                                     MediaStreamType mediaStreamType) {
    auto leg = stackCall();
    if (!leg) return nullptr;
    const auto streams = leg->streams(mediaStreamType);
    if (streams.empty() || !streams.front()) return nullptr;
    const auto media = streams.front()->mediaStream();
    if (!media) return nullptr;
    const auto tracks = media->videoTracks();
    if (tracks.empty()) return nullptr;
    auto view = platform::webrtc::VideoView::create(frame);
    // The view is attached as a renderer of the track before it is returned.
    tracks.front()->addRenderer(view);
    return view;
}

// --- The leg's reports

void CallController::stackCallConnecting(const CallStateCause& cause) {
    // Each of the leg's reports passes its cause straight to the manager; none is checked against
    // the current state here.
    callStateManager_->updateStateAndNotifyDelegate(StackCallState::connecting, cause);
}

void CallController::stackCallConnected(const CallStateCause& cause) {
    callStateManager_->updateStateAndNotifyDelegate(StackCallState::connected, cause);
}

void CallController::stackCallDisconnected(const CallStateCause& cause) {
    callStateManager_->updateStateAndNotifyDelegate(StackCallState::disconnected, cause);
}

}  // namespace VelmoKit
