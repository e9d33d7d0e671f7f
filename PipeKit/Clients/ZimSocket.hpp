#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PipeKit/Clients/SocketClient.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Scheduler.hpp"
#include "platform/rx/Subjects.hpp"

namespace PipeKit {

// The durations of a ZimSocket; tests shorten them or run them on virtual time.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct ZimSocketTiming {
    // Counted from the writing of a request.
    std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(6);
    // From an unexpected close to the first connect request, then between connect requests.
    std::chrono::steady_clock::duration firstReconnectDelay = std::chrono::seconds(6);
    std::chrono::steady_clock::duration reconnectPeriod = std::chrono::seconds(3);
    // How long the open connection may receive nothing before it is taken for dead (pinged
    // half-way; see WebSocket::Options::idleTimeout). Zero turns the check off. Applies to the
    // WebSocket connection the socket makes itself, not to a given one.
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(30);
    // How long a check of the connection (probe(), and the one a request's time-out starts) waits
    // for the server to answer a ping before the connection is taken for dead and cut. Zero (or
    // less) turns the checks off: a request's time-out then checks nothing, and probe() answers,
    // without pinging, whether the connection is open.
    std::chrono::steady_clock::duration probeTimeout = std::chrono::seconds(5);
};

// The request client of the room and invitation signalling server: one plain WebSocket
// (subprotocol "zx") carrying JSON text frames both ways. Replies are matched to requests by the
// text id the event handler names; everything else goes to the event handler. After a close that
// stop() did not cause, the socket connects again by itself: first after `firstReconnectDelay`,
// then every `reconnectPeriod` until the connection is open. A connection that goes silent (the
// network dropped it without a close) counts as such a close once `idleTimeout` has passed with
// nothing received and the ping sent half-way unanswered: it is reported as `disconnected`. A
// request that times out is a sign that the path may have died since: the socket checks the
// connection at once (see probe()), so that a dead one is cut and reconnected within
// `probeTimeout` rather than at the end of the idle time.
//
// Threads: every member may be called from any thread. Request results and time-outs are delivered
// on the socket's scheduler, where the reconnect loop runs as well; connection events, and server
// messages to the event handler, on the connection's callback thread.
class ZimSocket final : public SocketClient, public std::enable_shared_from_this<ZimSocket> {
public:
    using Duration = std::chrono::steady_clock::duration;

    using Timing = ZimSocketTiming;

    // What the socket receives from its connection, on the connection's callback thread.
    class ConnectionListener {
    public:
        virtual ~ConnectionListener() = default;
        virtual void connectionOpened() = 0;
        // `error` is the WebSocket client's own error (platform::websocket::WebSocketError with its
        // close code) or another error, or null.
        virtual void connectionClosed(std::exception_ptr error) = 0;
        virtual void textReceived(const std::string& text) = 0;
        virtual void binaryReceived(const platform::Data& data) = 0;
    };

    // The connection the socket drives: the WebSocket client in production, a fake in tests.
    class Connection {
    public:
        virtual ~Connection() = default;
        virtual void setListener(std::weak_ptr<ConnectionListener> listener) = 0;
        virtual void connect() = 0;
        virtual void disconnect(std::uint16_t closeCode) = 0;
        virtual void write(std::string text) = 0;
        virtual bool isConnected() const = 0;
        virtual std::string currentURL() const = 0;
        // Pings now; `answered` gets true once the server has shown within `limit` that it read
        // what was written before (the pong to a ping sent after it, or the peer taking our
        // held-back bytes while no ping can go out; never a message or a close that may have been
        // on its way already), else the connection is cut (its close reported before or after the
        // answer) and `answered` gets false; false when the connection ends first or is not open.
        // Called on the connection's callback thread.
        virtual void probe(std::chrono::milliseconds limit, std::function<void(bool alive)> answered) = 0;
    };

    // A socket connecting at once to `serverUrl` with the subprotocol "zx"; nothing when the URL
    // cannot be used. Results, time-outs and the reconnect loop run on `scheduler` (by default a
    // concurrent scheduler over the global queue of utility quality of service).
    static std::shared_ptr<ZimSocket> create(const std::string& serverUrl,
                                             std::shared_ptr<SocketEventHandler> eventHandler,
                                             platform::rx::SchedulerPtr scheduler = nullptr, Timing timing = {});

