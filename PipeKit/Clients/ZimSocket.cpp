#include "PipeKit/Clients/ZimSocket.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/SocketLog.hpp"
#include "platform/core/Random.hpp"
#include "platform/core/Url.hpp"
#include "platform/json/Json.hpp"
#include "platform/log/Redact.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/websocket/WebSocket.hpp"

namespace PipeKit {

using platform::rx::Disposable;
using platform::rx::Observable;
using platform::rx::Observer;

namespace {

// The key of the reply data in signalling replies.
constexpr const char* zimBody = "payload";
constexpr const char* subprotocol = "zx";

// A URL as it may appear in a log line: user and password left out.
std::string printableUrl(const std::string& url) {
    auto components = platform::UrlComponents::parse(url);
    if (!components) return url;
    if (!components->user && !components->password) return url;
    components->user.reset();
    components->password.reset();
    return components->string().value_or("<url>");
}

bool isValidUtf8(const std::string& text) {
    std::size_t i = 0;
    const auto size = text.size();
    while (i < size) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        if (c < 0x80)
            extra = 0;
        else if ((c & 0xE0) == 0xC0 && c >= 0xC2)
            extra = 1;
        else if ((c & 0xF0) == 0xE0)
            extra = 2;
        else if ((c & 0xF8) == 0xF0 && c <= 0xF4)
            extra = 3;
        else
            return false;
        if (i + extra >= size && extra > 0) return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

// The WebSocket client as the socket's connection.
class WebSocketConnection final : public ZimSocket::Connection,
                                  public platform::websocket::WebSocketDelegate,
                                  public std::enable_shared_from_this<WebSocketConnection> {
public:
    static std::shared_ptr<WebSocketConnection> make(const std::string& url, ZimSocket::Duration idleTimeout) {
        platform::websocket::WebSocket::Options options;
        options.protocols = {subprotocol};
        options.idleTimeout = std::chrono::ceil<std::chrono::milliseconds>(idleTimeout);
        auto socket = platform::websocket::WebSocket::create(url, std::move(options));
        if (!socket) return nullptr;
        auto connection = std::shared_ptr<WebSocketConnection>(new WebSocketConnection(std::move(socket)));
        connection->socket_->setDelegate(connection->weak_from_this());
        return connection;
    }

    void setListener(std::weak_ptr<ZimSocket::ConnectionListener> listener) override {
        std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
    }
    void connect() override { socket_->connect(); }
    void disconnect(std::uint16_t closeCode) override { socket_->disconnect(std::nullopt, closeCode); }
    void write(std::string text) override { socket_->write(std::move(text)); }
    bool isConnected() const override { return socket_->isConnected(); }
    void probe(std::chrono::milliseconds limit, std::function<void(bool)> answered) override {
        socket_->probe(limit, std::move(answered));
    }
    std::string currentURL() const override { return socket_->currentURL(); }

    void webSocketDidOpen(platform::websocket::WebSocket&) override {
        if (auto l = listener()) l->connectionOpened();
    }
    void webSocketDidClose(platform::websocket::WebSocket&, std::exception_ptr error) override {
        if (auto l = listener()) l->connectionClosed(std::move(error));
    }
    void webSocketDidReceiveText(platform::websocket::WebSocket&, const std::string& text) override {
        if (auto l = listener()) l->textReceived(text);
    }
    void webSocketDidReceiveBinary(platform::websocket::WebSocket&, platform::Data data) override {
        if (auto l = listener()) l->binaryReceived(data);
    }

private:
    explicit WebSocketConnection(std::shared_ptr<platform::websocket::WebSocket> socket) : socket_(std::move(socket)) {}

    std::shared_ptr<ZimSocket::ConnectionListener> listener() {
        std::lock_guard lock(mutex_);
        return listener_.lock();
    }

    const std::shared_ptr<platform::websocket::WebSocket> socket_;
    std::mutex mutex_;
    std::weak_ptr<ZimSocket::ConnectionListener> listener_;
};

}  // namespace

// Forwards the connection's callbacks to the socket without keeping it alive.
class ZimSocket::Listener final : public ZimSocket::ConnectionListener {
public:
    explicit Listener(std::weak_ptr<ZimSocket> socket) : socket_(std::move(socket)) {}

