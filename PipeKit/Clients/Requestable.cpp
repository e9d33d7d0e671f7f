/*
 * Turns request ids into the text they are filed under, and ends a request's observer with
 * badStatus when the reply carries an error code.
 */
#include "PipeKit/Clients/Requestable.hpp"

#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Clients/SocketIOSupport.hpp"
#include "PipeKit/SocketLog.hpp"

namespace PipeKit {

std::string requestIDText(const RequestIdentifier& id) {
    // An integer id becomes its decimal text (42 gives "42"); otherwise the variant holds text and
    // is returned as it is.
    if (const auto* n = std::get_if<std::int64_t>(&id)) return std::to_string(*n);
    return std::get<std::string>(id);
}

bool failOnErrorStatus(const SocketEventHandler& handler, const nlohmann::json& reply,
                       const platform::rx::Observer<Resource>& observer) {
    std::optional<int> code;
    try {
        code = handler.error(reply);
    } catch (...) {
        SocketLog::sharedInstance().error([&] { return "Event handler failed: " + platform::describe(std::current_exception()); });
    }
    // A throwing handler leaves code empty, so the reply counts as a success.
    if (!code) return false;
    SocketLog::sharedInstance().debug([&] { return "Response with error: " + socketio_support::logText(reply); });
    observer.onError(std::make_exception_ptr(ApiClientError::badStatus(*code)));
    return true;
}

}  // namespace PipeKit
