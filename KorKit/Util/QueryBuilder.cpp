/*
 * Writes a request pathname: the path, escaped byte by byte, then the query parameters that have a
 * value, in the map's name order. Each value is first turned into text by textForm and then
 * escaped for the query.
 */
#include "KorKit/Util/QueryBuilder.hpp"

#include <cstdio>
#include <cstring>

#include "platform/core/Url.hpp"

namespace KorKit {
namespace {

// RFC 3986 pchar plus "/": what may stand in a path as it is.
bool allowedInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The NUL check is needed because strchr also finds the string's own terminator, which would
    // otherwise let a NUL byte through unescaped.
    return c != '\0' && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
}

std::string encodePath(const std::string& path) {
    std::string out;
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (allowedInPath(c)) {
            out += ch;
        } else {
            char escaped[4];
            // A byte that is not allowed becomes "%" and two uppercase hex digits, so a space
            // (0x20) gives "%20". The buffer of 4 fits those three characters and the terminator,
            // and a multi-byte UTF-8 character is escaped byte by byte.
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

}  // namespace

std::string QueryBuilder::textForm(const Value& value) {
    struct Visitor {
        std::string operator()(const std::string& text) const { return text; }
        std::string operator()(std::int64_t number) const { return std::to_string(number); }
        std::string operator()(bool flag) const { return flag ? "true" : "false"; }
        std::string operator()(const std::vector<std::string>& list) const {
            std::string out = "[";
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i > 0) out += ", ";
                // Items are wrapped in quotes without escaping any quotes inside them; build
                // percent-encodes the whole text afterwards.
                out += '"' + list[i] + '"';
            }
            return out + "]";
        }
    };
    return std::visit(Visitor{}, value);
}

std::string QueryBuilder::build() const {
    std::string out = encodePath(url_);
    bool first = true;
    for (const auto& [name, value] : params_) {
        // A parameter set to nothing is skipped, and first only changes once a parameter is
        // written, so {a: none, b: 1} gives "?b=1".
        if (!value) continue;
        out += first ? '?' : '&';
        first = false;
        out += platform::percentEncodeQueryItem(name);
        out += '=';
        out += platform::percentEncodeQueryItem(textForm(*value));
    }
    return out;
}

}  // namespace KorKit
