/*
 * Reads ICE-server entries from JSON. usableEntries expands one wire object into one entry per
 * URL. decode keeps the first of those entries, and falls back to an entry with an empty url and
 * only the credentials when the object names no URL. Members of the wrong type read as absent
 * throughout.
 */
#include "ZimKit/IceServer.hpp"

#include "ZimKit/Description.hpp"

namespace ZimKit {
namespace {

std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    // A member that is present but of another type, such as a number, counts as missing.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::vector<IceServer> IceServer::usableEntries(const nlohmann::json& object) {
    std::vector<IceServer> entries;
    if (!object.is_object()) return entries;
    std::vector<std::string> urls;
    auto add = [&urls](const std::string& url) {
        if (!url.empty()) urls.push_back(url);
    };
    if (const auto url = stringMember(object, "url")) add(*url);
    // Because of urls.empty(), a "url" that is absent, not text or empty still lets "urls" be
    // used.
    if (const auto it = object.find("urls"); urls.empty() && it != object.end()) {
        if (it->is_string()) {
            add(it->get<std::string>());
        } else if (it->is_array()) {
            // Non-string and empty elements are skipped: ["turn:a", 5, ""] yields just "turn:a".
            for (const auto& element : *it)
                if (element.is_string()) add(element.get<std::string>());
        }
    }
    const auto username = stringMember(object, "username");
    const auto credential = stringMember(object, "credential");
    // Each entry gets its own copy of the same username and credential.
    for (auto& url : urls) entries.push_back(IceServer{std::move(url), username, credential});
    return entries;
}

IceServer IceServer::decode(const platform::json::Value& value) {
    value.requireObject();
    auto entries = usableEntries(value.json());
    // Only the first URL survives decode; the others are reachable only through usableEntries.
    if (!entries.empty()) return std::move(entries.front());
    const auto& object = value.json();
    // Unlike usableEntries, decode still returns an entry when there is no usable URL, with an
    // empty url.
    return IceServer{std::string(), stringMember(object, "username"), stringMember(object, "credential")};
}

std::string IceServer::description() const {
    return detail::describeRecord("IceServer", {{"url", detail::quoted(url)},
                                                {"username", detail::optionalText(username)},
                                                {"credential", detail::maskedText(credential)}});
}

}  // namespace ZimKit