    void connectionOpened() override {
        if (auto s = socket_.lock()) s->opened();
    }
    void connectionClosed(std::exception_ptr error) override {
        if (auto s = socket_.lock()) s->closed(std::move(error));
    }
    void textReceived(const std::string& text) override {
        if (auto s = socket_.lock()) s->receivedText(text);
    }
    void binaryReceived(const platform::Data& data) override {
        if (auto s = socket_.lock()) s->receivedBinary(data);
    }

private:
    std::weak_ptr<ZimSocket> socket_;
};

std::shared_ptr<ZimSocket> ZimSocket::create(const std::string& serverUrl,
                                             std::shared_ptr<SocketEventHandler> eventHandler,
                                             platform::rx::SchedulerPtr scheduler, Timing timing) {
    if (!platform::UrlComponents::parse(serverUrl)) return nullptr;
    auto connection = WebSocketConnection::make(serverUrl, timing.idleTimeout);
    if (!connection) return nullptr;
    return create(std::move(connection), std::move(eventHandler), std::move(scheduler), timing);
}

std::shared_ptr<ZimSocket> ZimSocket::create(std::shared_ptr<Connection> connection,
                                             std::shared_ptr<SocketEventHandler> eventHandler,
                                             platform::rx::SchedulerPtr scheduler, Timing timing) {
    if (!connection || !eventHandler) return nullptr;
    if (!scheduler) scheduler = platform::rx::ConcurrentDispatchQueueScheduler::create(platform::dispatch::QoS::utility);
    auto socket = std::shared_ptr<ZimSocket>(
        new ZimSocket(std::move(connection), std::move(eventHandler), std::move(scheduler), timing));
    socket->start();
    return socket;
}

ZimSocket::ZimSocket(std::shared_ptr<Connection> connection, std::shared_ptr<SocketEventHandler> eventHandler,
                     platform::rx::SchedulerPtr scheduler, Timing timing)
    : connection_(std::move(connection)),
      eventHandler_(std::move(eventHandler)),
      scheduler_(std::move(scheduler)),
      timing_(timing),
      socketID_(platform::uuidString()) {}

void ZimSocket::start() {
    listener_ = std::make_shared<Listener>(weak_from_this());
    connection_->setListener(listener_);
    connection_->connect();
    const auto url = printableUrl(connection_->currentURL());
    SocketLog::sharedInstance().debug([&] { return "Connecting to " + url; });
}

ZimSocket::~ZimSocket() { reconnectLoop_.dispose(); }

platform::rx::Observable<SocketConnectionEvent> ZimSocket::socketConnectionEventChannel() {
    return socketConnectionEventPublisher_.asObservable();
}

platform::rx::Observable<SocketConnectionEvent> ZimSocket::connectionStates() {
    return latestConnectionEvent_.asObservable();
}

// --- Requests

platform::rx::Observable<Resource> ZimSocket::send(std::shared_ptr<const Requestable> request) {
    std::weak_ptr<ZimSocket> weak = weak_from_this();
    // Each opening of the connection while the request is open writes it (again, under the same
    // id); the first reply, error or time-out of any attempt ends the request.
    return emitConnect_.asObservable()
        .filter([](bool connected) { return connected; })
        .withUnretained(weak)
        .flatMap([request](const std::pair<std::shared_ptr<ZimSocket>, bool>& pair) {
            return pair.first->attempt(request);
        })
        .take(1);
}

platform::rx::Observable<Resource> ZimSocket::attempt(const std::shared_ptr<const Requestable>& request) {
    auto self = shared_from_this();
    const auto& identifier = request->requestID();
    const auto id = requestIDText(identifier);
    const bool textId = std::holds_alternative<std::string>(identifier);

    // The attempt holds the socket strongly until it is disposed.
    auto write = Observable<Resource>::create([self, request, id, textId](const Observer<Resource>& observer) {
        if (!textId) {
            // A numeric id would come back as a number, which is never taken for a reply.
            SocketLog::sharedInstance().error([&] { return "Signalling requests need a text id, got " + id; });
            observer.onError(std::make_exception_ptr(ApiClientError::couldNotEncodeJSON()));
            return Disposable();
        }
        nlohmann::json body;
        std::string text;
        try {
            body = request->toDictionary();
            text = platform::json::serialize(body, true);
        } catch (...) {
            observer.onError(std::make_exception_ptr(ApiClientError::couldNotEncodeJSON()));
            return Disposable();
        }
        SocketLog::sharedInstance().debug([&] {
            return "Sending request " + platform::log::redactedDump(body) + " from socketID: " + self->socketID_;
        });
        const auto token = self->registerObserver(id, observer);
        self->connection_->write(std::move(text));
        return Disposable::create([self, id, token] {
            if (auto removed = self->removeObserver(id, token)) removed->onCompleted();
        });
    });
    // A request left unanswered may be the first sign of a path that died without a close: the
    // connection is checked at once rather than at the end of its idle time.
    std::weak_ptr<ZimSocket> weak = self;
    auto timeout = Observable<Resource>::deferred([weak] {
                       if (const auto socket = weak.lock()) socket->checkConnection();
                       return Observable<Resource>::error(ApiClientError::timeout());
                   })
                       .delaySubscription(timing_.requestTimeout, scheduler_);
    return write.debug("Socket request: " + id).ambWith(timeout).observeOn(scheduler_);
}

std::uint64_t ZimSocket::registerObserver(const std::string& id, const Observer<Resource>& observer) {
    std::lock_guard lock(storeMutex_);
    const auto token = nextToken_++;
    // A later attempt under the same id takes the replies from now on. Letting go of the replaced
    // observer here is safe: the disposal of its attempt (whose clean-up takes this lock) runs
    // later, outside this lock.
    requestStore_.insert_or_assign(id, Pending{token, observer});
    return token;
}

std::optional<Observer<Resource>> ZimSocket::removeObserver(const std::string& id, std::uint64_t token) {
    std::lock_guard lock(storeMutex_);
    const auto it = requestStore_.find(id);
    // Only the attempt's own entry: removing a later attempt's entry would leave that request
    // without its reply and without its time-out.
    if (it == requestStore_.end() || it->second.token != token) return std::nullopt;
    auto observer = std::move(it->second.observer);
    requestStore_.erase(it);
    return observer;
}

std::optional<Observer<Resource>> ZimSocket::pendingObserver(const std::string& id) {
    std::lock_guard lock(storeMutex_);
    const auto it = requestStore_.find(id);
    if (it == requestStore_.end()) return std::nullopt;
    return it->second.observer;
}

// --- Incoming frames

void ZimSocket::receivedText(const std::string& text) {
    if (!isValidUtf8(text)) {
        SocketLog::sharedInstance().error(
            [&] { return "Error parsing message <" + std::to_string(text.size()) + " bytes that are not UTF-8>"; });
        return;
    }
    if (!platform::json::nestingWithin(text)) {
        SocketLog::sharedInstance().error([&] {
            return "Message dropped: nested deeper than " + std::to_string(platform::json::maxNestingDepth) + " levels (" +
                   std::to_string(text.size()) + " bytes)";
        });
        return;
    }
    // Anything but a JSON object is dispatched as the empty message.
    auto message = nlohmann::json::object();
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) message = std::move(parsed);

