#pragma once

#include <memory>

namespace VelmoKit {

class CallController;

// The application's listener for calls received through an incoming-call package. No package
// of this kit's media stack serves incoming calls, so nothing calls it yet. A package that did
// would call it on the main queue.
//
// Threads: called on the main thread only; an implementation needs no lock of its own for it.
class IncomingCallListener {
public:
    virtual ~IncomingCallListener() = default;
    virtual void incomingCall(std::shared_ptr<CallController> call) = 0;
};

}  // namespace VelmoKit
