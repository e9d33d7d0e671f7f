/*
 * Sends one request envelope over the socket a holder keeps at call time, and logs pushed events
 * that could not be decoded.
 */
#include "KorKit/Util/FeatureRequest.hpp"

#include "KorKit/Client/KorLog.hpp"
#include "KorKit/Client/Model/KorRequest.hpp"
#include "platform/core/Error.hpp"

namespace KorKit::feature {

platform::rx::Observable<PipeKit::Resource> send(const SocketHolder& holder, const std::optional<std::string>& pathname,
                                                 const char* method, const TokenHeader& headers, nlohmann::json body) {
    using Stream = platform::rx::Observable<PipeKit::Resource>;
    const auto socket = holder.value();
    // When either value is missing, the returned stream only errors, and no envelope is created.
    if (!socket || !pathname) return Stream::error(PipeKit::ApiClientError::clientNotReady());
    auto request = KorRequest::create({*pathname, method, headers, std::move(body)});
    return socket->send(std::move(request));
}

void logDroppedEvent(std::string_view stream, const std::exception_ptr& error) {
    const auto reason = platform::describe(error);
    // Only the stream name and the error's description go into the message; the event itself is
    // never passed here.
    KorLog::sharedInstance().error([&] { return "Dropped a " + std::string(stream) + " event that could not be read: " + reason; });
}

}  // namespace KorKit::feature
