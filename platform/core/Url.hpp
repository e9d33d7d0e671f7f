#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// A URL split into its components (RFC 3986), as written: components keep their percent-encoding.
struct UrlComponents {
    std::string scheme;  // lower case, without ":"
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;  // IPv6 literals without the brackets
    std::optional<int> port;
    std::string path;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    // Nothing for text that is no absolute URL (no scheme, bad port, spaces or controls, ...).
    static std::optional<UrlComponents> parse(std::string_view text);

    // The URL text the components form; nothing when they form none (a scheme is required,
    // a path must start with "/" when there is a host).
    std::optional<std::string> string() const;

    // The same URL with its path replaced by "/", query and fragment kept.
    std::optional<std::string> urlWithoutPath() const;

    // The port, or the scheme's default (80 for http/ws, 443 for https/wss), or nothing.
    std::optional<int> effectivePort() const;
};

// Percent-encodes `text` so that it stands as one path segment ("/" and "?" included).
std::string percentEncodePathSegment(std::string_view text);

// Percent-encodes `text` for a query item name or value ("&", "=", "+" and "#" included).
std::string percentEncodeQueryItem(std::string_view text);

}  // namespace platform
