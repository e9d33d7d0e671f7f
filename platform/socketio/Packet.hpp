#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/Types.hpp"

namespace platform::socketio {

using Json = nlohmann::json;

// One Socket.IO (protocol 5) packet, as carried in an Engine.IO message ("4" + packet text).
//
// Binary items travel as placeholders {"_placeholder":true,"num":i} in the JSON, each attachment
// in a binary WebSocket frame of its own right after the packet. In memory they are nlohmann
// binary values.
struct Packet {
    enum class Type { connect = 0, disconnect = 1, event = 2, ack = 3, connectError = 4, binaryEvent = 5, binaryAck = 6 };

    Type type = Type::event;
    std::string nsp = "/";
    std::optional<std::int64_t> ackId;
    std::size_t attachments = 0;  // binary frames that follow (binary types only)
    Json data;                    // null when the packet carries none

    // Reads the packet text (after the Engine.IO "4"). Nothing when it is malformed: an unknown
    // type, a bad attachment count, JSON that does not parse or nests deeper than
    // json::maxNestingDepth, or data of the wrong shape for the type (an event needs an array
    // whose first element is the event name).
    static std::optional<Packet> decode(std::string_view text);

    // Puts the attachments back in place of their placeholders, taking the bytes out of `frames`;
    // false when a placeholder names an attachment that is not there, or when the copies for
    // placeholders naming an attachment again would exceed 64 MiB (one WebSocket message's limit).
    bool resolveAttachments(std::vector<Data>& frames);

    // The event name and items of an event packet (taken out of it by takeEventItems).
    std::string eventName() const;
    std::vector<Json> eventItems() const;
    std::vector<Json> takeEventItems() &&;
};

// An Engine.IO message ready to send: the text frame and the binary frames that follow it.
struct EncodedPacket {
    std::string text;
    std::vector<Data> binaries;
};

// The packet texts the client sends (the Engine.IO "4" goes in front of each).
// The namespace CONNECT, with the auth payload.
std::string encodeConnect(const std::string& nsp, const std::optional<Json>& auth);
// The namespace DISCONNECT.
std::string encodeDisconnect(const std::string& nsp);
// An EVENT, or a BINARY_EVENT when an item holds binary values (at any depth). The binary values
// are moved out of `items`. Throws nlohmann::json::exception when an item cannot be written as
// JSON text (text that is not UTF-8).
EncodedPacket encodeEvent(const std::string& nsp, const std::string& event, std::vector<Json>& items);

}  // namespace platform::socketio
