#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ZimKit/IceServer.hpp"
#include "platform/json/Json.hpp"

namespace ZimKit {

// The signalling server's description of one conference room.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct Room {
    std::string roomID;  // "room"
    std::string owner;
    bool record = false;
    // Member "https" of the "server" object: the media server hosting the room.
    std::string server;
    // "ice": one entry per usable URL, in the server's order; entries naming no URL are left out.
    std::vector<IceServer> iceServers;
    // Access token of the room on the media server; an absent, null or non-string "token" is none.
    std::optional<std::string> token;
    std::vector<std::string> participants;

    Room() = default;
    Room(std::string roomID, std::string owner, bool record, std::string server, std::vector<IceServer> iceServers,
         std::string token, std::vector<std::string> participants)
        : roomID(std::move(roomID)),
          owner(std::move(owner)),
          record(record),
          server(std::move(server)),
          iceServers(std::move(iceServers)),
          token(std::move(token)),
          participants(std::move(participants)) {}

    static Room decode(const platform::json::Value& value);

    // The token and the ICE credentials are masked.
    std::string description() const;

    friend bool operator==(const Room&, const Room&) = default;
};

}  // namespace ZimKit
