#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "PipeKit/Clients/RequestStore.hpp"
#include "PipeKit/Clients/SocketClient.hpp"
#include "PipeKit/Clients/SocketIOChannel.hpp"
#include "PipeKit/Clients/SocketIOSupport.hpp"
#include "platform/rx/Scheduler.hpp"
#include "platform/rx/Subjects.hpp"

namespace PipeKit {

// The request client of the media server: one Socket.IO connection on the default namespace,
// opened by the first request. A reply carries its request's text id under the key the event
// handler names and may arrive on "message", "feed", "webrtc", "destroyed" or on an event named
// after the id; every other message goes to the event handler with "incomingEvent" set to the
// event it came on. The socket never reconnects by itself.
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
    // Disconnects, ends the connection-event stream and every request awaiting its reply. The
    // socket stays usable: a later request connects again.
    void stop() override;
    // The media server takes no answers: does nothing.
    void send(const Response& response) override;
    platform::rx::Observable<Resource> send(std::shared_ptr<const Requestable> request) override;
    // No control channel: does nothing, never calls `onResponse`.
    void send(const ControlAction& action, const std::string& event, ControlCallback onResponse) override;

    const std::string& serverUrl() const { return serverUrl_; }
    bool isConnected() const { return connected_.value(); }
    // Requests awaiting their replies.
    std::size_t pendingRequestCount() const { return requestStore_.size(); }

private:
    NimboSocket(std::string serverUrl, std::shared_ptr<SocketIOChannel> channel,
                std::shared_ptr<SocketEventHandler> eventHandler, platform::rx::SchedulerPtr scheduler,
                Duration requestTimeout);

    void addHandlers();
    platform::rx::Observable<Resource> create(const std::shared_ptr<const Requestable>& request);
    platform::rx::Observable<Resource> requestTimeOut();
    void notify(const nlohmann::json& message, const std::string& event);
    void process(const nlohmann::json& response, const std::string& requestID);

    platform::rx::BehaviorRelay<bool> connected_{false};
    RequestStore<std::string> requestStore_;
    const std::shared_ptr<SocketIOChannel> socket_;
    const std::string serverUrl_;
    const Duration timeout_;
    const std::shared_ptr<SocketEventHandler> eventHandler_;
    socketio_support::DeliveryScheduler socketScheduler_;
    platform::rx::PublishSubject<SocketConnectionEvent> socketConnectionEventPublisher_;
};

}  // namespace PipeKit
