#include "PipeKit/Clients/KorSocket.hpp"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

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

// The integer under `key`, when the message holds one that fits.
std::optional<std::int64_t> integerMember(const nlohmann::json& message, const std::string& key) {
    const auto it = message.find(key);
    if (it == message.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// The control answer's text when it is the JSON text of an object all of whose values are texts.
std::optional<std::pair<std::string, nlohmann::json>> usableControlAnswer(const SocketIOChannel::Items& items) {
    if (items.empty() || !items.front().is_string()) return std::nullopt;
    const auto& text = items.front().get_ref<const std::string&>();
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    for (const auto& member : parsed)
        if (!member.is_string()) return std::nullopt;
    return std::make_pair(text, std::move(parsed));
}

}  // namespace

std::shared_ptr<KorSocket> KorSocket::create(const std::string& serverUrl, const platform::socketio::Options& options,
                                             std::shared_ptr<SocketEventHandler> eventHandler,
                                             ConnectCallback connectCallback, platform::rx::SchedulerPtr scheduler,
                                             Duration requestTimeout) {
    const auto root = socketio_support::managerUrl(serverUrl);
    if (!root) return nullptr;
    auto channel = makeSocketIOChannel(*root, options, kapiNamespace);
    if (!channel) return nullptr;
    return create(serverUrl, std::move(channel), std::move(eventHandler), std::move(connectCallback),
                  std::move(scheduler), requestTimeout);
}

std::shared_ptr<KorSocket> KorSocket::create(const std::string& serverUrl, std::shared_ptr<SocketIOChannel> channel,
                                             std::shared_ptr<SocketEventHandler> eventHandler,
                                             ConnectCallback connectCallback, platform::rx::SchedulerPtr scheduler,
                                             Duration requestTimeout) {
    if (!channel || !eventHandler || !socketio_support::managerUrl(serverUrl)) return nullptr;
    std::shared_ptr<KorSocket> socket(new KorSocket(serverUrl, std::move(channel), std::move(eventHandler),
                                                    std::move(connectCallback), std::move(scheduler), requestTimeout));
    socket->start();
    return socket;
}

KorSocket::KorSocket(std::string serverUrl, std::shared_ptr<SocketIOChannel> channel,
                     std::shared_ptr<SocketEventHandler> eventHandler, ConnectCallback connectCallback,
                     platform::rx::SchedulerPtr scheduler, Duration requestTimeout)
    : eventHandler_(std::move(eventHandler)),
      socket_(std::move(channel)),
      serverUrl_(std::move(serverUrl)),
      sendCustomConnectEventToServer_(std::move(connectCallback)),
      socketScheduler_(std::move(scheduler)),
      requestTimeout_(requestTimeout) {}

void KorSocket::start() {
    addHandlers();
    // The connect callback runs once in the socket's life: after the first connection only.
    std::weak_ptr<KorSocket> weak = weak_from_this();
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
    socket_->on(korEvent, [weak](const SocketIOChannel::Items& items) {
        if (auto self = weak.lock()) self->notify(socketio_support::firstObject(items));
    });
    socketio_support::followConnection(*socket_, weak, connected_, socketConnectionEventPublisher_);
}

platform::rx::Observable<SocketConnectionEvent> KorSocket::socketConnectionEventChannel() {
    return socketConnectionEventPublisher_.asObservable();
}

void KorSocket::stop() {
    stopByUser_.store(true);
    SocketLog::sharedInstance().debug([&] { return "Closing socket: " + socketio_support::loggableUrl(serverUrl_); });
    socket_->disconnect();
    socketConnectionEventPublisher_.onCompleted();
    for (const auto& observer : requestStore_.takeAll()) observer.onCompleted();
    // Requests still waiting for the connection or the registration end here too.
    stopped_.accept(true);

    std::multiset<std::string> controlEvents;
    {
        std::lock_guard lock(controlMutex_);
        controlEvents.swap(pendingControlEvents_);
    }
    for (auto it = controlEvents.begin(); it != controlEvents.end(); it = controlEvents.upper_bound(*it)) socket_->off(*it);
}

void KorSocket::send(const Response&) {}

Observable<Resource> KorSocket::send(std::shared_ptr<const Requestable> request) {
    if (!connected_.value() && !stopByUser_.load()) socket_->connect();

    using Step = std::optional<Resource>;
    std::weak_ptr<KorSocket> weak = weak_from_this();
    const auto registered = registered_;
    auto emissions =
        connected_.asObservable()
            .filter(isTrue)
            .withUnretained(weak)
            .flatMap([weak, registered, request](const std::pair<std::shared_ptr<KorSocket>, bool>&) {
                return registered.asObservable()
                    .filter(isTrue)
                    .withUnretained(weak)
                    .flatMap([request](const std::pair<std::shared_ptr<KorSocket>, bool>& pair) {
                        // An emission that ends without a reply (at stop()) ends the request.
                        return pair.first->create(request).map([](const Resource& resource) { return Step(resource); }).ifEmpty(Step());
                    });
            });
    return emissions.take(1)
        .compactMap([](const Step& step) { return step; })
        .takeUntil(stopped_.asObservable().filter(isTrue));
}

Observable<Resource> KorSocket::create(const std::shared_ptr<const Requestable>& request) {
    auto scheduler = socketScheduler_.get();
    const auto identifier = request->requestID();
    const auto* id = std::get_if<std::int64_t>(&identifier);
    const auto event = request->event();
    std::optional<nlohmann::json> dictionary;
    if (id && event) {
        try {
            dictionary = request->toDictionary();
        } catch (...) {
            dictionary.reset();
        }
    }
    if (!id || !event || !dictionary)
        return Observable<Resource>::error(ApiClientError::couldNotEncodeJSON()).observeOn(scheduler);

    const std::int64_t requestID = *id;
    std::weak_ptr<KorSocket> weak = weak_from_this();
    const auto level = request->logLevel();
    auto sendPart =
        Observable<Resource>::create([weak, requestID, level, event = *event, dictionary = *dictionary](const Observer<Resource>& observer) {
            auto self = weak.lock();
            if (!self) return Disposable();
            auto& log = SocketLog::sharedInstance();
            if (log.isEnabled(level)) log.debug([&] { return "Sending request " + logText(dictionary); });
            const auto token = self->requestStore_.file(requestID, observer);
            self->socket_->emit(event, {dictionary});
            return Disposable::create([weak, requestID, token] {
                auto self = weak.lock();
                if (!self) return;
                // Only this emission's own entry: a later emission under the same id keeps its own.
                if (auto own = self->requestStore_.takeOwn(requestID, token)) own->onCompleted();
            });
        }).debug("Socket request: " + std::to_string(requestID));

    return Observable<Resource>::amb({sendPart, requestTimeOut()}).observeOn(scheduler);
}

Observable<Resource> KorSocket::requestTimeOut() {
    return Observable<Resource>::error(ApiClientError::timeout()).delaySubscription(requestTimeout_, socketScheduler_.get());
}

void KorSocket::notify(const nlohmann::json& message) {
    const auto id = integerMember(message, eventHandler_->messageIdentifier());
    if (!id) {
        SocketLog::sharedInstance().debug([&] { return "Dropped message without request id: " + logText(message); });
        return;
    }
    if (*id == -1) {
        SocketLog::sharedInstance().debug([&] { return "Kor Event received " + logText(message); });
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
    auto observer = requestStore_.take(requestID);
    if (!observer) {
        SocketLog::sharedInstance().error([&] { return "No request found for response:" + std::to_string(requestID); });
        return;
    }
    if (failOnErrorStatus(*eventHandler_, response, *observer)) return;
    platform::Data data;
    const auto body = response.find(bodyField);
    if (body == response.end())
        data = socketio_support::prettyData(nlohmann::json::object());
    else if (!body->is_string())
        data = socketio_support::prettyData(*body);
    observer->onNext(Resource{std::to_string(requestID), std::move(data)});
    observer->onCompleted();
}

void KorSocket::send(const ControlAction& action, const std::string& event, ControlCallback onResponse) {
    std::string text;
    try {
        text = nlohmann::json(action).dump(2);
    } catch (const std::exception&) {
        SocketLog::sharedInstance().error([&] { return "Error parsing data:" + logText(nlohmann::json(action)); });
        return;
    }
    if (stopByUser_.load()) return;
    if (!connected_.value()) socket_->connect();

    std::weak_ptr<KorSocket> weak = weak_from_this();
    disposeBag_.insert(
        connected_.asObservable()
            .filter(isTrue)
            .take(1)
            .withUnretained(weak)
            .takeUntil(stopped_.asObservable().filter(isTrue))
            .subscribe([event, text, onResponse = std::move(onResponse)](const std::pair<std::shared_ptr<KorSocket>, bool>& pair) {
                const auto& self = pair.first;
                {
                    std::lock_guard lock(self->controlMutex_);
                    self->pendingControlEvents_.insert(event);
                }
                // The answer's handler holds the socket until the answer comes (or stop()).
                self->socket_->once(event, [self, event, onResponse](const SocketIOChannel::Items& items) {
                    {
                        std::lock_guard lock(self->controlMutex_);
                        const auto it = self->pendingControlEvents_.find(event);
                        if (it != self->pendingControlEvents_.end()) self->pendingControlEvents_.erase(it);
                    }
                    self->controlReply(items, onResponse);
                });
                self->socket_->emit(event, {text});
            }));
}

void KorSocket::controlReply(const SocketIOChannel::Items& items, const ControlCallback& onResponse) {
    const auto answer = usableControlAnswer(items);
    bool registers = false;
    if (answer) {
        const auto action = answer->second.find("action");
        registers = action != answer->second.end() && (*action == "connect" || *action == "resume");
    }
    registered_.accept(registers);
    SocketLog::sharedInstance().debug([&] { return "Response from custom data: " + logText(items); });
    if (answer && onResponse) onResponse(answer->first);
}

}  // namespace PipeKit
