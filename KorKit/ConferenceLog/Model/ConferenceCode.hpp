#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/Json.hpp"

namespace KorKit {

// The numeric code with which an invitation or one of its candidates ended.
enum class ConferenceCode { decline = 603, ok = 200, busy = 486, cancel = 487, timeout = 408 };

inline int rawValue(ConferenceCode code) { return static_cast<int>(code); }
std::optional<ConferenceCode> conferenceCodeFromRawValue(long long value);
// The code a JSON value names when it is an integer (an integral number) equal to one of the raw
// values; nothing for anything else.
std::optional<ConferenceCode> conferenceCodeFrom(const platform::json::Json& json);
inline platform::json::Json encode(ConferenceCode code) { return rawValue(code); }

std::string caseName(ConferenceCode code);
inline std::string_view qualifiedTypeName(ConferenceCode) { return "KorKit.ConferenceCode"; }

}  // namespace KorKit
