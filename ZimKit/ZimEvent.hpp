#pragma once

#include <string>

#include "platform/core/Types.hpp"

namespace ZimKit {

enum class ZimEventDomain { room, invitation, invitationRequest, register_, unknown };

// The actions the signalling server sends on its own.
struct ZimAction {
    static constexpr const char* roomUpdate = "room-update";
    static constexpr const char* roomDestroyed = "room-destroyed";
    static constexpr const char* invitation = "invitation";
    static constexpr const char* invitationRequest = "invitationRequest";
    static constexpr const char* ping = "ping";
    // The action of a message that names none.
    static constexpr const char* unknown = "unknown";
};

// One classified server message.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct ZimEvent {
    ZimEventDomain domain = ZimEventDomain::unknown;
    // "request" or "cancel": the key under which the message named its action.
    std::string requestType;
    std::string action;
    // The whole message as pretty-printed JSON.
    platform::Data message;
    // The message's "payload" as pretty-printed JSON ({} when it has none).
    platform::Data payload;
};

}  // namespace ZimKit
