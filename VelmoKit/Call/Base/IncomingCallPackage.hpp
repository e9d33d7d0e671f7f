#pragma once

#include <memory>

#include "KorKit/Call/Service/CallService.hpp"
#include "VelmoKit/Call/Base/IncomingCallListener.hpp"
#include "VelmoKit/Call/Base/StackCallDelegate.hpp"
#include "VelmoKit/Stack/Stack.hpp"

namespace VelmoKit {

// The media stack's handler of received calls (asked for as PackageType::incomingCall). This
// kit's media stack offers none. The listener and the delegate are the application's and are
// held weakly. Implementations may be called from any thread and say where they call the
// listener and the delegate (the delegate: on the main queue).
class IncomingCallPackage : public Package {
public:
    virtual void setListener(std::weak_ptr<IncomingCallListener> listener) = 0;
    virtual void setCallDelegate(std::weak_ptr<StackCallDelegate> delegate) = 0;
    virtual void setCallService(std::shared_ptr<KorKit::CallService> service) = 0;

    virtual void startListening() = 0;
    virtual void stopListening() = 0;
};

}  // namespace VelmoKit
