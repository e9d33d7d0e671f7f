/*
 * Writes one error line on the socket logger for a signalling event that failed to decode.
 */
#include "ZimKit/Decoding.hpp"

#include "PipeKit/SocketLog.hpp"

namespace ZimKit {

void reportMalformedEvent(const std::string& stream, const std::exception_ptr& error) {
    std::string reason;
    // When the failure is a decoding error wrapping the decoder's own error, that inner error is
    // described instead, so the line names what the decoder found.
    if (const auto* api = platform::errorAs<PipeKit::ApiClientError>(error); api && api->error())
        reason = platform::describe(api->error());
    else
        reason = platform::describe(error);
    PipeKit::SocketLog::sharedInstance().error(
        [&] { return "Dropping a malformed signalling event on " + stream + ": " + reason; });
}

}  // namespace ZimKit
