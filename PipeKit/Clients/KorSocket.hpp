#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "PipeKit/Clients/SocketClient.hpp"
#include "PipeKit/Clients/SocketIOChannel.hpp"
#include "PipeKit/Clients/SocketIORequests.hpp"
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
//
// Threads: every member may be called from any thread. Request results and time-outs are
// delivered on the socket's scheduler; connection events, server events (to the event handler)
// and control answers (to their callbacks) on the channel's callback thread. Once stop() has
// returned, no further server event of this socket reaches the event handler.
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
    // Final: disconnects and completes the event stream. A request awaiting its reply completes
    // without an element (a reply that arrived before is still delivered); one still waiting for
    // the connection or the registration fails with clientNotReady, as does every later request.
    // Control exchanges still unanswered are dropped; nothing connects or is sent afterwards.
    void stop() override;
    // The application server takes no answers: does nothing.
    void send(const Response& response) override;
    // The request's id must be an integer and its event present, else the stream fails with
    // couldNotEncodeJSON once the socket is ready. A request while the channel is not connected
    // (also right after the connection went, before that is reported) asks it to connect, unless
    // the socket was stopped. The request time-out covers the wait for the
    // connection and the registration as well as the reply. It goes out once a connection is
    // registered, and an unanswered one again once on each later connection: never twice on one
    // connection, however often its registration is answered. An emit the connection refuses (a
    // message over the server's frame limit) fails the request with ApiClientError::other and
    // leaves the connection alone.
    platform::rx::Observable<Resource> send(std::shared_ptr<const Requestable> request) override;
    // Sends `action` as one JSON text item on `event` once connected. Answers on an event are
    // matched to its exchanges in the order they were sent. An answer that is the JSON text of an
    // object of texts reaches its `onResponse` (as that text) and registers the socket when its
    // "action" is "connect" or "resume"; any other answer unregisters it. Exchanges still
    // unanswered when the connection drops are dropped (the server cannot answer them); until
    // then they keep the socket alive.
    void send(const ControlAction& action, const std::string& event, ControlCallback onResponse) override;

    const std::string& serverUrl() const { return serverUrl_; }
    bool isConnected() const { return connected_.value(); }
    bool isRegistered() const { return registered_.value(); }
    // Requests awaiting their replies.
    std::size_t pendingRequestCount() const { return requests_->pendingCount(); }

private:
    KorSocket(std::string serverUrl, std::string loggableUrl, std::shared_ptr<SocketIOChannel> channel,
              std::shared_ptr<SocketEventHandler> eventHandler, ConnectCallback connectCallback,
              platform::rx::SchedulerPtr scheduler, Duration requestTimeout);

    struct ControlExchange {
        std::uint64_t id;
        ControlCallback onResponse;
    };

    void start();
    void addHandlers();
    platform::rx::Observable<bool> readiness() const;
    void notify(const nlohmann::json& message);
    void process(const nlohmann::json& response, std::int64_t requestID);
    void startControl(const std::string& event, const std::string& text, ControlCallback onResponse);
    void controlAnswer(const std::string& event, const SocketIOChannel::Items& items);
    void controlRefused(const std::string& event, std::uint64_t id, std::exception_ptr error);
    // Drops every unanswered control exchange; hands back what kept the socket alive for them.
    std::shared_ptr<KorSocket> dropControls();
    void controlReply(const SocketIOChannel::Items& items, const ControlCallback& onResponse);

    const std::shared_ptr<SocketEventHandler> eventHandler_;
    platform::rx::BehaviorRelay<bool> connected_{false};
    const std::shared_ptr<SocketIOChannel> socket_;
    const std::string serverUrl_;
    const std::string loggableUrl_;
    const ConnectCallback sendCustomConnectEventToServer_;
    const std::shared_ptr<socketio_support::SocketIORequests> requests_;
    platform::rx::DisposeBag disposeBag_;
    platform::rx::PublishSubject<SocketConnectionEvent> socketConnectionEventPublisher_;
    platform::rx::BehaviorRelay<bool> registered_{false};
    std::atomic<bool> stopByUser_{false};
    // Held while a server event is handed on and while stop() marks the socket stopped: once
    // stop() returns, no event of this socket reaches the handler any more, even one that was
    // already being received. Recursive, as a handler may stop the socket it is delivered from.
    std::recursive_mutex eventMutex_;
    // Set by stop(): requests still waiting for the connection or the registration fail.
    platform::rx::BehaviorRelay<bool> stopped_{false};

    // The control exchanges awaiting their answers, per event, oldest first; while there are any,
    // the socket holds itself so that the answer still finds it.
    std::mutex controlMutex_;
    std::map<std::string, std::deque<ControlExchange>> pendingControls_;
    std::map<std::string, std::shared_ptr<std::once_flag>> controlListeners_;
    std::uint64_t nextControlId_ = 1;
    std::shared_ptr<KorSocket> keepAlive_;
};

}  // namespace PipeKit
