#include "PipeKit/Clients/NimboSocket.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/SocketLog.hpp"
#include "platform/rx/Observable.hpp"

namespace PipeKit {

using platform::rx::Disposable;
using platform::rx::Observable;
using platform::rx::Observer;
using socketio_support::logText;

namespace {

bool isTrue(bool value) { return value; }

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
    const auto root = socketio_support::managerUrl(serverUrl);
    if (!root) return nullptr;
    auto channel = makeSocketIOChannel(*root, options, "/");
    if (!channel) return nullptr;
    return create(serverUrl, std::move(channel), std::move(eventHandler), std::move(scheduler), requestTimeout);
}

std::shared_ptr<NimboSocket> NimboSocket::create(const std::string& serverUrl, std::shared_ptr<SocketIOChannel> channel,
                                                 std::shared_ptr<SocketEventHandler> eventHandler,
                                                 platform::rx::SchedulerPtr scheduler, Duration requestTimeout) {
    if (!channel || !eventHandler || !socketio_support::managerUrl(serverUrl)) return nullptr;
    std::shared_ptr<NimboSocket> socket(
        new NimboSocket(serverUrl, std::move(channel), std::move(eventHandler), std::move(scheduler), requestTimeout));
    socket->addHandlers();
    return socket;
}

NimboSocket::NimboSocket(std::string serverUrl, std::shared_ptr<SocketIOChannel> channel,
                         std::shared_ptr<SocketEventHandler> eventHandler, platform::rx::SchedulerPtr scheduler,
                         Duration requestTimeout)
    : socket_(std::move(channel)),
      serverUrl_(std::move(serverUrl)),
      timeout_(requestTimeout),
      eventHandler_(std::move(eventHandler)),
      socketScheduler_(std::move(scheduler)) {}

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
    SocketLog::sharedInstance().debug([&] { return "Closing socket: " + socketio_support::loggableUrl(serverUrl_) + " "; });
    socket_->disconnect();
    socketConnectionEventPublisher_.onCompleted();
    for (const auto& observer : requestStore_.takeAll()) observer.onCompleted();
}

void NimboSocket::send(const Response&) {}

void NimboSocket::send(const ControlAction&, const std::string&, ControlCallback) {}

Observable<Resource> NimboSocket::send(std::shared_ptr<const Requestable> request) {
    if (!connected_.value()) socket_->connect();

    using Step = std::optional<Resource>;
    std::weak_ptr<NimboSocket> weak = weak_from_this();
    return connected_.asObservable()
        .filter(isTrue)
        .withUnretained(weak)
        .flatMap([request](const std::pair<std::shared_ptr<NimboSocket>, bool>& pair) {
            // An attempt that ends without a reply (at stop()) ends the request: it is not sent again.
            return pair.first->create(request).map([](const Resource& resource) { return Step(resource); }).ifEmpty(Step());
        })
        .take(1)
        .compactMap([](const Step& step) { return step; });
}

Observable<Resource> NimboSocket::create(const std::shared_ptr<const Requestable>& request) {
    auto scheduler = socketScheduler_.get();
    const auto requestID = requestIDText(request->requestID());
    const auto event = request->event();
    std::optional<nlohmann::json> dictionary;
    if (event) {
        try {
            dictionary = request->toDictionary();
        } catch (...) {
            dictionary.reset();
        }
    }
    // Without an event the request cannot go on the wire.
    if (!event || !dictionary) return Observable<Resource>::error(ApiClientError::couldNotEncodeJSON()).observeOn(scheduler);

    std::weak_ptr<NimboSocket> weak = weak_from_this();
    const auto level = request->logLevel();
    auto sendPart =
        Observable<Resource>::create([weak, requestID, level, event = *event, dictionary = *dictionary](const Observer<Resource>& observer) {
            auto self = weak.lock();
            if (!self) return Disposable();
            auto& log = SocketLog::sharedInstance();
            if (log.isEnabled(level)) log.debug([&] { return "Sending request " + logText(dictionary); });
            const auto token = self->requestStore_.file(requestID, observer);
            const bool ownHandler = !isReservedEvent(requestID);
            if (ownHandler) {
                // Registered before the emit, so that a quick reply on this event is not missed;
                // it replaces the handler of an earlier attempt under the same id.
                self->socket_->off(requestID);
                self->socket_->once(requestID, [weak, requestID](const SocketIOChannel::Items& items) {
                    if (auto self = weak.lock()) self->notify(socketio_support::firstObject(items), requestID);
                });
            }
            self->socket_->emit(event, {dictionary});
            return Disposable::create([weak, requestID, token, ownHandler] {
                auto self = weak.lock();
                if (!self) return;
                bool replaced = false;
                if (auto own = self->requestStore_.takeOwn(requestID, token, &replaced)) own->onCompleted();
                // A later attempt under the same id keeps its entry and its handler.
                if (ownHandler && !replaced) self->socket_->off(requestID);
            });
        }).debug("Socket request: " + requestID);

    return Observable<Resource>::amb({sendPart, requestTimeOut()}).observeOn(scheduler);
}

Observable<Resource> NimboSocket::requestTimeOut() {
    return Observable<Resource>::error(ApiClientError::timeout()).delaySubscription(timeout_, socketScheduler_.get());
}

void NimboSocket::notify(const nlohmann::json& message, const std::string& event) {
    const auto id = message.find(eventHandler_->messageIdentifier());
    if (id != message.end() && id->is_string() && requestStore_.contains(id->get<std::string>())) {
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
    auto observer = requestStore_.take(requestID);
    if (!observer) {
        SocketLog::sharedInstance().error([&] { return "No request found for response:" + requestID; });
        return;
    }
    if (failOnErrorStatus(*eventHandler_, response, *observer)) return;
    const auto payload = response.find("payload");
    auto data = socketio_support::prettyData(payload == response.end() ? nlohmann::json::object() : *payload);
    observer->onNext(Resource{requestID, std::move(data)});
    observer->onCompleted();
}

}  // namespace PipeKit
