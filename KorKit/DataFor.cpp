/*
 * Pulls one object or array member out of a JSON reply and re-serializes it on its own, funnelling
 * every failure into couldNotDecodeJSON. A strict UTF-8 check decides only whether the error
 * carries the original data as text.
 */
#include "KorKit/DataFor.hpp"

#include <string>

#include "PipeKit/ApiClientError.hpp"
#include "platform/json/Json.hpp"

namespace KorKit {
namespace {

// Decodes each multi-byte sequence to its code point. For example, 0xC3 0xA9 gives (0x03 << 6) |
// 0x29 = 0xE9, which is accepted, while 0xC0 0x80 gives 0, an overlong form, which is rejected.
bool isValidUtf8(const platform::Data& data) {
    std::size_t i = 0;
    while (i < data.size()) {
        const auto c = data[i];
        std::size_t extra = 0;
        std::uint32_t codePoint = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            codePoint = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            codePoint = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            codePoint = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so that index must fall inside the data.
        if (i + extra >= data.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((data[i + k] & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (data[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
        if ((extra == 1 && codePoint < 0x80) || (extra == 2 && codePoint < 0x800) || (extra == 3 && codePoint < 0x10000) ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF)
            return false;
        i += extra + 1;
    }
    return true;
}

[[noreturn]] void fail(const platform::Data& data) {
    throw PipeKit::ApiClientError::couldNotDecodeJSON(isValidUtf8(data) ? platform::stringFromData(data) : std::string());
}

}  // namespace

platform::Data dataFor(const platform::Data& data, std::string_view key) {
    platform::json::Json json;
    try {
        json = platform::json::parse(data);
    } catch (const platform::Error&) {
        fail(data);
    }
    if (!json.is_object()) fail(data);
    const auto member = json.find(key);
    // A missing member and a scalar member such as a string or number fail alike.
    if (member == json.end() || !(member->is_object() || member->is_array())) fail(data);
    try {
        return platform::json::serializeData(*member, true);
    } catch (const platform::Error&) {
        fail(data);
    }
}

}  // namespace KorKit
