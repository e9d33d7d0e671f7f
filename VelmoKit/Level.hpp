#pragma once

#include "KorKit/Client/Level.hpp"
#include "platform/log/Log.hpp"

namespace VelmoKit {

// The public kit's log level, chosen in VelmoClientOptions: verbose 0 up to none 6, ordered by
// raw value. The same scale as the application-server client's, so one type serves both.
using Level = KorKit::Level;
using KorKit::levelFromRawValue;
using KorKit::rawValue;

// The logging facility's level of the same name.
constexpr platform::log::Level toLogLevel(Level level) {
    return static_cast<platform::log::Level>(rawValue(level));
}

}  // namespace VelmoKit
