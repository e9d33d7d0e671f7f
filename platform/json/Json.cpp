/*
 * Turns JSON text into Json values and reads them back into C++ types through Value, which pairs a
 * Json node with the coding path that led to it. Each read failure throws a DecodingError holding
 * a kind, that path and a message, so a report can name the exact spot, for example "typeMismatch
 * at \"items[2].name\"". parse() first checks nesting depth with a plain text scan and only then
 * hands the text to the library parser. Encoding goes the other way: serialize() accepts only an
 * object or array at the top, and binary data travels as Base64 strings.
 */
#include "platform/json/Json.hpp"

#include "platform/core/Base64.hpp"

namespace platform::json {
namespace {

// Supplies the "found ... instead" wording of type mismatch messages. Discarded values, and any
// type not listed, read as "nothing".
std::string typeName(const Json& json) {
    switch (json.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::object: return "an object";
        case Json::value_t::array: return "an array";
        case Json::value_t::string: return "a string";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "an integer";
        case Json::value_t::number_float: return "a number";
        case Json::value_t::binary: return "binary data";
        case Json::value_t::discarded: return "nothing";
    }
    return "nothing";
}

}  // namespace

const char* toString(DecodingError::Kind kind) {
    switch (kind) {
        case DecodingError::Kind::keyNotFound: return "keyNotFound";
        case DecodingError::Kind::valueNotFound: return "valueNotFound";
        case DecodingError::Kind::typeMismatch: return "typeMismatch";
        case DecodingError::Kind::dataCorrupted: return "dataCorrupted";
    }
    return "dataCorrupted";
}

DecodingError::DecodingError(Kind kind, Path codingPath, std::string debugDescription)
    : kind_(kind), path_(std::move(codingPath)), debugDescription_(std::move(debugDescription)) {}

// Index components, which childPath(size_t) writes as "[n]", are appended directly, while keys are
// joined with a dot. For example, {"items", "[2]", "name"} gives "items[2].name".
std::string DecodingError::pathText() const {
    std::string text;
    for (const auto& component : path_) {
        if (!component.empty() && component.front() == '[') {
            text += component;
        } else {
            if (!text.empty()) text += '.';
            text += component;
        }
    }
    return text;
}

std::string DecodingError::description() const {
    return std::string(toString(kind_)) + " at \"" + pathText() + "\": " + debugDescription_;
}

// Both missing-value kinds share one message, and both format kinds share another.
std::string DecodingError::localizedDescription() const {
    switch (kind_) {
        case Kind::keyNotFound:
        case Kind::valueNotFound: return "The data couldn't be read because it is missing.";
        case Kind::typeMismatch: return "The data couldn't be read because it isn't in the correct format.";
        case Kind::dataCorrupted: return "The data couldn't be read because it isn't in the correct format.";
    }
    return "The data couldn't be read.";
}

// A null node throws valueNotFound, a non-object throws typeMismatch, and an absent key throws
// keyNotFound. In every case the path includes the key asked for.
Value Value::operator[](std::string_view key) const {
    requireObject();
    const auto* member = find(key);
    if (!member) {
        throw DecodingError(DecodingError::Kind::keyNotFound, childPath(key),
                            "No value associated with key \"" + std::string(key) + "\".");
    }
    return Value(*member, childPath(key));
}

// Returns null for a non-object instead of throwing. The pointer is valid only while the Json that
// json_ refers to is alive.
const Json* Value::find(std::string_view key) const {
    if (!json_->is_object()) return nullptr;
    const auto it = json_->find(key);
    return it == json_->end() ? nullptr : &*it;
}

// Null is checked first so that it reports as missing rather than as the wrong type.
void Value::requireObject() const {
    if (json_->is_null()) valueNotFound("an object");
    if (!json_->is_object()) typeMismatch("an object");
}

Path Value::childPath(std::string_view key) const {
    Path p = path_;
    p.emplace_back(key);
    return p;
}

Path Value::childPath(std::size_t index) const {
    Path p = path_;
    p.push_back("[" + std::to_string(index) + "]");
    return p;
}

// Null is redirected to valueNotFound. These helpers always throw and never return.
void Value::typeMismatch(std::string_view expected) const {
    if (json_->is_null()) valueNotFound(expected);
    throw DecodingError(DecodingError::Kind::typeMismatch, path_,
                        "Expected " + std::string(expected) + " but found " + typeName(*json_) + " instead.");
}

void Value::valueNotFound(std::string_view expected) const {
    throw DecodingError(DecodingError::Kind::valueNotFound, path_,
                        "Expected " + std::string(expected) + " value but found null instead.");
}

void Value::dataCorrupted(std::string_view what) const {
    throw DecodingError(DecodingError::Kind::dataCorrupted, path_, std::string(what));
}

namespace detail {

// Signed values are checked against [min, max] and unsigned ones against max. A float counts only
// if it is whole, so 5.0 gives 5 while 5.5, NaN or infinity give dataCorrupted.
std::int64_t decodeInteger(const Value& v, std::int64_t min, std::int64_t max) {
    const Json& j = v.json();
    if (j.is_number_integer() && !j.is_number_unsigned()) {
        const auto n = j.get<std::int64_t>();
        if (n < min || n > max) v.dataCorrupted("Number " + std::to_string(n) + " does not fit the integer type.");
        return n;
    }
    if (j.is_number_unsigned()) {
        const auto n = j.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(max))
            v.dataCorrupted("Number " + std::to_string(n) + " does not fit the integer type.");
        return static_cast<std::int64_t>(n);
    }
    if (j.is_number_float()) {
        // A whole number written with a fraction (5.0) is an integer; anything else is not.
        const double d = j.get<double>();
        // A value in [-2^63, 2^63) converts to int64_t exactly, so anything at or above 2^63 is
        // rejected before the cast.
        constexpr double two63 = 9223372036854775808.0;
        if (!std::isfinite(d) || std::trunc(d) != d || d < -two63 || d >= two63)
            v.dataCorrupted("Number " + j.dump() + " is not representable as an integer.");
        const auto n = static_cast<std::int64_t>(d);
        if (n < min || n > max) v.dataCorrupted("Number " + j.dump() + " does not fit the integer type.");
        return n;
    }
    // typeMismatch throws, so control never reaches the end of the function.
    v.typeMismatch("an integer");
}

std::uint64_t decodeUnsigned(const Value& v) {
    const Json& j = v.json();
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    // A negative integer counts as corrupted data rather than a type mismatch, since it is still
    // an integer.
    if (j.is_number_integer()) v.dataCorrupted("Negative number " + j.dump() + " for an unsigned integer.");
    if (j.is_number_float()) {
        const double d = j.get<double>();
        // The upper bound is 2^64, the first double that does not fit uint64_t.
        if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d >= 18446744073709551616.0)
            v.dataCorrupted("Number " + j.dump() + " is not representable as an unsigned integer.");
        return static_cast<std::uint64_t>(d);
    }
    v.typeMismatch("an unsigned integer");
}