    std::optional<std::string> id;
    try {
        const auto member = message.find(eventHandler_->messageIdentifier());
        if (member != message.end() && member->is_string()) id = member->get<std::string>();
    } catch (...) {
        SocketLog::sharedInstance().error([&] { return "Event handler failed: " + platform::describe(std::current_exception()); });
    }

    if (id) {
        if (auto observer = pendingObserver(*id)) {
            SocketLog::sharedInstance().debug([&] {
                return "Zim Response received " + platform::log::redactedDump(message) + " to socketID: " + socketID_;
            });
            process(message, *id, *observer);
            return;
        }
    }
    SocketLog::sharedInstance().debug([&] { return "Zim Event received " + platform::log::redactedDump(message); });
    try {
        eventHandler_->handle(message);
    } catch (...) {
        SocketLog::sharedInstance().error([&] { return "Event handler failed: " + platform::describe(std::current_exception()); });
    }
}

void ZimSocket::process(const nlohmann::json& message, const std::string& id, const Observer<Resource>& observer) {
    if (failOnErrorStatus(*eventHandler_, message, observer)) return;
    const auto member = message.find(zimBody);
    const auto payload = member != message.end() ? *member : nlohmann::json::object();
    platform::Data data;
    try {
        data = platform::json::serializeData(payload, true);
    } catch (...) {
        observer.onError(std::current_exception());
        return;
    }
    observer.onNext(Resource{id, std::move(data)});
    observer.onCompleted();
}

void ZimSocket::receivedBinary(const platform::Data& data) {
    const std::string text(data.begin(), data.end());
    SocketLog::sharedInstance().debug([&] {
        return "Message received " + (isValidUtf8(text) ? platform::rx::detail::traceText(text) : std::string("nil"));
    });
}

// --- Connection

void ZimSocket::opened() {
    // A loop still waiting for its next tick has nothing left to do.
    endReconnectLoop();
    {
        std::lock_guard lock(probeMutex_);
        open_ = true;
    }
    emitConnect_.onNext(true);
    latestConnectionEvent_.onNext(SocketConnectionEvent::connected());
    socketConnectionEventPublisher_.onNext(SocketConnectionEvent::connected());
}

void ZimSocket::closed(std::exception_ptr error) {
    // The flag drops (and the loop is armed) before anyone hears of the close, so a request made
    // in reaction to the event waits for the next opening instead of being written into the
    // closed connection. Pending attempts are left alone: each ends by its reply or its time-out.
    emitConnect_.onNext(false);
    startReconnectLoop();
    const auto* closeError = platform::errorAs<platform::websocket::WebSocketError>(error);
    if (closeError && closeError->closeCode() != platform::websocket::closeCode::normal) {
        const auto text = closeError->description();
        SocketLog::sharedInstance().debug([&] { return "Websocket disconnected with error: " + text; });
        latestConnectionEvent_.onNext(SocketConnectionEvent::error(error));
        socketConnectionEventPublisher_.onNext(SocketConnectionEvent::error(error));
    } else {
        SocketLog::sharedInstance().debug([] { return std::string("Websocket disconnected"); });
        latestConnectionEvent_.onNext(SocketConnectionEvent::disconnected());
        socketConnectionEventPublisher_.onNext(SocketConnectionEvent::disconnected());
    }
    answerProbesAwaitingClose();
}

void ZimSocket::startReconnectLoop() {
    std::weak_ptr<ZimSocket> weak = weak_from_this();
    std::lock_guard lock(loopMutex_);
    // One loop at a time: the close that reports a failed attempt of a running loop starts none.
    if (stopByUser_.load() || !reconnectLoop_.isDisposed()) return;
    reconnectLoop_ = scheduler_->schedulePeriodic(timing_.firstReconnectDelay, timing_.reconnectPeriod, [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->connection_->isConnected()) {
            self->endReconnectLoop();
            return;
        }
        if (self->stopByUser_.load()) return;
        self->connection_->connect();
    });
}

