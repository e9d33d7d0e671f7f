#include "VelmoKit/Call/Base/Controller/CallStateManager.hpp"

#include <exception>
#include <string>

#include "VelmoKit/Call/Base/Controller/CallController.hpp"
#include "VelmoKit/VelmoLog.hpp"
#include "platform/log/Log.hpp"

namespace VelmoKit {

using platform::log::SourceLocation;

namespace {

const CallStateCause kOkResponse{CallStateCode::ok, "OK Response"};
const char* const kUnavailableText =
    "The callee's end system was contacted successfully but the callee is currently unavailable";

// The cause with which a record of this state makes the call unavailable; none for the records
// that do not.
std::optional<CallStateCause> unavailableCause(KorKit::CallState state) {
    switch (state) {
        case KorKit::CallState::timeout: return CallStateCause{CallStateCode::timeout, "Call exceeded max time in the queue"};
        case KorKit::CallState::servererror:
            return CallStateCause{CallStateCode::servererror, "Call could not be initiated due a server error"};
        case KorKit::CallState::noattended:
        case KorKit::CallState::missed: return CallStateCause{CallStateCode::temporarilyUnavailable, kUnavailableText};
        default: return std::nullopt;
    }
}

}  // namespace

std::shared_ptr<CallStateManager> CallStateManager::create(std::weak_ptr<StackCallDelegate> delegate,
                                                           platform::dispatch::QueuePtr mainQueue) {
    return std::shared_ptr<CallStateManager>(new CallStateManager(std::move(delegate), std::move(mainQueue)));
}

StackCallState CallStateManager::callState() const {
    std::lock_guard lock(mutex_);
    return callState_;
}

std::shared_ptr<StackCallDelegate> CallStateManager::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void CallStateManager::setDelegate(std::weak_ptr<StackCallDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void CallStateManager::updateStateAndNotifyDelegate(StackCallState state) { change(std::nullopt, state, std::nullopt); }

void CallStateManager::updateStateAndNotifyDelegate(StackCallState state, const CallStateCause& stateCause) {
    change(std::nullopt, state, stateCause);
}

bool CallStateManager::updateStateAndNotifyDelegate(StackCallState expected, StackCallState state) {
    return change(expected, state, std::nullopt);
}

bool CallStateManager::change(std::optional<StackCallState> expected, StackCallState state,
                              std::optional<CallStateCause> cause) {
    {
        std::lock_guard lock(mutex_);
        if (expected && callState_ != *expected) return false;
        if (callState_ == state) return true;
        callState_ = state;
        unreported_.push_back(Change{state, std::move(cause)});
    }
    // One report per change; the reports take the changes from the front, so they come out in
    // the order of the changes even when two threads change the state at once. Each keeps the
    // manager until it has run.
    mainQueue_->async([self = shared_from_this()] { self->reportNext(); });
    return true;
}

void CallStateManager::reportNext() {
    Change next;
    std::shared_ptr<StackCallDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        if (unreported_.empty()) return;
        next = std::move(unreported_.front());
        unreported_.pop_front();
        delegate = delegate_.lock();
    }
    auto& log = VelmoLog::sharedInstance();
    if (next.cause) {
        // "casue" is how the line has always read; log readers may match on it.
        log.info([&] { return std::string("Call state changed to ") + toString(next.state) + " with casue " + next.cause->description(); },
                 SourceLocation::current(__builtin_FILE(), "updateStateAndNotifyDelegate"));
    } else {
        log.info([&] { return std::string("Call state changed to ") + toString(next.state); },
                 SourceLocation::current(__builtin_FILE(), "updateStateAndNotifyDelegate"));
    }
    if (delegate) delegate->callStateChanged(next.state, next.cause.value_or(kOkResponse));
}

CallStateManager::Action CallStateManager::action(std::shared_ptr<CallController> controller) {
    return [weakSelf = weak_from_this(), controller = std::move(controller)](const KorKit::Call& record) {
        auto self = weakSelf.lock();
        if (!self) return;
        if (self->callState() != StackCallState::queued) {
            if (auto cause = unavailableCause(record.state)) self->updateStateAndNotifyDelegate(StackCallState::unavailable, *cause);
            return;
        }
        switch (record.state) {
            case KorKit::CallState::queued: return;
            case KorKit::CallState::routed: controller->initializeCall(record.callee, record.callID); return;
            default: break;
        }
        VelmoLog::sharedInstance().error(
            [&] { return "Expected routed state, received " + std::string(KorKit::rawValue(record.state)) + " state"; },
            SourceLocation::current(__builtin_FILE(), "action"));
        if (record.state == KorKit::CallState::servererror) {
            // The server could not place the call: nothing is left to reject, and the call must
            // not wait for a routing that never comes.
            self->updateStateAndNotifyDelegate(StackCallState::unavailable, *unavailableCause(record.state));
            return;
        }
        try {
            controller->disconnect();
        } catch (const std::exception&) {
            // A refused disconnection leaves the call as it is; the next record may still end it.
        }
    };
}

}  // namespace VelmoKit
