#pragma once

#include <memory>
#include <string>

#include "platform/device/UserDefaults.hpp"

namespace VelmoKit {

// The only user-defaults keys the kit uses.
// This installation's device identity: a UUID text made once, never changed by the kit.
inline constexpr const char* kCustomDeviceID = "customDeviceID";
// The list hash (64-bit integer) of the device contacts last uploaded; absent reads as 0,
// which means never uploaded.
inline constexpr const char* kLocalContactHash = "localContactHashKey";
// The user the stored list hash was written for: another user's hash reads as 0 (never uploaded),
// so a new user on this device starts with a first upload.
inline constexpr const char* kLocalContactHashOwner = "localContactHashOwner";

// The device identity stored in `defaults`, made and stored first when there is none. Made once:
// first calls that race from several threads all get the one identity that was stored. Safe from
// any thread.
std::string customDeviceID(const std::shared_ptr<platform::device::UserDefaults>& defaults =
                               platform::device::UserDefaults::standard());

}  // namespace VelmoKit
