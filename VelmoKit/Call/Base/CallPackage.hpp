#pragma once

#include <memory>
#include <string>

#include "VelmoKit/Call/Base/StackCall.hpp"
#include "VelmoKit/Call/Base/StackCallDelegate.hpp"
#include "VelmoKit/Stack/Stack.hpp"

namespace VelmoKit {

// The media stack's factory of outgoing call legs (asked for as PackageType::call). This kit's
// media stack offers none. Implementations may be called from any thread.
class CallPackage : public Package {
public:
    // The leg of a call to `callee`, reporting to `delegate` (held weakly); `flags` is always 0.
    virtual std::shared_ptr<StackCall> call(const std::string& callee, int flags,
                                            std::weak_ptr<StackCallDelegate> delegate) = 0;
};

}  // namespace VelmoKit
