#pragma once

#include <cstdint>

namespace kortest {

// A signed hash written as its unsigned bit pattern, as reference vectors give them.
inline std::int64_t bits(std::uint64_t pattern) { return static_cast<std::int64_t>(pattern); }

}  // namespace kortest
