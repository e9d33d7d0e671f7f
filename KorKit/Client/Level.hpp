#pragma once

#include <optional>

namespace KorKit {

// KorKit's own public level scale; ordered and hashed by its raw value.
enum class Level : int { verbose = 0, debug = 1, info = 2, warning = 3, error = 4, severe = 5, none = 6 };

// Nothing for a raw value outside 0 to 6.
constexpr std::optional<Level> levelFromRawValue(int rawValue) {
    if (rawValue < static_cast<int>(Level::verbose) || rawValue > static_cast<int>(Level::none)) return std::nullopt;
    return static_cast<Level>(rawValue);
}

constexpr int rawValue(Level level) { return static_cast<int>(level); }

}  // namespace KorKit
