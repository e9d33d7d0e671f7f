#include "ZimKit/Room.hpp"

#include "ZimKit/Description.hpp"

namespace ZimKit {

Room Room::decode(const platform::json::Value& value) {
    value.requireObject();
    Room room;
    room.roomID = value.get<std::string>("room");
    room.owner = value.get<std::string>("owner");
    room.record = value.get<bool>("record");
    room.iceServers = value.get<std::vector<IceServer>>("ice");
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
