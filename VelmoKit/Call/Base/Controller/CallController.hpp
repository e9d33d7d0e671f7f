#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KorKit/Call/Model/Call.hpp"
#include "KorKit/Call/Service/CallService.hpp"
#include "VelmoKit/Call/Base/CallConfig.hpp"
#include "VelmoKit/Call/Base/CallConnectError.hpp"
#include "VelmoKit/Call/Base/CallError.hpp"
#include "VelmoKit/Call/Base/CallType.hpp"
#include "VelmoKit/Call/Base/Controller/CallStateManager.hpp"
#include "VelmoKit/Call/Base/InternalCallDelegate.hpp"
#include "VelmoKit/Call/Base/MediaStreamType.hpp"
#include "VelmoKit/Call/Base/MediaType.hpp"
#include "VelmoKit/Call/Base/StackCall.hpp"
#include "VelmoKit/Client/Model/VelmoTask.hpp"
#include "platform/device/CameraAuthorization.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Scheduler.hpp"
#include "platform/webrtc/VideoView.hpp"

namespace VelmoKit {

// Drives one one-to-one call: registers it with the application server as a call record,
// follows that record through the server's call events (only the records of this call's id),
// gets the call's media leg once the call is routed, and offers hang-up, rejection, hold and
// resume, mute and a video view. The state lives in its CallStateManager, which reports every
// change to the application's StackCallDelegate on the main queue.
//
// This kit's media stack makes no media legs, so a routed call gets none: the record side runs
// as described, the media side does nothing (see StackCall).
//
// Lifetime: the application owns the controller. A connect under way keeps it alive until its
// answer has come; otherwise nothing holds it (the leg holds it weakly, the manager and the
// delegate not at all). Releasing it ends its subscriptions; it neither hangs up the leg nor
// updates the call record.
//
// Threads: the operations may be called from any thread; a state check and the change it leads
// to are one step, so a second connect, hold or resume right after the first is refused. The
// connect completion runs on the main thread for a refused permission and on the
// application-server client's reply thread otherwise; call records are handled on the thread that
// delivers them; delegate calls come on the main queue. The lock of the controller guards its
// fields only and is never held while calling out.
class CallController : public InternalCallDelegate, public std::enable_shared_from_this<CallController> {
public:
    // A media leg for a call to the callee, or none.
    using CreateCall = std::function<std::shared_ptr<StackCall>(const std::string& callee)>;
    using Params = std::map<std::string, std::string>;
    using ConnectTask = std::function<void(VelmoTask<bool, CallConnectError>)>;

    // What tests and embedders may replace; empty fields get the real ones.
    struct Environment {
        std::shared_ptr<platform::device::CameraAuthorization> camera;  // the shared one
        platform::rx::SchedulerPtr mainScheduler;                       // the main queue
        platform::rx::SchedulerPtr callEventScheduler;                  // serial "CallEventScheduler"
    };

    // Kit-internal. Subscribe to nothing and send nothing.
    static std::shared_ptr<CallController> create(CallConfig callConfig, CallType callType,
                                                  std::shared_ptr<CallStateManager> callStateManager,
                                                  std::shared_ptr<KorKit::CallService> callService,
                                                  platform::rx::Observable<KorKit::Call> callEventChannel,
                                                  Environment environment = {});
    static std::shared_ptr<CallController> create(CallType callType, CallConfig callConfig,
                                                  std::shared_ptr<CallStateManager> callStateManager,
                                                  std::shared_ptr<KorKit::CallService> callService,
                                                  platform::rx::Observable<KorKit::Call> callEventChannel,
                                                  CreateCall createCall, std::string caller, Environment environment = {});

    virtual ~CallController() = default;

    virtual StackCallState callState() const;
    virtual CallConfig callConfig() const;
    CallType callType() const { return callType_; }

    // Places (outgoing) or accepts (incoming) the call: settles the camera permission for
    // `config` (any direction that sends video asks), then registers the call record. The
    // completion gets true once the server has answered; a refused permission gives
    // notGranted("VideoPermission") and sends nothing; a failed request gives requestFailed with
    // the server's error. A failure moves the call to disconnected. Throws CallError while the
    // call is not unconnected or another connect is under way.
    virtual void connect(const CallConfig& config, const Params& params = {}, ConnectTask task = {});
    // Ends the call as its state calls for: a queued call's record is rejected, a trying leg is
    // hung up, any other leg ended. Throws CallError for a leg already disconnected.
    virtual void disconnect();
    // Refuses a received call: rejects its record, then ends its leg. Throws CallError for an
    // outgoing or unconnected call.
    virtual void reject();
    // Puts a connected call on hold, keeping the configuration to resume with. Throws CallError
    // unless connected.
    virtual void hold();
    // Takes the call off hold with the configuration it had before. Throws CallError unless on hold.
    virtual void resume();
    virtual void mute(MediaType mediaType);
    virtual void unmute(MediaType mediaType);

    // A view showing the first video track of the leg's first stream of that kind; none without a
    // leg, a stream or a video track. The caller owns the view.
    std::shared_ptr<platform::webrtc::VideoView> videoView(platform::webrtc::Rect frame, MediaStreamType mediaStreamType);

    // --- Kit-internal

    // Starts the media leg with the stored configuration, when there is one.
    virtual void startStackCall();
    // A routed call: makes its media leg for `callee` (when a factory was given) and starts it.
    void initializeCall(const std::string& callee, const std::string& callID);

    std::shared_ptr<CallStateManager> callStateManager() const { return callStateManager_; }
    std::shared_ptr<StackCall> stackCall() const;
    std::optional<KorKit::Call> callControl() const;
    // The id sent to the server: the known record's, else this controller's own.
    std::string callID() const;

    // The leg's reports.
    void stackCallConnecting(const CallStateCause& cause) override;
    void stackCallConnected(const CallStateCause& cause) override;
    void stackCallDisconnected(const CallStateCause& cause) override;

protected:
    CallController(CallConfig callConfig, CallType callType, std::shared_ptr<CallStateManager> callStateManager,
                   std::shared_ptr<KorKit::CallService> callService, platform::rx::Observable<KorKit::Call> callEventChannel,
                   Environment environment);

private:
    void connect(const KorKit::Call& record, CallType callType);
    void subscribeToCallEvents();
    void onCallEvent(const KorKit::Call& record);
    void hangup();
    // Updates the record to rejected; the confirmation disconnects the call.
    void rejectRecord(const char* operation);
    platform::rx::Observable<KorKit::Call> callRequest(const std::string& callee, const Params& params);
    void addSubscription(platform::rx::Disposable disposable);

    const std::shared_ptr<CallStateManager> callStateManager_;
    const std::shared_ptr<KorKit::CallService> korCallService_;
    const platform::rx::Observable<KorKit::Call> callEventChannel_;
    const CallType callType_;
    const std::shared_ptr<platform::device::CameraAuthorization> camera_;
    const platform::rx::SchedulerPtr mainScheduler_;
    const platform::rx::SchedulerPtr callEventScheduler_;

    mutable std::mutex mutex_;  // guards the members below; never held while calling out
    CreateCall createCall_;
    std::optional<std::string> caller_;
    mutable std::optional<std::string> internalCallID_;  // made on first use
    std::vector<KorKit::Call> earlyRecords_;            // records that came before the reply
    std::shared_ptr<StackCall> call_;
    std::optional<KorKit::Call> callControl_;
    CallConfig callConfig_;
    std::optional<CallConfig> heldConfig_;  // the configuration before hold
    bool connectStarted_ = false;
    platform::rx::DisposeBag disposeBag_;
};

}  // namespace VelmoKit
