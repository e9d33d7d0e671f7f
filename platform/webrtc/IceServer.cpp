#include "platform/webrtc/IceServer.hpp"

#include "platform/log/Redact.hpp"

namespace platform::webrtc {

std::string IceServer::description() const {
    std::string text = "IceServer(urls: [";
    for (std::size_t i = 0; i < urlStrings.size(); ++i) {
        if (i) text += ", ";
        text += urlStrings[i];
    }
    text += "], username: ";
    text += username ? *username : "nil";
    text += ", credential: ";
    text += credential ? std::string(log::kRedacted) : "nil";
    text += ")";
    return text;
}

std::optional<std::string> iceServerProblem(const IceServer& server) {
    if (server.urlStrings.empty()) return "ICE server without URL";
    for (const auto& url : server.urlStrings) {
        const auto colon = url.find(':');
        const auto scheme = url.substr(0, colon);
        if (colon == std::string::npos || colon + 1 == url.size())
            return "ICE server URL without host: " + url;
        if (scheme == "turn" || scheme == "turns") {
            if (!server.username || !server.credential) return "TURN server without username or credential: " + url;
        } else if (scheme != "stun" && scheme != "stuns") {
            return "ICE server URL with unknown scheme: " + url;
        }
    }
    return std::nullopt;
}

}  // namespace platform::webrtc
