#include "PipeKit/Clients/NimboSocket.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/SocketLog.hpp"
#include "platform/rx/Observable.hpp"

namespace PipeKit {

using platform::rx::Observable;
using socketio_support::logText;
using socketio_support::SocketIORequests;

namespace {

// Names whose handlers the socket keeps for its whole life: a request id that happens to equal
// one of them gets no one-shot handler of its own, so that removing it cannot remove them.
bool isReservedEvent(const std::string& name) {
    if (name == "connect" || name == "disconnect" || name == "error") return true;
    return std::any_of(std::begin(NimboSocket::events), std::end(NimboSocket::events),
                       [&](const char* event) { return name == event; });
}

}  // namespace

std::shared_ptr<NimboSocket> NimboSocket::create(const std::string& serverUrl, const platform::socketio::Options& options,
                                                 std::shared_ptr<SocketEventHandler> eventHandler,
                                                 platform::rx::SchedulerPtr scheduler, Duration requestTimeout) {
    const auto url = socketio_support::serverUrlComponents(serverUrl);
    if (!url || !eventHandler) return nullptr;
    auto channel = makeSocketIOChannel(*url, options, "/");
    if (!channel) return nullptr;
    std::shared_ptr<NimboSocket> socket(new NimboSocket(serverUrl, socketio_support::loggableUrl(*url), std::move(channel),
                                                        std::move(eventHandler), std::move(scheduler), requestTimeout));
    socket->addHandlers();
    return socket;
}

std::shared_ptr<NimboSocket> NimboSocket::create(const std::string& serverUrl, std::shared_ptr<SocketIOChannel> channel,
                                                 std::shared_ptr<SocketEventHandler> eventHandler,
                                                 platform::rx::SchedulerPtr scheduler, Duration requestTimeout) {
    const auto url = socketio_support::serverUrlComponents(serverUrl);
    if (!channel || !eventHandler || !url) return nullptr;
    std::shared_ptr<NimboSocket> socket(new NimboSocket(serverUrl, socketio_support::loggableUrl(*url), std::move(channel),
                                                        std::move(eventHandler), std::move(scheduler), requestTimeout));
    socket->addHandlers();
    return socket;
}

NimboSocket::NimboSocket(std::string serverUrl, std::string loggableUrl, std::shared_ptr<SocketIOChannel> channel,
                         std::shared_ptr<SocketEventHandler> eventHandler, platform::rx::SchedulerPtr scheduler,
                         Duration requestTimeout)
    : socket_(std::move(channel)),
      serverUrl_(std::move(serverUrl)),
      loggableUrl_(std::move(loggableUrl)),
      eventHandler_(std::move(eventHandler)),
      requests_(socketio_support::SocketIORequests::create(socket_, std::move(scheduler), requestTimeout)) {}

void NimboSocket::addHandlers() {
    std::weak_ptr<NimboSocket> weak = weak_from_this();
    for (const char* event : events) {
        socket_->on(event, [weak, name = std::string(event)](const SocketIOChannel::Items& items) {
            if (auto self = weak.lock()) self->notify(socketio_support::firstObject(items), name);
        });
    }
    socketio_support::followConnection(*socket_, weak, connected_, socketConnectionEventPublisher_);
}

platform::rx::Observable<SocketConnectionEvent> NimboSocket::socketConnectionEventChannel() {
    return socketConnectionEventPublisher_.asObservable();
}

void NimboSocket::stop() {
    SocketLog::sharedInstance().debug([&] { return "Closing socket: " + loggableUrl_ + " "; });
    socket_->disconnect();
    socketConnectionEventPublisher_.onCompleted();
    requests_->endAll(false);
}

void NimboSocket::send(const Response&) {}

void NimboSocket::send(const ControlAction&, const std::string&, ControlCallback) {}

Observable<Resource> NimboSocket::send(std::shared_ptr<const Requestable> request) {
    // connected_ follows the channel's events, which run after the channel has changed: right
    // after stop() or a drop it still says connected until the "disconnect" handlers have run. A
    // request then must connect all the same, or it would wait for a connection nobody asks for.
    if (!connected_.value() || !socket_->isConnected()) socket_->connect();

    auto encode = [request]() -> std::optional<SocketIORequests::Outgoing> {
        auto event = request->event();
        // Without an event the request cannot go on the wire.
        if (!event) return std::nullopt;
        return SocketIORequests::Outgoing{requestIDText(request->requestID()), std::move(*event), request->toDictionary(),
                                          request->logLevel()};
    };
    // A reply may come on an event named after the request id: its one-shot handler is registered
    // before the emit, so that a quick reply is not missed, and replaces the handler of an earlier
    // emission under the same id. Names the socket keeps handlers for get none.
    std::weak_ptr<NimboSocket> weak = weak_from_this();
    SocketIORequests::Hooks hooks;
    hooks.beforeEmit = [weak](const std::string& key) {
        auto self = weak.lock();
        if (!self || isReservedEvent(key)) return;
        self->socket_->off(key);
        self->socket_->once(key, [weak, key](const SocketIOChannel::Items& items) {
            if (auto self = weak.lock()) self->notify(socketio_support::firstObject(items), key);
        });
    };
    hooks.ended = [weak](const std::string& key, bool replaced) {
        auto self = weak.lock();
        // A later emission under the same id keeps its handler.
        if (self && !replaced && !isReservedEvent(key)) self->socket_->off(key);
    };
    return requests_->send(std::move(encode), connected_.asObservable(), Observable<bool>::never(), std::move(hooks));
}

void NimboSocket::notify(const nlohmann::json& message, const std::string& event) {
    const auto id = message.find(eventHandler_->messageIdentifier());
    if (id != message.end() && id->is_string() && requests_->awaits(id->get<std::string>())) {
        SocketLog::sharedInstance().debug([&] { return "Nimbo Response received " + logText(message); });
        process(message, id->get<std::string>());
        return;
    }
    SocketLog::sharedInstance().debug([&] { return "Nimbo Event received " + logText(message); });
    auto tagged = message;
    if (!tagged.contains(incomingEventKey)) tagged[incomingEventKey] = event;
    try {
        eventHandler_->handle(tagged);
    } catch (const std::exception& e) {
        SocketLog::sharedInstance().error([&] { return std::string("Event handler failed: ") + e.what(); });
    }
}

void NimboSocket::process(const nlohmann::json& response, const std::string& requestID) {
    const bool delivered = requests_->deliver(requestID, response, *eventHandler_, [&] {
        const auto payload = response.find("payload");
        return socketio_support::prettyData(payload == response.end() ? nlohmann::json::object() : *payload);
    });
    if (!delivered) SocketLog::sharedInstance().error([&] { return "No request found for response:" + requestID; });
}

}  // namespace PipeKit
