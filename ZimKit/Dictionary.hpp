#pragma once

#include <nlohmann/json.hpp>

namespace ZimKit {

// A new object holding every pair of `receiver`, then every pair of `other`: on a key present in
// both, `other` wins. Neither operand changes; an operand that is not an object adds nothing.
nlohmann::json mergedWith(const nlohmann::json& receiver, const nlohmann::json& other);

}  // namespace ZimKit
