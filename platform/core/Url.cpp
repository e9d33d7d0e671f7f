/*
 * Splits absolute URL text into components, rebuilds text from them, and percent-encodes path
 * segments and query items. parse peels parts off in a fixed order: the scheme up to the first
 * colon, the fragment from the first '#', the query from the first '?' in what remains, then an
 * authority after "//", leaving the path. Components are copied as written, without decoding.
 * urlWithoutPath round-trips through string() and parse before replacing the path.
 */
#include "platform/core/Url.hpp"

#include <algorithm>
#include <cctype>

namespace platform {
namespace {

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string percentEncode(std::string_view text, std::string_view allowedExtra) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isUnreserved(c) || allowedExtra.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // Each other byte becomes '%' and two upper-case hex digits, so a space (0x20) becomes
            // "%20".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool hasForbiddenCharacters(std::string_view text) {
    // Space, the control bytes below it and DEL reject the whole text; bytes above 0x7F pass.
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

}  // namespace

std::optional<UrlComponents> UrlComponents::parse(std::string_view text) {
    if (text.empty() || hasForbiddenCharacters(text)) return std::nullopt;
    UrlComponents url;

    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    for (char c : text.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme = std::string(text.substr(0, colon));
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view rest = text.substr(colon + 1);

    // The fragment is cut first, so a '?' after '#' stays in it: "a:b#c?d" gives fragment "c?d"
    // and no query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

        // The last '@' ends the user info, so an '@' inside the user or password stays there; the
        // first ':' of the user info splits user from password.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            const auto userInfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            if (const auto c = userInfo.find(':'); c != std::string_view::npos) {
                url.user = std::string(userInfo.substr(0, c));
                url.password = std::string(userInfo.substr(c + 1));
            } else {
                url.user = std::string(userInfo);
            }
        }
        std::string_view portText;
        if (!authority.empty() && authority.front() == '[') {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            // The host is stored without its brackets, and anything after ']' must be empty or a
            // ':' port: "[::1]:8080" gives host "::1" and port 8080.
            url.host = std::string(authority.substr(1, close - 1));
            const auto after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                portText = after.substr(1);
            }
        } else {
            // The last colon splits host from port; with no colon, substr(0, npos) takes the whole
            // authority as host.
            const auto c = authority.rfind(':');
            url.host = std::string(authority.substr(0, c));
            if (c != std::string_view::npos) portText = authority.substr(c + 1);
        }
        if (!portText.empty()) {
            // At most five digits keeps stoi in range, and 65536-99999 are then rejected; an empty
            // port after ':' simply leaves port unset.
            if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](unsigned char ch) {
                    return std::isdigit(ch);
                }))
                return std::nullopt;
            const int port = std::stoi(std::string(portText));
            if (port > 65535) return std::nullopt;
            url.port = port;
        }
    }
    url.path = std::string(rest);
    return url;
}

std::optional<std::string> UrlComponents::string() const {
    if (scheme.empty()) return std::nullopt;
    std::string text = scheme + ":";
    if (host) {
        // A relative path such as "a" would run into the authority text, so these components form
        // no URL.
        if (!path.empty() && path.front() != '/') return std::nullopt;
        text += "//";
        if (user) {
            text += *user;
            if (password) text += ":" + *password;
            text += "@";
        }
        text += host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
        if (port) text += ":" + std::to_string(*port);
    }
    text += path;
    if (query) text += "?" + *query;
    if (fragment) text += "#" + *fragment;
    return text;
}

std::optional<std::string> UrlComponents::urlWithoutPath() const {
    const auto text = string();
    if (!text) return std::nullopt;
    // Reparsing passes the components through parse's rules, such as lower-casing the scheme,
    // before the path is replaced.
    auto reparsed = parse(*text);
    if (!reparsed) return std::nullopt;
    reparsed->path = "/";
    return reparsed->string();
}

std::optional<int> UrlComponents::effectivePort() const {
    if (port) return port;
    // The comparison is case-sensitive; parse stores schemes in lower case.
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

std::string percentEncodePathSegment(std::string_view text) {
    // "." and ".." would be dot-segments that walk the server's path: encode them whole.
    if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
    // Sub-delimiters, ':' and '@' stay as they are, while '/', '?', '#', '&', '=' and '+' are
    // encoded.
    return percentEncode(text, "!$'()*,;:@");
}

// '/' and '?' are allowed here as well, but '&', '=', '+' and '#' are encoded so they cannot split
// or end items.
std::string percentEncodeQueryItem(std::string_view text) { return percentEncode(text, "!$'()*,;:@/?"); }

}  // namespace platform
