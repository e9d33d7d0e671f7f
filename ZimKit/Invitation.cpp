/*
 * Decodes and prints conference invitations; decodeMediatypes and mediatypesText are shared with
 * InvitationRequest. The required fields are read through value.get. replyOf is taken only when it
 * is text, and the media flags default to false.
 */
#include "ZimKit/Invitation.hpp"

#include "ZimKit/Description.hpp"

namespace ZimKit {

namespace detail {

std::map<std::string, bool> decodeMediatypes(const platform::json::Value& message) {
    const auto media = message["mediatypes"];
    // Anything but an object fails here. Inside it, a flag is true only for a literal JSON true.
    media.requireObject();
    auto flag = [&](const char* key) {
        const auto it = media.json().find(key);
        return it != media.json().end() && it->is_boolean() && it->get<bool>();
    };
    // The map always holds both keys, whatever else the object carries: {"video": "yes"} gives
    // video false and audio false.
    return {{"video", flag("video")}, {"audio", flag("audio")}};
}

std::string mediatypesText(const std::map<std::string, bool>& mediatypes) {
    std::string out = "[";
    bool first = true;
    for (const auto& [name, on] : mediatypes) {
        // std::map iterates in key order, so "audio" prints before "video", as in ["audio": true,
        // "video": false].
        out += (first ? "" : ", ") + quoted(name) + ": " + (on ? "true" : "false");
        first = false;
    }
    return out + "]";
}

}  // namespace detail

Invitation Invitation::decode(const platform::json::Value& value) {
    value.requireObject();
    Invitation invitation;
    invitation.invitationID = value.get<std::string>("requestID");
    invitation.fromUser = value.get<std::string>("from");
    // A replyOf that is missing or not a string leaves the optional empty instead of failing the
    // decode.
    if (const auto it = value.json().find("replyOf"); it != value.json().end() && it->is_string())
        invitation.replyOf = it->get<std::string>();
    invitation.toUser = value.get<std::string>("to");
    invitation.mediatypes = detail::decodeMediatypes(value);
    return invitation;
}

std::string Invitation::description() const {
    return detail::describeRecord("Invitation", {{"invitationID", detail::quoted(invitationID)},
                                                 {"replyOf", detail::optionalText(replyOf)},
                                                 {"fromUser", detail::quoted(fromUser)},
                                                 {"toUser", detail::quoted(toUser)},
                                                 {"mediatypes", detail::mediatypesText(mediatypes)}});
}

}  // namespace ZimKit
