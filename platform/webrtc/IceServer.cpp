/*
 * Checks ICE server URLs by scheme and credentials and builds a printed form with the credential
 * masked. iceServerUrlProblem judges one URL; iceServerProblem accepts a server as soon as one URL
 * passes and otherwise reports the first URL's problem; usableIceServers keeps only passing URLs
 * per server and logs each skipped URL and server at debug level.
 */
#include "platform/webrtc/IceServer.hpp"

#include "platform/log/Log.hpp"
#include "platform/log/Redact.hpp"

namespace platform::webrtc {

std::string IceServer::description() const {
    std::string text = "IceServer(urls: [";
    for (std::size_t i = 0; i < urlStrings.size(); ++i) {
        if (i) text += ", ";
        text += urlStrings[i];
    }
    text += "], username: ";
    // The username is printed as it is, "nil" when absent.
    text += username ? *username : "nil";
    text += ", credential: ";
    // The credential's text is never printed, only whether it is present.
    text += credential ? std::string(log::kRedacted) : "nil";
    text += ")";
    return text;
}

std::optional<std::string> iceServerUrlProblem(const IceServer& server, const std::string& url) {
    if (url.empty()) return "ICE server URL is empty";
    const auto colon = url.find(':');
    // The scheme is the text before the first colon and something must follow it: "stun:" fails,
    // "stun:host:3478" has scheme "stun".
    if (colon == std::string::npos || colon + 1 == url.size()) return "ICE server URL without host: " + url;
    const auto scheme = url.substr(0, colon);
    // Schemes compare case-sensitively, so "STUN:host" has an unknown scheme.
    if (scheme == "turn" || scheme == "turns") {
        // Presence is all that is checked: an empty username or credential counts as given.
        if (!server.username || !server.credential) return "TURN server without username or credential: " + url;
    } else if (scheme != "stun" && scheme != "stuns") {
        return "ICE server URL with unknown scheme: " + url;
    }
    return std::nullopt;
}

std::optional<std::string> iceServerProblem(const IceServer& server) {
    if (server.urlStrings.empty()) return "ICE server without URL";
    std::optional<std::string> first;
    for (const auto& url : server.urlStrings) {
        auto problem = iceServerUrlProblem(server, url);
        // The first usable URL makes the whole server usable.
        if (!problem) return std::nullopt;
        if (!first) first = std::move(problem);
    }
    return first;
}

std::vector<IceServer> usableIceServers(const std::vector<IceServer>& servers) {
    std::vector<IceServer> usable;
    for (const auto& server : servers) {
        // The copy keeps username and credential; URLs are added one by one, in their order.
        IceServer kept(std::vector<std::string>{}, server.username, server.credential);
        for (const auto& url : server.urlStrings) {
            if (const auto problem = iceServerUrlProblem(server, url)) {
                log::platformLogger().debug([&] { return "ICE server URL skipped: " + *problem; });
            } else {
                kept.urlStrings.push_back(url);
            }
        }
        if (kept.urlStrings.empty()) {
            // description() masks the credential, so the log line does not carry it.
            log::platformLogger().debug([&] { return "ICE server skipped, no usable URL: " + server.description(); });
            continue;
        }
        usable.push_back(std::move(kept));
    }
    return usable;
}

}  // namespace platform::webrtc
