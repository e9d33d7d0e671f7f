/*
 * Logs, at error level through the platform logger, the two stream errors that have no receiver:
 * an error without a handler, and a handler that threw.
 */
#include "platform/rx/Observer.hpp"

#include "platform/core/Error.hpp"
#include "platform/log/Log.hpp"

namespace platform::rx::detail {

void reportUnhandledError(const Error& error) {
    const auto what = describe(error);
    log::platformLogger().error([&] { return "Unhandled error in stream: " + what; });
}

void reportHandlerException(const Error& error) {
    const auto what = describe(error);
    log::platformLogger().error([&] { return "Stream handler threw after the stream had ended: " + what; });
}

}  // namespace platform::rx::detail
