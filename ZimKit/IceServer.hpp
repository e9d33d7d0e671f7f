#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json/Json.hpp"

namespace ZimKit {

// One entry of a room's ICE-server list.
struct IceServer {
    // The server's URL: "url", else "urls" (one string, or the first string of an array), else "".
    std::string url;
    std::optional<std::string> username;
    std::optional<std::string> credential;
    // Every URL the entry names, in order: "url", or all strings of "urls" (one or an array). The
    // standard form lists alternatives (UDP, TCP, TLS) for one server; keeping only the first
    // would lose them.
    std::vector<std::string> urls;

    // Only an entry that is not an object fails; missing or mistyped members count as absent.
    static IceServer decode(const platform::json::Value& value);

    // The credential is masked.
    std::string description() const;

    friend bool operator==(const IceServer&, const IceServer&) = default;
};

}  // namespace ZimKit
