#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::webrtc {

// A STUN or TURN server for a peer connection. The credential is a secret: description() masks it.
struct IceServer {
    std::vector<std::string> urlStrings;
    std::optional<std::string> username;
    std::optional<std::string> credential;

    IceServer() = default;
    explicit IceServer(std::vector<std::string> urlStrings, std::optional<std::string> username = std::nullopt,
                       std::optional<std::string> credential = std::nullopt)
        : urlStrings(std::move(urlStrings)), username(std::move(username)), credential(std::move(credential)) {}

    // "IceServer(urls: [stun:host:3478], username: user, credential: <redacted>)"
    std::string description() const;

    friend bool operator==(const IceServer&, const IceServer&) = default;
};

// Why `url` of `server` cannot be used (no host, a scheme other than stun, stuns, turn or turns,
// a TURN URL on a server without username or credential), or nothing when it can.
std::optional<std::string> iceServerUrlProblem(const IceServer& server, const std::string& url);

// Why `server` cannot be used at all (no URL, or not one usable URL), or nothing when at least one
// of its URLs can be used.
std::optional<std::string> iceServerProblem(const IceServer& server);

// `servers` as a peer connection uses them: every server keeps only its usable URLs, in order, and
// a server without any usable URL is left out. One bad entry never spoils the others.
std::vector<IceServer> usableIceServers(const std::vector<IceServer>& servers);

}  // namespace platform::webrtc
