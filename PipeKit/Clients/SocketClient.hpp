#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "PipeKit/Clients/Requestable.hpp"
#include "PipeKit/Resource.hpp"
#include "PipeKit/SocketConnectionEvent.hpp"
#include "platform/rx/Observable.hpp"

namespace PipeKit {

// What every request client offers to the server client above it.
//
// The request contract of send(request): the stream is cold (each subscription sends the request
// once); it waits until the client is ready; it delivers one Resource and completes, or fails with
// one ApiClientError (badStatus, timeout, ...), or completes without an element when the client is
// stopped while the request awaits its reply. Results are delivered on the client's own scheduler.
// The Socket.IO clients count their request time-out from the subscription, the wait for the
// connection included; the application-server client fails requests it can no longer send once
// stopped with clientNotReady.
//
// Threads: every implementation of the kit may be called from any thread; each says on which
// threads its streams deliver.
class SocketClient {
public:
    using ControlAction = std::map<std::string, std::string>;
    // Receives the control reply (its first item, as text).
    using ControlCallback = std::function<void(const std::string& reply)>;

    virtual ~SocketClient() = default;

    // The hot stream of connection changes; completes at stop().
    virtual platform::rx::Observable<SocketConnectionEvent> socketConnectionEventChannel() = 0;
    // The same changes, beginning with the latest one at the moment of subscription, so that a
    // listener that arrives after the socket connected still learns of it. A socket that keeps no
    // latest change gives the hot stream.
    virtual platform::rx::Observable<SocketConnectionEvent> connectionStates() { return socketConnectionEventChannel(); }
    // Closes the connection, completes the event stream and every pending request stream.
    virtual void stop() = 0;
    // Sends an answer to a server-initiated request (only the signalling socket sends anything).
    virtual void send(const Response& response) = 0;
    virtual platform::rx::Observable<Resource> send(std::shared_ptr<const Requestable> request) = 0;
    // Sends a control action on `event`; the next message on that event goes to `onResponse`
    // (only the application-server socket acts on it).
    virtual void send(const ControlAction& action, const std::string& event, ControlCallback onResponse) = 0;
    // Checks the connection now, for a caller with reason to doubt it (a request went unanswered,
    // or what was written must be known to have arrived): one element, true once the server has
    // shown since the call that it hears the connection (so whatever was written before the call
    // has reached it), false when the connection ended first or was not open; then completes. A
    // socket that has no way to check answers true: its own time-outs and reconnection are all
    // there is to go by.
    virtual platform::rx::Observable<bool> probe() { return platform::rx::Observable<bool>::just(true); }
};

}  // namespace PipeKit
