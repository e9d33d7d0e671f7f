#pragma once

#include <map>
#include <string>

#include "platform/json/Json.hpp"

namespace ZimKit {

// Another user asking this user to start a conference with them, decoded from the whole message.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct InvitationRequest {
    std::string invitationID;  // "requestID"
    std::string fromUser;      // "from": who asks to be invited
    // Always exactly "video" and "audio"; a missing or non-boolean entry is false.
    std::map<std::string, bool> mediatypes;
    std::string toUser;  // "to"

    InvitationRequest() = default;
    InvitationRequest(std::string invitationID, std::string fromUser, std::string toUser,
                      std::map<std::string, bool> mediatypes)
        : invitationID(std::move(invitationID)),
          fromUser(std::move(fromUser)),
          mediatypes(std::move(mediatypes)),
          toUser(std::move(toUser)) {}

    static InvitationRequest decode(const platform::json::Value& value);
    std::string description() const;

    friend bool operator==(const InvitationRequest&, const InvitationRequest&) = default;
};

}  // namespace ZimKit