void ZimSocket::endReconnectLoop() {
    Disposable loop;
    {
        std::lock_guard lock(loopMutex_);
        loop = std::exchange(reconnectLoop_, Disposable());
    }
    loop.dispose();
}

// --- Answers, control, stop

void ZimSocket::send(const Response& response) {
    nlohmann::json json;
    std::string text;
    try {
        json = response.toJSON();
        text = json.dump(4);
    } catch (...) {
        const auto description = ApiClientError::couldNotEncodeJSON().description();
        SocketLog::sharedInstance().error([&] { return description; });
        return;
    }
    SocketLog::sharedInstance().debug([&] { return "Sending response: " + platform::log::redactedDump(json); });
    connection_->write(std::move(text));
}

void ZimSocket::send(const ControlAction&, const std::string&, ControlCallback) {}

// --- Checking the connection

std::optional<std::chrono::milliseconds> ZimSocket::probeLimit() const {
    // Zero or less is no check at all, as an idle time of zero is: a limit of zero would leave the
    // server no time to answer and cut every connection a request times out on.
    if (timing_.probeTimeout <= Duration::zero()) return std::nullopt;
    // Milliseconds hold every steady-clock duration: no conversion here can overflow.
    return std::chrono::ceil<std::chrono::milliseconds>(timing_.probeTimeout);
}

