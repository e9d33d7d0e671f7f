#pragma once

#include <memory>
#include <mutex>

#include "KorKit/Client/KorClient.hpp"
#include "VelmoKit/Call/Base/CallConfig.hpp"
#include "VelmoKit/Call/Base/Controller/CallController.hpp"
#include "VelmoKit/Call/Base/IncomingCallListener.hpp"
#include "VelmoKit/Call/Base/IncomingCallPackage.hpp"
#include "VelmoKit/Call/Base/StackCallDelegate.hpp"
#include "VelmoKit/Stack/Stack.hpp"

namespace VelmoKit {

// The entry of the one-to-one call side: builds the controller of an outgoing call, wired to the
// application-server call service, its call records and the media stack, and hands received
// calls to the media stack's incoming-call package.
//
// The kit creates no Calls object and the entry object offers none: this kit's media stack has
// neither a call package nor an incoming-call package, so a controller built here gets no media
// leg and listening for incoming calls does nothing.
//
// Threads: every operation may be called from any thread and runs on it; the stored package has
// a lock of its own, never held while calling out. Destroying a Calls object stops nothing.
class Calls : public std::enable_shared_from_this<Calls> {
public:
    // Kit-internal.
    static std::shared_ptr<Calls> create(std::shared_ptr<Stack> stack, std::shared_ptr<KorKit::KorClient> kor,
                                         CallController::Environment environment = {});

    // The controller of an outgoing call, reporting to `delegate` (held weakly); none before
    // sign-in or for a user without credential.
    std::shared_ptr<CallController> createCall(const CallConfig& config, std::weak_ptr<StackCallDelegate> delegate);
    // Hands received calls to the media stack's incoming-call package, replacing the one set up
    // before (which is not stopped); without such a package nothing changes.
    void startListeningForIncomingCalls(std::weak_ptr<IncomingCallListener> listener,
                                        std::weak_ptr<StackCallDelegate> callDelegate);
    // Stops the package set up last, which stays stored.
    void stopListeningForIncomingCalls();

    std::shared_ptr<IncomingCallPackage> incomingCallPackage() const;

private:
    Calls(std::shared_ptr<Stack> stack, std::shared_ptr<KorKit::KorClient> kor, CallController::Environment environment)
        : stack_(std::move(stack)), kor_(std::move(kor)), environment_(std::move(environment)) {}

    const std::shared_ptr<Stack> stack_;
    const std::shared_ptr<KorKit::KorClient> kor_;
    const CallController::Environment environment_;

    mutable std::mutex mutex_;  // guards the member below
    std::shared_ptr<IncomingCallPackage> incomingCallPackage_;
};

}  // namespace VelmoKit
