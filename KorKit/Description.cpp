/*
 * Turns single values into the text forms used on description lines, and builds a description by
 * appending a header line and then one line per field.
 */
#include "KorKit/Description.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace KorKit {
namespace description {

std::string text(std::string_view value) { return std::string(value); }

std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char escaped[12];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string integer(std::int64_t value) { return std::to_string(value); }

std::string unsignedInteger(std::uint64_t value) { return std::to_string(value); }

std::string floating(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // At most 15 significant digits; %g switches to exponent form only below 1e-5 and from 1e15.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    std::string out = buffer;
    // Keeps integral values recognisably floating: 3.0 prints as "3" and becomes "3.0", while
    // "1e+15" and "0.5" stay as they are.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string boolean(bool value) { return value ? "true" : "false"; }

std::string date(const platform::Date& value) {
    // Floors first so times before 1970 round down: -0.5 s becomes -1 and prints 1969-12-31
    // 23:59:59 +0000.
    const auto seconds = static_cast<std::time_t>(std::floor(value.timeIntervalSince1970()));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return buffer;
}

// Only the length is printed, never the content.
std::string bytes(const platform::Data& value) { return std::to_string(value.size()) + " bytes"; }

}  // namespace description

Description::Description(std::string_view typeName) {
    text_ = "***** ";
    text_ += typeName;
    text_ += " *****\n";
}

// Returns the builder so field calls can chain.
Description& Description::line(std::string_view name, const std::string& value) {
    text_ += name;
    text_ += ": ";
    text_ += value;
    text_ += '\n';
    return *this;
}

}  // namespace KorKit
