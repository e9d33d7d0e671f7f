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

// Why `server` cannot be used by a peer connection (no URL, a scheme other than stun, stuns, turn
// or turns, a TURN server without username or credential), or nothing when it can.
std::optional<std::string> iceServerProblem(const IceServer& server);

}  // namespace platform::webrtc
