/*
 * Builds the controller of an outgoing call from the signed-in user's credential, the
 * application-server call service, its call event channel and a factory that asks the media stack
 * for a call package only when a leg is needed. Each call gets its own state manager, which is
 * passed to the controller. The incoming-call package is configured, then stored under the
 * object's lock, and stopping reads it back through the same accessor.
 */
#include "VelmoKit/Call/Calls.hpp"

#include "KorKit/Call/Event/CallEventHandler.hpp"
#include "VelmoKit/Call/Base/CallPackage.hpp"
#include "VelmoKit/VelmoLog.hpp"
#include "platform/log/Log.hpp"

namespace VelmoKit {

std::shared_ptr<Calls> Calls::create(std::shared_ptr<Stack> stack, std::shared_ptr<KorKit::KorClient> kor,
                                     CallController::Environment environment) {
    return std::shared_ptr<Calls>(new Calls(std::move(stack), std::move(kor), std::move(environment)));
}

std::shared_ptr<CallController> Calls::createCall(const CallConfig& config, std::weak_ptr<StackCallDelegate> delegate) {
    const auto user = kor_->userSession();
    // With no session, or a session without credential, nothing is created: no manager, no
    // factory.
    if (!user || !user->credential) return nullptr;
    // A fresh manager for each call, reporting on the default main queue.
    auto manager = CallStateManager::create(delegate);
    // The factory holds the stack, not this object, and the delegate weakly: the controller
    // keeps it, and an application's delegate usually holds its controller.
    CallController::CreateCall createCall = [stack = stack_, delegate](const std::string& callee) -> std::shared_ptr<StackCall> {
        // The package is looked up each time the factory runs, so a stack without a call package
        // yields no leg instead of failing.
        auto package = std::dynamic_pointer_cast<CallPackage>(stack->package(PackageType::call));
        if (!package) return nullptr;
        return package->call(callee, 0, delegate);
    };
    return CallController::create(CallType::outgoing, config, std::move(manager), kor_->callService(),
                                  kor_->callEventHandler()->callEventChannel(), std::move(createCall),
                                  user->credential->korUser, environment_);
}

void Calls::startListeningForIncomingCalls(std::weak_ptr<IncomingCallListener> listener,
                                           std::weak_ptr<StackCallDelegate> callDelegate) {
    // Without an incoming-call package the package stored before, if any, stays stored and
    // untouched.
    auto package = std::dynamic_pointer_cast<IncomingCallPackage>(stack_->package(PackageType::incomingCall));
    if (!package) return;
    package->setCallService(kor_->callService());
    package->setCallDelegate(std::move(callDelegate));
    package->setListener(std::move(listener));
    // The package is fully configured before it is stored, and the lock is held only for the swap.
    std::lock_guard lock(mutex_);
    incomingCallPackage_ = std::move(package);
}

void Calls::stopListeningForIncomingCalls() {
    VelmoLog::sharedInstance().info([] { return std::string("Stop listening for incoming calls"); },
                                    platform::log::SourceLocation::current(__builtin_FILE(), "stopListeningForIncomingCalls"));
    // The package is copied out under the lock and stopped outside it; with none stored, only the
    // log line is written.
    if (auto package = incomingCallPackage()) package->stopListening();
}

std::shared_ptr<IncomingCallPackage> Calls::incomingCallPackage() const {
    std::lock_guard lock(mutex_);
    return incomingCallPackage_;
}

}  // namespace VelmoKit
