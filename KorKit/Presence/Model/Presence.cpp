/*
 * Builds, decodes and serialises presence records. make fills every member but address, for the
 * application's own presence, while decode reads a server record including its address.
 * toDictionary writes the update body without address, and description renders all seven members
 * for logs.
 */
#include "KorKit/Presence/Model/Presence.hpp"

#include "KorKit/Description.hpp"

namespace KorKit {

Presence Presence::make(bool online, std::string activity, std::string mood, std::string note, std::string avatar,
                        std::string displayName) {
    Presence presence;
    presence.online = online;
    presence.activity = std::move(activity);
    presence.mood = std::move(mood);
    presence.note = std::move(note);
    // The avatar becomes present even when its text is empty, so the update body carries it
    // exactly as given.
    presence.avatar = std::move(avatar);
    presence.displayName = std::move(displayName);
    return presence;
}

Presence Presence::decode(const platform::json::Value& value) {
    value.requireObject();
    Presence presence;
    presence.address = value.get<std::string>("address");
    presence.online = value.get<bool>("online");
    presence.activity = value.get<std::string>("activity");
    presence.mood = value.get<std::string>("mood");
    presence.note = value.get<std::string>("note");
    // Avatar is the one member read with getIfPresent, so it alone stays absent when the key is
    // missing.
    presence.avatar = value.getIfPresent<std::string>("avatar");
    presence.displayName = value.get<std::string>("displayName");
    return presence;
}

platform::json::Json Presence::toDictionary() const {
    return {
        {PresenceApiField::online, online},
        {PresenceApiField::activity, activity},
        {PresenceApiField::mood, mood},
        {PresenceApiField::note, note},
        {PresenceApiField::avatar, avatar.value_or(std::string())},
        {PresenceApiField::displayName, displayName},
    };
}

std::string Presence::description() const {
    return Description("Presence")
        .field("address", address)
        .field("online", online)
        .field("activity", activity)
        .field("mood", mood)
        .field("note", note)
        .field("avatar", avatar)
        .field("displayName", displayName)
        .str();
}

}  // namespace KorKit
