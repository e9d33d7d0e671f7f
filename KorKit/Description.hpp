#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/core/Types.hpp"

// The reflective description of the kit's records: a header line "***** Name *****" followed by
// one "field: value" line per stored field. Records build it with Description; fields that hold
// secrets are simply never passed to it.
//
// Values print in their plain form on a field line and in their debug form inside optionals,
// lists and maps. Enumerations take part by providing, next to their type (found by ADL),
//   std::string caseName(E)                 - the case's name
//   std::string_view qualifiedTypeName(E)   - e.g. "KorKit.KorEventHandler.DomainEvent"
// and other records by providing std::string debugDescription(const R&).
namespace KorKit {

namespace description {

std::string text(std::string_view value);
std::string quoted(std::string_view value);
std::string integer(std::int64_t value);
std::string unsignedInteger(std::uint64_t value);
std::string floating(double value);
std::string boolean(bool value);
std::string date(const platform::Date& value);
std::string bytes(const platform::Data& value);

template <class T>
concept Described = requires(const T& value) {
    { value.description() } -> std::convertible_to<std::string>;
};

template <class T>
concept DescribedEnum = std::is_enum_v<T> && requires(T value) {
    { caseName(value) } -> std::convertible_to<std::string>;
    { qualifiedTypeName(value) } -> std::convertible_to<std::string_view>;
};

template <class T>
concept DebugDescribed = requires(const T& value) {
    { debugDescription(value) } -> std::convertible_to<std::string>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
std::string debugForm(const T& value);

template <class T>
std::string plainForm(const T& value) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return description::text(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return description::boolean(value);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return description::integer(value);
    } else if constexpr (std::is_integral_v<T>) {
        return description::unsignedInteger(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return description::floating(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, platform::Date>) {
        return description::date(value);
    } else if constexpr (std::is_same_v<T, platform::Data>) {
        return description::bytes(value);
    } else if constexpr (DescribedEnum<T>) {
        return std::string(caseName(value));
    } else if constexpr (Described<T>) {
        return value.description();
    } else if constexpr (IsOptional<T>::value) {
        return value ? "Optional(" + debugForm(*value) + ")" : std::string("nil");
    } else {
        return debugForm(value);
    }
}

template <class T>
std::string debugForm(const T& value) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return description::quoted(value);
    } else if constexpr (DescribedEnum<T>) {
        return std::string(qualifiedTypeName(value)) + "." + std::string(caseName(value));
    } else if constexpr (Described<T>) {
        return value.description();
    } else if constexpr (DebugDescribed<T>) {
        return debugDescription(value);
    } else if constexpr (IsVector<T>::value && !std::is_same_v<T, platform::Data>) {
        std::string out = "[";
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            out += debugForm(element);
        }
        return out + "]";
    } else if constexpr (IsMap<T>::value) {
        if (value.empty()) return "[:]";
        std::string out = "[";
        bool first = true;
        for (const auto& [key, member] : value) {
            if (!first) out += ", ";
            first = false;
            out += debugForm(key) + ": " + debugForm(member);
        }
        return out + "]";
    } else {
        return plainForm(value);
    }
}

}  // namespace description

// Builds one reflective description, field by field in declaration order.
//
// Threads: a builder used by one thread for one description; distinct builders are independent.
class Description {
public:
    explicit Description(std::string_view typeName);

    template <class T>
    Description& field(std::string_view name, const T& value) {
        return line(name, description::plainForm(value));
    }

    std::string str() const { return text_; }

private:
    Description& line(std::string_view name, const std::string& value);

    std::string text_;
};

}  // namespace KorKit
