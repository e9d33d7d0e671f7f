#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/json/Json.hpp"

namespace ZimKit {

// A conference invitation from another user, decoded from the whole incoming message.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct Invitation {
    std::string invitationID;            // "requestID": the id the inviter chose
    std::optional<std::string> replyOf;  // the invitation request this invitation answers
    std::string fromUser;                // "from"
    std::string toUser;                  // "to"
    // Always exactly "video" and "audio"; a missing or non-boolean entry is false.
    std::map<std::string, bool> mediatypes;

    Invitation() = default;
    Invitation(std::string invitationID, std::string replyOf, std::string fromUser, std::string toUser,
               std::map<std::string, bool> mediatypes)
        : invitationID(std::move(invitationID)),
          replyOf(std::move(replyOf)),
          fromUser(std::move(fromUser)),
          toUser(std::move(toUser)),
          mediatypes(std::move(mediatypes)) {}

    static Invitation decode(const platform::json::Value& value);
    std::string description() const;

    friend bool operator==(const Invitation&, const Invitation&) = default;
};

namespace detail {
// The "mediatypes" object read as {"video": bool, "audio": bool}; anything but an object fails.
std::map<std::string, bool> decodeMediatypes(const platform::json::Value& message);
std::string mediatypesText(const std::map<std::string, bool>& mediatypes);
}  // namespace detail

}  // namespace ZimKit
