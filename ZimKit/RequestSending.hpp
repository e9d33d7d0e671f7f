#pragma once

#include <memory>

#include "PipeKit/Resource.hpp"
#include "ZimKit/SocketClientHolder.hpp"
#include "ZimKit/ZimRequest.hpp"
#include "ZimKit/ZimResponse.hpp"
#include "platform/rx/Observable.hpp"

namespace ZimKit::detail {

// The reply stream of `request` on the socket the holder holds now (the moment of the call, not
// of the subscription). A holder without a socket fails the stream with clientNotReady.
platform::rx::Observable<PipeKit::Resource> send(const SocketClientHolder& holder,
                                                 std::shared_ptr<const ZimRequest> request);
// The same on `socket`; no socket fails the stream with clientNotReady.
platform::rx::Observable<PipeKit::Resource> send(const std::shared_ptr<PipeKit::SocketClient>& socket,
                                                 std::shared_ptr<const ZimRequest> request);

// Writes `response` at once on the socket the holder holds now.
void sendAnswer(const SocketClientHolder& holder, const ZimResponse& response);

}  // namespace ZimKit::detail
