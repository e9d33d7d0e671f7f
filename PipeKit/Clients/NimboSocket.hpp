#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "PipeKit/Clients/SocketClient.hpp"
#include "PipeKit/Clients/SocketIOChannel.hpp"
#include "PipeKit/Clients/SocketIORequests.hpp"
#include "PipeKit/Clients/SocketIOSupport.hpp"
#include "platform/rx/Scheduler.hpp"
#include "platform/rx/Subjects.hpp"

namespace PipeKit {

// The request client of the media server: one Socket.IO connection on the default namespace,
// opened by the first request. A reply carries its request's text id under the key the event
// handler names and may arrive on "message", "feed", "webrtc", "destroyed" or on an event named
// after the id; every other message goes to the event handler with "incomingEvent" set to the
// event it came on. The socket never reconnects by itself.
//
// Threads: every member may be called from any thread. Request results and time-outs are
// delivered on the socket's scheduler; connection events and server events (to the event handler)
// on the channel's callback thread.
class NimboSocket final : public SocketClient, public std::enable_shared_from_this<NimboSocket> {
public:
    using Duration = platform::rx::Scheduler::Duration;

    static constexpr Duration defaultRequestTimeout = std::chrono::seconds(15);
    static constexpr const char* incomingEventKey = "incomingEvent";
    // The media server's event names, in the order their handlers are registered.
    static constexpr const char* events[] = {"feed", "webrtc", "destroyed", "message"};

    // A socket for `serverUrl` that connects with its first request; nothing when the URL cannot
    // be used. `options` go to the Socket.IO manager unchanged. Results and time-outs are
    // delivered on `scheduler` (by default a concurrent scheduler over the global queue of
    // utility quality of service).
    static std::shared_ptr<NimboSocket> create(const std::string& serverUrl, const platform::socketio::Options& options,
                                               std::shared_ptr<SocketEventHandler> eventHandler,
                                               platform::rx::SchedulerPtr scheduler = nullptr,
                                               Duration requestTimeout = defaultRequestTimeout);

    // The same over a given channel (tests); `serverUrl` is still checked.
    static std::shared_ptr<NimboSocket> create(const std::string& serverUrl, std::shared_ptr<SocketIOChannel> channel,
                                               std::shared_ptr<SocketEventHandler> eventHandler,
                                               platform::rx::SchedulerPtr scheduler = nullptr,
                                               Duration requestTimeout = defaultRequestTimeout);

    NimboSocket(const NimboSocket&) = delete;
    NimboSocket& operator=(const NimboSocket&) = delete;

    // `connected` after each connect notification, `disconnected` after each disconnect; never
    // an error; completes at stop() and publishes nothing afterwards.
    platform::rx::Observable<SocketConnectionEvent> socketConnectionEventChannel() override;
    // Disconnects, ends the connection-event stream and every request awaiting its reply (a reply
    // that arrived before is still delivered). The socket stays usable: a request made after
    // stop() returns connects again, also while the old connection's end is still to be reported.
    void stop() override;
    // The media server takes no answers: does nothing.
    void send(const Response& response) override;
    // The request time-out covers the wait for the connection as well as the reply. An emit the
    // connection refuses (a message over the server's frame limit) fails the request with
    // ApiClientError::other and leaves the connection alone.
    platform::rx::Observable<Resource> send(std::shared_ptr<const Requestable> request) override;
    // No control channel: does nothing, never calls `onResponse`.
    void send(const ControlAction& action, const std::string& event, ControlCallback onResponse) override;

    const std::string& serverUrl() const { return serverUrl_; }
    bool isConnected() const { return connected_.value(); }
    // Requests awaiting their replies.
    std::size_t pendingRequestCount() const { return requests_->pendingCount(); }

private:
    NimboSocket(std::string serverUrl, std::string loggableUrl, std::shared_ptr<SocketIOChannel> channel,
                std::shared_ptr<SocketEventHandler> eventHandler, platform::rx::SchedulerPtr scheduler,
                Duration requestTimeout);

    void addHandlers();
    void notify(const nlohmann::json& message, const std::string& event);
    void process(const nlohmann::json& response, const std::string& requestID);

    platform::rx::BehaviorRelay<bool> connected_{false};
    const std::shared_ptr<SocketIOChannel> socket_;
    const std::string serverUrl_;
    const std::string loggableUrl_;
    const std::shared_ptr<SocketEventHandler> eventHandler_;
    const std::shared_ptr<socketio_support::SocketIORequests> requests_;
    platform::rx::PublishSubject<SocketConnectionEvent> socketConnectionEventPublisher_;
};

}  // namespace PipeKit
