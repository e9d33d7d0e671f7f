#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace VelmoKit {

// Where the entry object keeps one of its services. A service belongs to the sign-in it was
// built for (the key names the user and the session): read under another sign-in (or with
// nobody signed in) it is built again, so a new user never reaches the previous user's chats,
// contacts or presences, and no service keeps speaking with an ended session's authorisation. What the builder refuses
// (a capability error, an absent service) is handed back without being kept, so a read after
// sign-in or registration builds the real service.
//
// Threads: safe from any thread. Builds are serialised, so two first reads get one instance;
// the builder runs under that build lock only, never under the value lock, and must not read
// the same slot.
template <class Value>
class UserBoundSlot {
public:
    // The value kept for `user`, or what `build()` makes for it; kept only when `keep(value)`.
    template <class Build, class Keep>
    Value get(const std::optional<std::string>& user, Build&& build, Keep&& keep) {
        std::lock_guard building(buildMutex_);
        {
            std::lock_guard lock(mutex_);
            if (kept_ && keptFor_ == user) return *kept_;
        }
        Value built = build();
        std::optional<Value> replaced;
        {
            std::lock_guard lock(mutex_);
            if (keep(built)) {
                replaced = std::exchange(kept_, built);
                keptFor_ = user;
            }
        }
        // `replaced` (the previous user's service) is released here, outside the value lock.
        return built;
    }

    // An assigned value replaces the kept one and serves `user` (the user signed in when it was
    // assigned).
    void set(const std::optional<std::string>& user, Value value) {
        std::optional<Value> replaced;
        {
            std::lock_guard lock(mutex_);
            replaced = std::exchange(kept_, std::move(value));
            keptFor_ = user;
        }
    }

private:
    std::mutex buildMutex_;
    std::mutex mutex_;  // guards the members below
    std::optional<Value> kept_;
    std::optional<std::string> keptFor_;
};

}  // namespace VelmoKit
