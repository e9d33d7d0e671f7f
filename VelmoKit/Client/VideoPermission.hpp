#pragma once

#include <memory>

#include "VelmoKit/Call/Base/CallConfig.hpp"
#include "platform/device/CameraAuthorization.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

// Settles the camera authorisation before a call that sends video (direction sendOnly or all)
// is placed or answered; any other direction yields true without asking. Per subscription:
// authorised gives true; not determined asks the user and gives the answer (a refusal is false,
// not a failure); restricted or denied fails with PermissionError.notGranted("VideoPermission").
// At most one value, then completion.
//
// Immediate answers arrive on the subscribing thread, the user's answer on the camera's own
// thread. Disposing does not withdraw a question already put to the user; its answer is dropped.
platform::rx::Observable<bool> askForVideoPermission(
    const CallConfig& config,
    std::shared_ptr<platform::device::CameraAuthorization> camera = platform::device::CameraAuthorization::shared());

}  // namespace VelmoKit
