#include "KorKit/Client/Model/RequestIdRegistry.hpp"

#include "platform/core/Random.hpp"

namespace KorKit {

RequestIdRegistry::Reservation& RequestIdRegistry::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        release();
        registry_ = std::move(other.registry_);
        id_ = other.id_;
        other.registry_.reset();
    }
    return *this;
}

void RequestIdRegistry::Reservation::release() {
    if (auto registry = registry_.lock()) registry->release(id_);
    registry_.reset();
}

std::shared_ptr<RequestIdRegistry> RequestIdRegistry::create(Draw draw) {
    if (!draw) draw = [] { return static_cast<std::int64_t>(platform::randomInt31()); };
    return std::shared_ptr<RequestIdRegistry>(new RequestIdRegistry(std::move(draw)));
}

RequestIdRegistry& RequestIdRegistry::shared() {
    // Never destroyed: requests may be released by socket threads while the process exits.
    static auto* registry = new std::shared_ptr<RequestIdRegistry>(create());
    return **registry;
}

RequestIdRegistry::Reservation RequestIdRegistry::reserve() {
    for (;;) {
        // Drawn outside the lock: the source may be slow or call back into nothing of ours.
        const auto candidate = draw_();
        std::lock_guard lock(mutex_);
        if (held_.insert(candidate).second) return Reservation(weak_from_this(), candidate);
    }
}

bool RequestIdRegistry::isHeld(std::int64_t id) const {
    std::lock_guard lock(mutex_);
    return held_.count(id) != 0;
}

std::size_t RequestIdRegistry::heldCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void RequestIdRegistry::release(std::int64_t id) {
    std::lock_guard lock(mutex_);
    held_.erase(id);
}

}  // namespace KorKit