double decodeDouble(const Value& v) {
    const Json& j = v.json();
    // Any numeric kind is accepted, and integers are converted to double.
    if (!j.is_number()) v.typeMismatch("a number");
    return j.get<double>();
}

}  // namespace detail

bool Decoder<bool>::decode(const Value& v) {
    if (!v.json().is_boolean()) v.typeMismatch("a boolean");
    return v.json().get<bool>();
}

std::string Decoder<std::string>::decode(const Value& v) {
    if (!v.json().is_string()) v.typeMismatch("a string");
    return v.json().get<std::string>();
}

Date Decoder<Date>::decode(const Value& v) {
    if (!v.json().is_number()) v.typeMismatch("a number of seconds since 2001-01-01");
    // The number is taken as seconds, fraction included, since the reference date.
    return Date::sinceReferenceDate(v.json().get<double>());
}

Data Decoder<Data>::decode(const Value& v) {
    if (!v.json().is_string()) v.typeMismatch("Base64 text");
    auto data = base64::decode(v.json().get_ref<const std::string&>());
    // Text that is not valid Base64 reports as corrupted data, not as a type mismatch.
    if (!data) v.dataCorrupted("Encountered Data is not valid Base64.");
    return std::move(*data);
}

// Counts open brackets outside strings without parsing anything. A backslash skips the next
// character inside a string, so the text "\"[" opens nothing. Closing brackets never take the
// depth below zero. With a limit of 2, "[[[" fails at the third bracket.
bool nestingWithin(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

Json parse(std::string_view text) {
    // Text that nests too deep is rejected before the library parser ever sees it. Errors raised
    // here have an empty path.
    if (!nestingWithin(text))
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            "The given data was not valid JSON. It nests deeper than " +
                                std::to_string(maxNestingDepth) + " levels.");
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            std::string("The given data was not valid JSON. ") + e.what());
    }
}

Json parse(const Data& data) {
    return parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Json parseOrDiscard(std::string_view text) {
    // This never throws. Text that nests too deep or is invalid both yield a discarded value,
    // because the parser runs with exceptions turned off.
    if (!nestingWithin(text)) return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

std::string serialize(const Json& json, bool prettyPrinted) {
    // A scalar at the top level is refused. An indent of 2 pretty-prints, and -1 gives compact
    // output.
    if (!json.is_object() && !json.is_array()) throw EncodingError("the top level must be an object or an array");
    try {
        return json.dump(prettyPrinted ? 2 : -1);
    } catch (const Json::exception& e) {
        // Library errors raised while dumping are rethrown as EncodingError.
        throw EncodingError(e.what());
    }
}

Data serializeData(const Json& json, bool prettyPrinted) { return dataFromString(serialize(json, prettyPrinted)); }

// Gives a JSON string of Base64 text, which Decoder<Data> reads back.
Json encodeData(const Data& data) { return base64::encode(data); }

}  // namespace platform::json
