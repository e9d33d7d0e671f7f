#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/Error.hpp"
#include "platform/core/Types.hpp"

// Strict JSON decoding: a record names its keys, every key is required unless read as optional,
// and each failure says what went wrong and where (the path of keys and indexes that led to it).
namespace platform::json {

using Json = nlohmann::json;
using Path = std::vector<std::string>;

class DecodingError : public Error {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

    DecodingError(Kind kind, Path codingPath, std::string debugDescription);

    Kind kind() const { return kind_; }
    const Path& codingPath() const { return path_; }
    const std::string& debugDescription() const { return debugDescription_; }
    // The path as text: "session.userObj.mobilePhone[0]"
    std::string pathText() const;

    std::string domain() const override { return "platform.json.DecodingError"; }
    int code() const override { return static_cast<int>(kind_); }
    std::string description() const override;
    std::string localizedDescription() const override;

private:
    Kind kind_;
    Path path_;
    std::string debugDescription_;
};

const char* toString(DecodingError::Kind kind);

class EncodingError : public Error {
public:
    explicit EncodingError(std::string reason) : reason_(std::move(reason)) {}
    std::string domain() const override { return "platform.json.EncodingError"; }
    int code() const override { return 1; }
    std::string description() const override { return "JSON could not be written: " + reason_; }

private:
    std::string reason_;
};

class Value;

// Decoder<T>::decode(const Value&) turns one JSON value into a T or throws DecodingError.
// Records provide `static T decode(const platform::json::Value&)`; the primary template calls it.
template <class T, class = void>
struct Decoder {
    static T decode(const Value& value) { return T::decode(value); }
};

// A JSON value together with the path that led to it.
class Value {
public:
    Value(const Json& json, Path path = {}) : json_(&json), path_(std::move(path)) {}

    const Json& json() const { return *json_; }
    const Path& path() const { return path_; }

    // Decodes this value as a T.
    template <class T>
    T as() const {
        return Decoder<T>::decode(*this);
    }

    // The member `key`, required: missing -> keyNotFound; this value not an object -> typeMismatch.
    Value operator[](std::string_view key) const;

    // The member `key` decoded as T; null -> valueNotFound (unless T is optional).
    template <class T>
    T get(std::string_view key) const {
        return (*this)[key].template as<T>();
    }

    // The member `key` decoded as T, or nothing when it is missing or null.
    template <class T>
    std::optional<T> getIfPresent(std::string_view key) const {
        const auto* member = find(key);
        if (!member || member->is_null()) return std::nullopt;
        return Value(*member, childPath(key)).template as<T>();
    }

    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Throws the typeMismatch error for this value expecting `expected`.
    [[noreturn]] void typeMismatch(std::string_view expected) const;
    [[noreturn]] void valueNotFound(std::string_view expected) const;
    [[noreturn]] void dataCorrupted(std::string_view what) const;

    Path childPath(std::string_view key) const;
    Path childPath(std::size_t index) const;

    // Requires this value to be an object (throws typeMismatch otherwise).
    void requireObject() const;

private:
    const Json* find(std::string_view key) const;

    const Json* json_;
    Path path_;
};

namespace detail {
std::int64_t decodeInteger(const Value& value, std::int64_t min, std::int64_t max);
std::uint64_t decodeUnsigned(const Value& value);
double decodeDouble(const Value& value);
}  // namespace detail

template <class T>
struct Decoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>>> {
    static T decode(const Value& v) {
        return static_cast<T>(
            detail::decodeInteger(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    }
};

template <class T>
struct Decoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>>> {
    static T decode(const Value& v) {
        const auto u = detail::decodeUnsigned(v);
        if (u > std::numeric_limits<T>::max()) v.dataCorrupted("number does not fit the integer type");
        return static_cast<T>(u);
    }
};

template <class T>
struct Decoder<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static T decode(const Value& v) { return static_cast<T>(detail::decodeDouble(v)); }
};

template <>
struct Decoder<bool> {
    static bool decode(const Value& v);
};

template <>
struct Decoder<std::string> {
    static std::string decode(const Value& v);
};

// Seconds since 2001-01-01 00:00:00 UTC, as a JSON number.
template <>
struct Decoder<Date> {
    static Date decode(const Value& v);
};

// Base64 text.
template <>
struct Decoder<Data> {
    static Data decode(const Value& v);
};

// Any JSON value, as it stands (null included).
template <>
struct Decoder<Json> {
    static Json decode(const Value& v) { return v.json(); }
};

template <class T>
struct Decoder<std::optional<T>> {
    static std::optional<T> decode(const Value& v) {
        if (v.json().is_null()) return std::nullopt;
        return v.template as<T>();
    }
};

template <class T>
struct Decoder<std::vector<T>> {
    static std::vector<T> decode(const Value& v) {
        if (v.json().is_null()) v.valueNotFound("an array");
        if (!v.json().is_array()) v.typeMismatch("an array");
        std::vector<T> out;
        out.reserve(v.json().size());
        for (std::size_t i = 0; i < v.json().size(); ++i) out.push_back(Value(v.json()[i], v.childPath(i)).template as<T>());
        return out;
    }
};

template <class T>
struct Decoder<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const Value& v) {
        v.requireObject();
        std::map<std::string, T> out;
        for (auto it = v.json().begin(); it != v.json().end(); ++it)
            out.emplace(it.key(), Value(it.value(), v.childPath(it.key())).template as<T>());
        return out;
    }
};

// The deepest nesting of arrays and objects the kit reads. Copying, writing and masking a value
// recurse once per level, so a message nested far deeper (a few bytes a level) would exhaust the
// stack of whichever thread touches it; no message of the servers comes near this.
inline constexpr std::size_t maxNestingDepth = 512;

// Whether the arrays and objects of the JSON text nest no deeper than `limit`. Only brackets
// outside strings count; the text need not be well-formed. Linear and without recursion, so it
// is safe on any input.
bool nestingWithin(std::string_view text, std::size_t limit = maxNestingDepth);

// Parses JSON text; malformed text, or text nested deeper than maxNestingDepth -> DecodingError
// dataCorrupted (empty path).
Json parse(std::string_view text);
Json parse(const Data& data);

// Parses JSON text from outside: a discarded value (is_discarded()) when the text is malformed
// or nested deeper than maxNestingDepth.
Json parseOrDiscard(std::string_view text);

// parse + decode in one step, the usual way to read a reply body.
template <class T>
T decode(const Data& data) {
    const Json json = parse(data);
    return Value(json).template as<T>();
}
template <class T>
T decode(const Json& json) {
    return Value(json).template as<T>();
}

// Serialisation as the platform writes JSON: only an object or an array at the top level,
// valid UTF-8 only; EncodingError otherwise.
std::string serialize(const Json& json, bool prettyPrinted = false);
Data serializeData(const Json& json, bool prettyPrinted = false);

// Writers of the wire forms of dates and byte buffers.
inline Json encodeDate(Date date) { return date.timeIntervalSinceReferenceDate(); }
Json encodeData(const Data& data);

}  // namespace platform::json
