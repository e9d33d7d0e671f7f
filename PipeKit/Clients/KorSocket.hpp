#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "PipeKit/Clients/RequestStore.hpp"
#include "PipeKit/Clients/SocketClient.hpp"
#include "PipeKit/Clients/SocketIOChannel.hpp"
#include "PipeKit/Clients/SocketIOSupport.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Scheduler.hpp"
#include "platform/rx/Subjects.hpp"

namespace PipeKit {

// The request client of the application server: one long-lived Socket.IO connection on the
// namespace "/kapi". Requests, replies and server events all travel on "msgrest"; a reply carries
// the integer id of its request, a server event the id -1. The connection control exchange runs
// on its own event (send(action, event, onResponse)); its answer decides whether the socket is
// registered, and requests are emitted only while it is both connected and registered.
class KorSocket final : public SocketClient, public std::enable_shared_from_this<KorSocket> {
public:
    using Duration = platform::rx::Scheduler::Duration;
    using ConnectCallback = std::function<void(std::shared_ptr<KorSocket>)>;

    static constexpr const char* korEvent = "msgrest";
    static constexpr const char* bodyField = "body";
    static constexpr const char* kapiNamespace = "/kapi";
    static constexpr Duration defaultRequestTimeout = std::chrono::seconds(15);

    // A socket for `serverUrl` that starts connecting at once; nothing when the URL cannot be
    // used. `options` go to the Socket.IO manager unchanged. `connectCallback` runs once, after
    // the first connection. Results and time-outs are delivered on `scheduler` (by default a
    // concurrent scheduler over the global queue of utility quality of service).
    static std::shared_ptr<KorSocket> create(const std::string& serverUrl, const platform::socketio::Options& options,
                                             std::shared_ptr<SocketEventHandler> eventHandler,
                                             ConnectCallback connectCallback,
                                             platform::rx::SchedulerPtr scheduler = nullptr,
                                             Duration requestTimeout = defaultRequestTimeout);

    // The same over a given channel (tests); `serverUrl` is still checked.
    static std::shared_ptr<KorSocket> create(const std::string& serverUrl, std::shared_ptr<SocketIOChannel> channel,
                                             std::shared_ptr<SocketEventHandler> eventHandler,
                                             ConnectCallback connectCallback,
                                             platform::rx::SchedulerPtr scheduler = nullptr,
                                             Duration requestTimeout = defaultRequestTimeout);

    KorSocket(const KorSocket&) = delete;
    KorSocket& operator=(const KorSocket&) = delete;

    // `connected` after each connect notification, `disconnected` after each disconnect; never
    // an error; completes at stop().
    platform::rx::Observable<SocketConnectionEvent> socketConnectionEventChannel() override;
    // Final: disconnects, completes the event stream and every pending or waiting request; nothing
    // connects or is sent afterwards.
    void stop() override;
    // The application server takes no answers: does nothing.
    void send(const Response& response) override;
    // The request's id must be an integer and its event present, else the stream fails with
    // couldNotEncodeJSON once the socket is ready.
    platform::rx::Observable<Resource> send(std::shared_ptr<const Requestable> request) override;
    // Sends `action` as one JSON text item on `event` once connected; the next message on that
    // event is the answer. An answer that is the JSON text of an object of texts reaches
    // `onResponse` (as that text) and registers the socket when its "action" is "connect" or
    // "resume"; any other answer unregisters it.
    void send(const ControlAction& action, const std::string& event, ControlCallback onResponse) override;

    const std::string& serverUrl() const { return serverUrl_; }
    bool isConnected() const { return connected_.value(); }
    bool isRegistered() const { return registered_.value(); }
    // Requests awaiting their replies.
    std::size_t pendingRequestCount() const { return requestStore_.size(); }

private:
    KorSocket(std::string serverUrl, std::shared_ptr<SocketIOChannel> channel,
              std::shared_ptr<SocketEventHandler> eventHandler, ConnectCallback connectCallback,
              platform::rx::SchedulerPtr scheduler, Duration requestTimeout);

    void start();
    void addHandlers();
    platform::rx::Observable<Resource> create(const std::shared_ptr<const Requestable>& request);
    platform::rx::Observable<Resource> requestTimeOut();
    void notify(const nlohmann::json& message);
    void process(const nlohmann::json& response, std::int64_t requestID);
    void controlReply(const SocketIOChannel::Items& items, const ControlCallback& onResponse);

    const std::shared_ptr<SocketEventHandler> eventHandler_;
    platform::rx::BehaviorRelay<bool> connected_{false};
    const std::shared_ptr<SocketIOChannel> socket_;
    const std::string serverUrl_;
    const ConnectCallback sendCustomConnectEventToServer_;
    socketio_support::DeliveryScheduler socketScheduler_;
    const Duration requestTimeout_;
    platform::rx::DisposeBag disposeBag_;
    platform::rx::PublishSubject<SocketConnectionEvent> socketConnectionEventPublisher_;
    platform::rx::BehaviorRelay<bool> registered_{false};
    std::atomic<bool> stopByUser_{false};
    // Set by stop(): ends every request stream still open.
    platform::rx::BehaviorRelay<bool> stopped_{false};
    RequestStore<std::int64_t> requestStore_;

    // Control events whose answers are awaited: their handlers hold the socket until the answer,
    // so stop() removes them.
    std::mutex controlMutex_;
    std::multiset<std::string> pendingControlEvents_;
};

}  // namespace PipeKit
