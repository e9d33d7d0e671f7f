/*
 * Sends signalling requests and answers on the socket that a holder holds at the moment of the
 * call. With no socket, a request's reply stream fails with clientNotReady and an answer is
 * silently dropped.
 */
#include "ZimKit/RequestSending.hpp"

#include "PipeKit/ApiClientError.hpp"

namespace ZimKit::detail {

platform::rx::Observable<PipeKit::Resource> send(const SocketClientHolder& holder,
                                                 std::shared_ptr<const ZimRequest> request) {
    // The holder is read now, not when the returned stream is subscribed.
    return send(holder.value(), std::move(request));
}

platform::rx::Observable<PipeKit::Resource> send(const std::shared_ptr<PipeKit::SocketClient>& socket,
                                                 std::shared_ptr<const ZimRequest> request) {
    if (!socket) return platform::rx::Observable<PipeKit::Resource>::error(PipeKit::ApiClientError::clientNotReady());
    return socket->send(std::move(request));
}

void sendAnswer(const SocketClientHolder& holder, const ZimResponse& response) {
    // With no socket, nothing is written and no error is raised.
    if (auto socket = holder.value()) socket->send(response);
}

}  // namespace ZimKit::detail
