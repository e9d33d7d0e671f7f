#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A random (version 4) UUID as upper-case text, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string uuidString();

// A uniformly drawn integer in [0, 2^31 - 1].
std::int32_t randomInt31();

// A uniformly drawn integer in [low, high].
std::int64_t randomInRange(std::int64_t low, std::int64_t high);

}  // namespace platform
