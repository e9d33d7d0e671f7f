#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace KorKit {

// The path of one resource: the service's path, "/" and the id as one percent-encoded path
// segment, so that an id holding "/", "?" or "#" cannot reach another resource. Nothing for an
// empty id: the caller fails its request with the error it uses for a missing value.
std::optional<std::string> pathWith(std::string_view path, std::string_view id);

// `path` with every ":id" replaced by the id as one percent-encoded path segment; a path without
// the placeholder comes back unchanged. Nothing for an empty id.
std::optional<std::string> pathReplacingId(std::string_view path, std::string_view id);

// The request-path enumerations of the services: enums with a text raw value found by ADL,
// `std::string_view rawValue(E)`.
template <class E>
concept PathRepresentable = std::is_enum_v<E> && requires(E path) {
    { rawValue(path) } -> std::convertible_to<std::string_view>;
};

template <PathRepresentable E>
std::optional<std::string> pathWith(E path, std::string_view id) {
    return pathWith(std::string_view(rawValue(path)), id);
}

template <PathRepresentable E>
std::optional<std::string> pathReplacingId(E path, std::string_view id) {
    return pathReplacingId(std::string_view(rawValue(path)), id);
}

}  // namespace KorKit
