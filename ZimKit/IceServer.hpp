#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json/Json.hpp"

namespace ZimKit {

// One entry of a room's ICE-server list.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct IceServer {
    // The server's URL: "url", else "urls" (one string, or the first string of an array).
    std::string url;
    std::optional<std::string> username;
    std::optional<std::string> credential;

    // Only an entry that is not an object fails; missing or mistyped members count as absent.
    static IceServer decode(const platform::json::Value& value);

    // The usable entries one ICE-server object of the wire stands for: one per URL it names, each
    // with the object's user name and credential. The standard form lists alternatives (UDP, TCP,
    // TLS) for one server under "urls"; every one of them stays available this way, while each
    // entry keeps the single URL its readers expect. "url" wins over "urls"; empty and non-text
    // URLs are left out, so an object naming no URL yields no entry. Never fails.
    static std::vector<IceServer> usableEntries(const nlohmann::json& object);

    // The credential is masked.
    std::string description() const;

    friend bool operator==(const IceServer&, const IceServer&) = default;
};

}  // namespace ZimKit
