#include "VelmoKit/Extensions/DeviceKeys.hpp"

#include <mutex>

#include "platform/core/Random.hpp"

namespace VelmoKit {

std::string customDeviceID(const std::shared_ptr<platform::device::UserDefaults>& defaults) {
    // Reading and creating are one step: two first calls must not each store an identity of their
    // own, or contacts uploaded under the first would no longer be this device's.
    // Never destroyed: a thread may still ask while the process exits.
    static auto* creation = new std::mutex();
    std::lock_guard lock(*creation);
    if (auto stored = defaults->string(kCustomDeviceID)) return *stored;
    auto identity = platform::uuidString();
    defaults->setString(kCustomDeviceID, identity);
    return identity;
}

}  // namespace VelmoKit