void ZimSocket::checkConnection() {
    if (stopByUser_.load()) return;
    const auto limit = probeLimit();
    if (!limit) return;
    SocketLog::sharedInstance().debug([&] { return "A request went unanswered: checking the connection of socketID: " + socketID_; });
    connection_->probe(*limit, {});
}

platform::rx::Observable<bool> ZimSocket::probe() {
    std::weak_ptr<ZimSocket> weak = weak_from_this();
    return Observable<bool>::create([weak](const Observer<bool>& observer) {
        const auto self = weak.lock();
        // A stopped socket's connection is closing or closed, and is never opened again.
        if (!self || self->stopByUser_.load()) {
            observer.onNext(false);
            observer.onCompleted();
            return Disposable();
        }
        const auto limit = self->probeLimit();
        if (!limit) {
            // No way to check: the open connection is all there is to go by.
            observer.onNext(self->connection_->isConnected());
            observer.onCompleted();
            return Disposable();
        }
        self->connection_->probe(*limit, [weak, observer](bool alive) {
            // The connection may answer that it is cutting itself before it reports the close:
            // whoever hears "dead" must find the socket disconnected already.
            if (const auto socket = weak.lock(); !alive && socket && socket->holdUntilClosed(observer)) return;
            observer.onNext(alive);
            observer.onCompleted();
        });
        return Disposable();
    });
}

bool ZimSocket::holdUntilClosed(const Observer<bool>& observer) {
    std::lock_guard lock(probeMutex_);
    if (!open_) return false;
    probesAwaitingClose_.push_back(observer);
    return true;
}

void ZimSocket::answerProbesAwaitingClose() {
    std::vector<Observer<bool>> waiting;
    {
        std::lock_guard lock(probeMutex_);
        open_ = false;
        waiting.swap(probesAwaitingClose_);
    }
    for (auto& observer : waiting) {
        observer.onNext(false);
        observer.onCompleted();
    }
}

void ZimSocket::stop() {
    const auto url = printableUrl(connection_->currentURL());
    SocketLog::sharedInstance().debug([&] { return "Closing websocket to: " + url; });
    {
        std::lock_guard lock(loopMutex_);
        stopByUser_.store(true);
    }
    connection_->disconnect(platform::websocket::closeCode::normal);
    endReconnectLoop();
    socketConnectionEventPublisher_.onCompleted();
    latestConnectionEvent_.onCompleted();
    emitConnect_.onCompleted();

    std::map<std::string, Pending> pending;
    {
        std::lock_guard lock(storeMutex_);
        pending.swap(requestStore_);
    }
    for (auto& [id, entry] : pending) entry.observer.onCompleted();
    answerProbesAwaitingClose();
}

}  // namespace PipeKit
