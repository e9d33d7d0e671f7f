#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Types.hpp"

namespace platform::base64 {

// Standard alphabet with padding.
std::string encode(const Data& data);

// Strict: standard alphabet, padding required, no whitespace. Nothing for malformed text.
std::optional<Data> decode(std::string_view text);

}  // namespace platform::base64