    // The same over a given connection (which the socket asks to connect at once).
    static std::shared_ptr<ZimSocket> create(std::shared_ptr<Connection> connection,
                                             std::shared_ptr<SocketEventHandler> eventHandler,
                                             platform::rx::SchedulerPtr scheduler = nullptr, Timing timing = {});

    // Releasing the socket ends its reconnect loop; it neither closes the connection nor ends
    // its streams: owners call stop() first.
    ~ZimSocket() override;

    platform::rx::Observable<SocketConnectionEvent> socketConnectionEventChannel() override;
    // Begins with the latest connection change (disconnected before the first): the socket starts
    // connecting when it is made, possibly before anyone listens. Completes at stop().
    platform::rx::Observable<SocketConnectionEvent> connectionStates() override;
    void stop() override;
    void send(const Response& response) override;
    platform::rx::Observable<Resource> send(std::shared_ptr<const Requestable> request) override;
    // The signalling server has no control channel: does nothing, never calls `onResponse`.
    void send(const ControlAction& action, const std::string& event, ControlCallback onResponse) override;
    // Pings the server now, with `probeTimeout` for its answer: true once the server answered a
    // ping sent after everything written before the call (see Connection::probe), false when the
    // connection is not open, ended first (a close from the server included), or was cut for want
    // of an answer (then reported `disconnected` before the false, and connected again as after
    // any close). False at once after stop(). Delivered on the connection's callback thread. With
    // the checks off (a `probeTimeout` of zero or less) nothing is pinged: the answer, at once on
    // the subscribing thread, is whether the connection is open.
    platform::rx::Observable<bool> probe() override;

    const std::string& socketID() const { return socketID_; }

private:
    class Listener;
    friend class Listener;

    ZimSocket(std::shared_ptr<Connection> connection, std::shared_ptr<SocketEventHandler> eventHandler,
              platform::rx::SchedulerPtr scheduler, Timing timing);
    void start();

    struct Pending {
        std::uint64_t token;
        platform::rx::Observer<Resource> observer;
    };

    platform::rx::Observable<Resource> attempt(const std::shared_ptr<const Requestable>& request);
    std::uint64_t registerObserver(const std::string& id, const platform::rx::Observer<Resource>& observer);
    std::optional<platform::rx::Observer<Resource>> removeObserver(const std::string& id, std::uint64_t token);
    std::optional<platform::rx::Observer<Resource>> pendingObserver(const std::string& id);

    void opened();
    void closed(std::exception_ptr error);
    void receivedText(const std::string& text);
    void receivedBinary(const platform::Data& data);
    void process(const nlohmann::json& message, const std::string& id,
                 const platform::rx::Observer<Resource>& observer);
    // The probe's limit in the connection's unit, never overflowing it; nothing when the checks
    // are off.
    std::optional<std::chrono::milliseconds> probeLimit() const;
    // Probes the connection for a request that went unanswered; nobody waits for the outcome.
    void checkConnection();
    // Keeps a probe's "dead" until the close is reported, while the connection counts as open;
    // false when it does not.
    bool holdUntilClosed(const platform::rx::Observer<bool>& observer);
    // The connection closed (or the socket stopped): the probes held for it hear "dead".
    void answerProbesAwaitingClose();
    void startReconnectLoop();
    void endReconnectLoop();

    const std::shared_ptr<Connection> connection_;
    const std::shared_ptr<SocketEventHandler> eventHandler_;
    const platform::rx::SchedulerPtr scheduler_;
    const Timing timing_;
    const std::string socketID_;

    platform::rx::PublishSubject<SocketConnectionEvent> socketConnectionEventPublisher_;
    platform::rx::BehaviorSubject<SocketConnectionEvent> latestConnectionEvent_{SocketConnectionEvent::disconnected()};
    platform::rx::BehaviorSubject<bool> emitConnect_{false};
    std::atomic<bool> stopByUser_{false};

    std::mutex storeMutex_;
    std::map<std::string, Pending> requestStore_;
    std::uint64_t nextToken_ = 1;

    std::mutex loopMutex_;
    platform::rx::Disposable reconnectLoop_;

    std::mutex probeMutex_;
    bool open_ = false;
    std::vector<platform::rx::Observer<bool>> probesAwaitingClose_;

    std::shared_ptr<Listener> listener_;
};

}  // namespace PipeKit
