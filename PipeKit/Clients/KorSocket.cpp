/*
 * Builds the request client over a Socket.IO channel and routes everything that arrives on it.
 * Messages on "msgrest" are split by their integer id: -1 goes to the event handler under
 * eventMutex_, and any other id goes to requests_, keyed by the id's decimal text. Requests go out
 * only when readiness() emits, which needs the connection and a "connect" or "resume" control
 * answer on that connection. Control exchanges wait per event in send order, with one listener per
 * event, and keepAlive_ holds the socket while any exchange is unanswered. stop() raises
 * stopByUser_ and stopped_ before ending the pending requests.
 */
#include "PipeKit/Clients/KorSocket.hpp"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/SocketLog.hpp"
#include "platform/json/Json.hpp"
#include "platform/rx/Observable.hpp"

namespace PipeKit {

using platform::rx::Observable;
using socketio_support::logText;
using socketio_support::SocketIORequests;

namespace {

// Predicates for filtering the boolean relays in readiness() and the control send.
bool isTrue(bool value) { return value; }
bool isFalse(bool value) { return !value; }

// The integer under `key`, when the message holds one that fits.
std::optional<std::int64_t> integerMember(const nlohmann::json& message, const std::string& key) {
    // For example, 42 gives 42 and -1 gives -1 (a signed JSON integer, so not unsigned). A float,
    // a string or a missing key gives nothing.
    const auto it = message.find(key);
    if (it == message.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        // Without this check, 9223372036854775808 would wrap to a negative id and could be taken
        // as another request, or as an event if it ever became -1.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// The control answer's text when it is the JSON text of an object all of whose values are texts.
std::optional<std::pair<std::string, nlohmann::json>> usableControlAnswer(const SocketIOChannel::Items& items) {
    // Only the first item counts, and any others are ignored. The original text is handed back
    // rather than a re-dump of the parsed object, so the callback sees exactly what the server
    // sent. For example, {"action":"connect"} passes, {"n":1} fails, and an empty object passes.
    if (items.empty() || !items.front().is_string()) return std::nullopt;
    const auto& text = items.front().get_ref<const std::string&>();
    auto parsed = platform::json::parseOrDiscard(text);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    for (const auto& member : parsed)
        if (!member.is_string()) return std::nullopt;
    return std::make_pair(text, std::move(parsed));
}

}  // namespace

// The constructor is private, so the shared_ptr is built here. start() runs only after that,
// because weak_from_this() is empty inside the constructor.
std::shared_ptr<KorSocket> KorSocket::create(const std::string& serverUrl, const platform::socketio::Options& options,
                                             std::shared_ptr<SocketEventHandler> eventHandler,
                                             ConnectCallback connectCallback, platform::rx::SchedulerPtr scheduler,
                                             Duration requestTimeout) {
    const auto url = socketio_support::serverUrlComponents(serverUrl);
    if (!url || !eventHandler) return nullptr;
    auto channel = makeSocketIOChannel(*url, options, kapiNamespace);
    if (!channel) return nullptr;
    std::shared_ptr<KorSocket> socket(new KorSocket(serverUrl, socketio_support::loggableUrl(*url), std::move(channel),
                                                    std::move(eventHandler), std::move(connectCallback),
                                                    std::move(scheduler), requestTimeout));
    socket->start();
    return socket;
}

std::shared_ptr<KorSocket> KorSocket::create(const std::string& serverUrl, std::shared_ptr<SocketIOChannel> channel,
                                             std::shared_ptr<SocketEventHandler> eventHandler,
                                             ConnectCallback connectCallback, platform::rx::SchedulerPtr scheduler,
                                             Duration requestTimeout) {
    const auto url = socketio_support::serverUrlComponents(serverUrl);
    if (!channel || !eventHandler || !url) return nullptr;
    std::shared_ptr<KorSocket> socket(new KorSocket(serverUrl, socketio_support::loggableUrl(*url), std::move(channel),
                                                    std::move(eventHandler), std::move(connectCallback),
                                                    std::move(scheduler), requestTimeout));
    socket->start();
    return socket;
}

// requests_ is built from socket_, which is already set because it is declared before requests_.
KorSocket::KorSocket(std::string serverUrl, std::string loggableUrl, std::shared_ptr<SocketIOChannel> channel,
                     std::shared_ptr<SocketEventHandler> eventHandler, ConnectCallback connectCallback,
                     platform::rx::SchedulerPtr scheduler, Duration requestTimeout)
    : eventHandler_(std::move(eventHandler)),
      socket_(std::move(channel)),
      serverUrl_(std::move(serverUrl)),
      loggableUrl_(std::move(loggableUrl)),
      sendCustomConnectEventToServer_(std::move(connectCallback)),
      requests_(SocketIORequests::create(socket_, std::move(scheduler), requestTimeout)) {}

// The handlers and the subscription are in place before connect(), so the first connection event
// cannot be missed.
void KorSocket::start() {
    addHandlers();
    // The connect callback runs once in the socket's life: after the first connection only.
    std::weak_ptr<KorSocket> weak = weak_from_this();
    // withUnretained drops the event if the socket is gone. The subscription lives in disposeBag_.
    disposeBag_.insert(socketConnectionEventPublisher_.asObservable()
                           .filter([](const SocketConnectionEvent& event) { return event == SocketConnectionEvent::connected(); })
                           .take(1)
                           .withUnretained(weak)
                           .subscribe([](const std::pair<std::shared_ptr<KorSocket>, SocketConnectionEvent>& pair) {
                               if (pair.first->sendCustomConnectEventToServer_)
                                   pair.first->sendCustomConnectEventToServer_(pair.first);
                           }));
    socket_->connect();
}

void KorSocket::addHandlers() {
    std::weak_ptr<KorSocket> weak = weak_from_this();
    // Handlers capture a weak reference so that the channel's handlers never keep the socket
    // alive.
    socket_->on(korEvent, [weak](const SocketIOChannel::Items& items) {
        if (auto self = weak.lock()) self->notify(socketio_support::firstObject(items));
    });
    socketio_support::followConnection(*socket_, weak, connected_, socketConnectionEventPublisher_);
    // The server answers an exchange on the connection it came on only.
    socket_->on("disconnect", [weak](const SocketIOChannel::Items&) {
        if (auto self = weak.lock()) self->dropControls();
    });
}

platform::rx::Observable<SocketConnectionEvent> KorSocket::socketConnectionEventChannel() {
    return socketConnectionEventPublisher_.asObservable();
}

void KorSocket::stop() {
    {
        // Storing the flag under eventMutex_ means notify() has either finished its delivery or
        // will see the flag.
        std::lock_guard lock(eventMutex_);
        stopByUser_.store(true);
    }
    SocketLog::sharedInstance().debug([&] { return "Closing socket: " + loggableUrl_; });
    socket_->disconnect();
    socketConnectionEventPublisher_.onCompleted();
    // Requests still waiting for the connection or the registration fail first, so that none of
    // them goes out now; then those awaiting their replies end.
    stopped_.accept(true);
    requests_->endAll(true);

    // The event names are copied under the lock, and the listeners are removed after it, so the
    // channel is not called while controlMutex_ is held.
    std::vector<std::string> events;
    {
        std::lock_guard lock(controlMutex_);
        for (const auto& [event, flag] : controlListeners_) events.push_back(event);
    }
    // keptAlive keeps the socket alive until stop() returns, even when the exchanges were its only
    // owner.
    const auto keptAlive = dropControls();
    for (const auto& event : events) socket_->off(event);
}

void KorSocket::send(const Response&) {}

// One value per connection: the first moment it is registered while it lasts. Every control
// answer repeats the registration, and a connection that already carried a request must not
// carry it again (the server would run a post twice); a new connection cannot tell what the old
// one delivered, so an unanswered request goes out once more on it.
Observable<bool> KorSocket::readiness() const {
    // Each connected value of true starts an inner stream that emits the first registered value of
    // true and ends when the connection goes. For example: connect, a "connect" answer emits once,
    // a later "resume" answer emits nothing more, and after a reconnect plus registration it emits
    // again.
    const auto connected = connected_;
    const auto registered = registered_;
    const auto stopped = stopped_;
    return connected.asObservable()
        .filter(isTrue)
        .flatMap([connected, registered](bool) {
            return registered.asObservable().filter(isTrue).take(1).takeUntil(connected.asObservable().filter(isFalse));
        })
        .filter([stopped](bool) { return !stopped.value(); });
}

Observable<Resource> KorSocket::send(std::shared_ptr<const Requestable> request) {
    // connected_ follows the channel's events, which run after the channel has changed: when the
    // connection has just gone it still says connected until the "disconnect" handlers have run.
    // A request then must connect all the same, or it would wait for a connection nobody asks for.
    if ((!connected_.value() || !socket_->isConnected()) && !stopByUser_.load()) socket_->connect();

    std::weak_ptr<KorSocket> weak = weak_from_this();
    // Deferred, so the stop check and the encoding happen at subscription rather than at the call.
    // If the socket is already gone, the stream completes empty.
    return Observable<Resource>::deferred([weak, request] {
        auto self = weak.lock();
        if (!self) return Observable<Resource>::empty();
        if (self->stopByUser_.load()) return self->requests_->failure(std::make_exception_ptr(ApiClientError::clientNotReady()));
        // Runs inside requests_ once ready. A non-integer id or a missing event yields nothing.
        // The id 42 becomes the key "42", the same key process() builds from the reply.
        auto encode = [request]() -> std::optional<SocketIORequests::Outgoing> {
            const auto identifier = request->requestID();
            const auto* id = std::get_if<std::int64_t>(&identifier);
            auto event = request->event();
            if (!id || !event) return std::nullopt;
            return SocketIORequests::Outgoing{std::to_string(*id), std::move(*event), request->toDictionary(),
                                              request->logLevel()};
        };
        return self->requests_->send(std::move(encode), self->readiness(), self->stopped_.asObservable());
    });
}

void KorSocket::notify(const nlohmann::json& message) {
    // A string id such as "7" is dropped here rather than matched.
    const auto id = integerMember(message, eventHandler_->messageIdentifier());
    if (!id) {
        SocketLog::sharedInstance().debug([&] { return "Dropped message without request id: " + logText(message); });
        return;
    }
    if (*id == -1) {
        SocketLog::sharedInstance().debug([&] { return "Kor Event received " + logText(message); });
        // The lock is held across the handler call, so stop() waits for a delivery in progress.
        // Its recursion lets the handler stop this socket.
        std::lock_guard lock(eventMutex_);
        // The session it was meant for ended with the socket.
        if (stopByUser_.load()) return;
        // Exceptions from the handler are logged and never escape into the channel's callback.
        try {
            eventHandler_->handle(message);
        } catch (const std::exception& e) {
            SocketLog::sharedInstance().error([&] { return std::string("Event handler failed: ") + e.what(); });
        }
        return;
    }
    SocketLog::sharedInstance().debug([&] { return "Kor Response received " + logText(message); });
    process(message, *id);
}

void KorSocket::process(const nlohmann::json& response, std::int64_t requestID) {
    const auto key = std::to_string(requestID);
    // Returns false when no pending request has this key, for example a reply arriving after its
    // time-out. The body maker turns a missing body into an empty object's data, returns an empty
    // Data for a text body, and pretty-prints any other body.
    const bool delivered = requests_->deliver(key, response, *eventHandler_, [&] {
        const auto body = response.find(bodyField);
        if (body == response.end()) return socketio_support::prettyData(nlohmann::json::object());
        if (!body->is_string()) return socketio_support::prettyData(*body);
        return platform::Data();
    });
    if (!delivered) SocketLog::sharedInstance().error([&] { return "No request found for response:" + key; });
}

void KorSocket::send(const ControlAction& action, const std::string& event, ControlCallback onResponse) {
    std::string text;
    try {
        // dump can throw on strings that are not valid UTF-8. The exchange is then given up
        // without calling onResponse.
        text = nlohmann::json(action).dump(2);
    } catch (const std::exception&) {
        SocketLog::sharedInstance().error([&] { return "Error parsing data:" + logText(nlohmann::json(action)); });
        return;
    }
    if (stopByUser_.load()) return;
    // The channel's own state decides as well (see send(request)).
    if (!connected_.value() || !socket_->isConnected()) socket_->connect();

    std::weak_ptr<KorSocket> weak = weak_from_this();
    // connected_ replays its current value, so an already connected socket starts the exchange at
    // once. takeUntil makes sure no exchange starts after stop().
    disposeBag_.insert(
        connected_.asObservable()
            .filter(isTrue)
            .take(1)
            .withUnretained(weak)
            .takeUntil(stopped_.asObservable().filter(isTrue))
            .subscribe([event, text, onResponse = std::move(onResponse)](const std::pair<std::shared_ptr<KorSocket>, bool>& pair) {
                pair.first->startControl(event, text, onResponse);
            }));
}

// Everything here is done under one lock: the stop check is repeated, the per-event flag is
// created once, the ids rise from 1, and keepAlive_ is taken with the first pending exchange.
void KorSocket::startControl(const std::string& event, const std::string& text, ControlCallback onResponse) {
    std::shared_ptr<std::once_flag> listening;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(controlMutex_);
        if (stopByUser_.load()) return;
        auto& flag = controlListeners_[event];
        if (!flag) flag = std::make_shared<std::once_flag>();
        listening = flag;
        id = nextControlId_++;
        pendingControls_[event].push_back({id, std::move(onResponse)});
        if (!keepAlive_) keepAlive_ = shared_from_this();
    }
    // One listener per event for the socket's life, in place before the first exchange goes out.
    std::weak_ptr<KorSocket> weak = weak_from_this();
    // call_once makes concurrent exchanges on a new event wait until its listener exists, so no
    // answer arrives before it. It runs outside controlMutex_.
    std::call_once(*listening, [&] {
        socket_->on(event, [weak, event](const SocketIOChannel::Items& items) {
            if (auto self = weak.lock()) self->controlAnswer(event, items);
        });
    });
    // The refusal callback carries the id, so only this exchange is removed.
    socket_->emit(event, {text}, [weak, event, id](std::exception_ptr error) {
        if (auto self = weak.lock()) self->controlRefused(event, id, std::move(error));
    });
}

// Answers pop the oldest exchange of their event. For example, with exchanges 1 and 2 pending on
// one event, the first answer goes to 1.
void KorSocket::controlAnswer(const std::string& event, const SocketIOChannel::Items& items) {
    std::optional<ControlExchange> exchange;
    std::shared_ptr<KorSocket> released;
    {
        std::lock_guard lock(controlMutex_);
        const auto it = pendingControls_.find(event);
        if (it != pendingControls_.end() && !it->second.empty()) {
            exchange = std::move(it->second.front());
            it->second.pop_front();
            if (it->second.empty()) pendingControls_.erase(it);
        }
        // released leaves the lock before the last reference can go, and it keeps the socket alive
        // through controlReply.
        if (pendingControls_.empty()) released = std::move(keepAlive_);
    }
    // A late answer after the disconnect dropped its exchanges leaves registered_ unchanged.
    if (!exchange) {
        SocketLog::sharedInstance().debug([&] { return "Control answer without an exchange dropped: " + logText(items); });
        return;
    }
    controlReply(items, exchange->onResponse);
}

void KorSocket::controlRefused(const std::string& event, std::uint64_t id, std::exception_ptr error) {
    std::shared_ptr<KorSocket> released;
    {
        std::lock_guard lock(controlMutex_);
        const auto it = pendingControls_.find(event);
        if (it != pendingControls_.end()) {
            // Removed by id rather than from the front, since the refused exchange need not be the
            // oldest.
            std::erase_if(it->second, [id](const ControlExchange& exchange) { return exchange.id == id; });
            if (it->second.empty()) pendingControls_.erase(it);
        }
        if (pendingControls_.empty()) released = std::move(keepAlive_);
    }
    const auto reason = platform::describe(error);
    SocketLog::sharedInstance().error([&] { return "Control message on " + event + " not sent: " + reason; });
}

// The caller receives keepAlive_, so the final release happens outside controlMutex_.
std::shared_ptr<KorSocket> KorSocket::dropControls() {
    std::lock_guard lock(controlMutex_);
    pendingControls_.clear();
    return std::move(keepAlive_);
}

void KorSocket::controlReply(const SocketIOChannel::Items& items, const ControlCallback& onResponse) {
    const auto answer = usableControlAnswer(items);
    bool registers = false;
    if (answer) {
        const auto action = answer->second.find("action");
        // All values are texts here, so only "connect" or "resume" match. For example, "pause" or
        // an answer that is not JSON sets false, and an answer that is not JSON also skips the
        // callback.
        registers = action != answer->second.end() && (*action == "connect" || *action == "resume");
    }
    // Set before the callback, so the callback already sees the new registration.
    registered_.accept(registers);
    SocketLog::sharedInstance().debug([&] { return "Response from custom data: " + logText(items); });
    if (answer && onResponse) onResponse(answer->first);
}

}  // namespace PipeKit
