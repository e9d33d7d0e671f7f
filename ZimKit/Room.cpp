#include "ZimKit/Room.hpp"

#include "PipeKit/SocketLog.hpp"
#include "ZimKit/Description.hpp"

namespace ZimKit {
namespace {

// An ICE entry without a usable URL would leave a peer connection without any ICE server (the
// WebRTC layer refuses the whole list), and a room is still worth having without it: such
// entries are left out, not the room.
std::vector<IceServer> usableIceServers(const platform::json::Value& ice) {
    if (ice.json().is_null()) ice.valueNotFound("an array");
    if (!ice.json().is_array()) ice.typeMismatch("an array");
    std::vector<IceServer> servers;
    for (std::size_t i = 0; i < ice.json().size(); ++i) {
        const auto& element = ice.json()[i];
        auto entries = IceServer::usableEntries(element);
        if (entries.empty()) {
            // Only the position and the shape: an entry may carry a credential.
            const char* why = element.is_object() ? "names no URL" : "is not an object";
            PipeKit::SocketLog::sharedInstance().debug([&] {
                return "Skipping ICE-server entry " + std::to_string(i) + " of room data: it " + why;
            });
            continue;
        }
        for (auto& entry : entries) servers.push_back(std::move(entry));
    }
    return servers;
}

}  // namespace

Room Room::decode(const platform::json::Value& value) {
    value.requireObject();
    Room room;
    room.roomID = value.get<std::string>("room");
    room.owner = value.get<std::string>("owner");
    room.record = value.get<bool>("record");
    room.iceServers = usableIceServers(value["ice"]);
    room.participants = value.get<std::vector<std::string>>("participants");
    if (const auto it = value.json().find("token"); it != value.json().end() && it->is_string())
        room.token = it->get<std::string>();
    room.server = value["server"].get<std::string>("https");
    return room;
}

std::string Room::description() const {
    std::string ice = "[";
    for (std::size_t i = 0; i < iceServers.size(); ++i) {
        const auto& entry = iceServers[i];
        ice += (i ? ", " : "") + std::string("{url: ") + detail::quoted(entry.url) +
               ", username: " + detail::optionalText(entry.username) +
               ", credential: " + detail::maskedText(entry.credential) + "}";
    }
    ice += "]";
    return detail::describeRecord("Room", {{"roomID", detail::quoted(roomID)},
                                           {"owner", detail::quoted(owner)},
                                           {"record", record ? "true" : "false"},
                                           {"server", detail::quoted(server)},
                                           {"iceServers", ice},
                                           {"token", detail::maskedText(token)},
                                           {"participants", detail::listText(participants)}});
}

}  // namespace ZimKit
