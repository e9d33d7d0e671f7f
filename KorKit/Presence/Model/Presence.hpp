#pragma once

#include <optional>
#include <string>

#include "platform/json/Json.hpp"

namespace KorKit {

// The keys of the presence write form, the single-subscription body and the list query.
namespace PresenceApiField {
inline constexpr const char* address = "address";
inline constexpr const char* online = "online";
inline constexpr const char* activity = "activity";
inline constexpr const char* mood = "mood";
inline constexpr const char* note = "note";
inline constexpr const char* avatar = "avatar";
inline constexpr const char* displayName = "displayName";
inline constexpr const char* withoutAvatar = "withoutAvatar";
}  // namespace PresenceApiField

// The presence of one application-server user.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct Presence {
    std::string address;  // the user's address; empty for a record the application builds
    bool online = false;
    std::string activity;
    std::string mood;
    std::string note;
    std::optional<std::string> avatar;  // opaque text as the server hands it over
    std::string displayName;

    // The application's own presence: no address (the update request names the user itself),
    // the avatar stored as given, even when empty.
    static Presence make(bool online, std::string activity, std::string mood, std::string note, std::string avatar,
                         std::string displayName);

    // "address", "activity", "mood", "note", "displayName" texts and "online" Boolean required;
    // "avatar" may be missing or null.
    static Presence decode(const platform::json::Value& value);

    // The six members of the update body; no address, "avatar" empty when absent.
    platform::json::Json toDictionary() const;

    std::string description() const;
};

}  // namespace KorKit
