/*
 * Builds resource paths from a service path and an id, either by appending the id or by
 * substituting it for each ":id" placeholder. In both cases the id is encoded as one path segment.
 */
#include "KorKit/Util/PathRepresentable.hpp"

#include "platform/core/Url.hpp"

namespace KorKit {

std::optional<std::string> pathWith(std::string_view path, std::string_view id) {
    if (id.empty()) return std::nullopt;
    std::string out(path);
    out += '/';
    out += platform::percentEncodePathSegment(id);
    return out;
}

std::optional<std::string> pathReplacingId(std::string_view path, std::string_view id) {
    if (id.empty()) return std::nullopt;
    constexpr std::string_view placeholder = ":id";
    const auto segment = platform::percentEncodePathSegment(id);
    std::string out;
    std::size_t from = 0;
    // Each search starts after the last placeholder that was replaced, so the inserted id is never
    // searched. For example, "/a/:id/b/:id" with id "7" gives "/a/7/b/7".
    for (auto at = path.find(placeholder); at != std::string_view::npos; at = path.find(placeholder, from)) {
        out.append(path.substr(from, at - from));
        out += segment;
        from = at + placeholder.size();
    }
    out.append(path.substr(from));
    return out;
}

}  // namespace KorKit
