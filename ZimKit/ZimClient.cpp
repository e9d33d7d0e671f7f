#include "ZimKit/ZimClient.hpp"

#include "PipeKit/Factory/SocketClientFactory.hpp"
#include "ZimKit/RegisterService.hpp"
#include "ZimKit/ZimInviteEventHandler.hpp"
#include "ZimKit/ZimRoomEventHandler.hpp"

namespace ZimKit {

using PipeKit::SocketConnectionEvent;
using platform::rx::Observable;

namespace {

// Sessions reach the trace through their description, which masks the token.
constexpr const char* kLoginTrace = "Zim Login";

}  // namespace

ZimClient::SocketFactory ZimClient::defaultSocketFactory() {
    return [](const std::string& serverUrl, const std::shared_ptr<PipeKit::SocketEventHandler>& eventHandler)
               -> std::shared_ptr<PipeKit::SocketClient> {
        return PipeKit::SocketClientFactory::zimSocketClient(serverUrl, eventHandler).make();
    };
}

std::shared_ptr<ZimClient> ZimClient::create(const std::string& serverUrl) {
    return create(serverUrl, defaultSocketFactory());
}

std::shared_ptr<ZimClient> ZimClient::create(const std::string& serverUrl, SocketFactory socketFactory) {
    if (!socketFactory) return nullptr;
    auto dispatcher = std::make_shared<ZimEventHandler>();
    auto socket = socketFactory(serverUrl, dispatcher);
    if (!socket) return nullptr;
    std::shared_ptr<ZimClient> client(new ZimClient(serverUrl, std::move(socketFactory), dispatcher, socket));
    client->followConnection(socket);
    return client;
}

ZimClient::ZimClient(std::string serverUrl, SocketFactory socketFactory,
                     std::shared_ptr<ZimEventHandler> zimEventHandler, std::shared_ptr<PipeKit::SocketClient> socket)
    : serverUrl_(std::move(serverUrl)),
      socketFactory_(std::move(socketFactory)),
      zimEventHandler_(std::move(zimEventHandler)),
      socketClient_(std::move(socket)),
      state_(SocketConnectionEvent::disconnected()),
      registerEventHandler_(std::make_shared<RegisterEventHandler>(zimEventHandler_)),
      eventHandlers_{std::make_shared<ZimInviteEventHandler>(zimEventHandler_),
                     std::make_shared<ZimRoomEventHandler>(zimEventHandler_)},
      serviceProvider_(socketClient_) {
    subscriptionBag_.insert(connectionSubscription_);
}

ZimClient::~ZimClient() {
    connectionSubscription_.dispose();
    // A released socket neither closes its connection nor ends its pending requests by itself:
    // stopping it here closes the connection cleanly and lets every waiting request complete.
    if (auto socket = socketClient_.value()) socket->stop();
    // Whoever still listens learns that no event will come any more.
    zimEventHandler_->stopListeningForEvents();
}

void ZimClient::followConnection(const std::shared_ptr<PipeKit::SocketClient>& socket) {
    std::weak_ptr<ZimClient> weakSelf = weak_from_this();
    std::weak_ptr<PipeKit::SocketClient> weakSocket = socket;
    auto disconnected = [weakSelf, weakSocket] {
        auto self = weakSelf.lock();
        if (!self) return;
        // Only the socket in the holder speaks for the client's state.
        if (self->socketClient_.value() != weakSocket.lock()) return;
        if (!(self->state_.value() == SocketConnectionEvent::disconnected()))
            self->state_.accept(SocketConnectionEvent::disconnected());
    };
    connectionSubscription_.set(socket->socketConnectionEventChannel().subscribe(
        [weakSelf](const SocketConnectionEvent& event) {
            if (auto self = weakSelf.lock()) self->state_.accept(event);
        },
        [disconnected](platform::rx::Error) { disconnected(); }, disconnected));
}

std::optional<std::string> ZimClient::username() const {
    std::lock_guard lock(mutex_);
    return username_;
}

void ZimClient::setUsername(std::optional<std::string> username) {
    std::lock_guard lock(mutex_);
    username_ = std::move(username);
}

std::shared_ptr<RoomService> ZimClient::roomService() {
    std::lock_guard lock(mutex_);
    if (!roomService_) roomService_ = serviceProvider_.service<RoomService>(ServiceProvider::Name::room);
    return roomService_;
}

void ZimClient::setRoomService(std::shared_ptr<RoomService> service) {
    std::lock_guard lock(mutex_);
    roomService_ = std::move(service);
}

std::shared_ptr<InvitationService> ZimClient::invitationService() {
    std::lock_guard lock(mutex_);
    if (!invitationService_)
        invitationService_ = serviceProvider_.service<InvitationService>(ServiceProvider::Name::invitation);
    return invitationService_;
}

void ZimClient::setInvitationService(std::shared_ptr<InvitationService> service) {
    std::lock_guard lock(mutex_);
    invitationService_ = std::move(service);
}

std::shared_ptr<InvitationRequestService> ZimClient::invitationRequestService() {
    std::lock_guard lock(mutex_);
    if (!invitationRequestService_)
        invitationRequestService_ =
            serviceProvider_.service<InvitationRequestService>(ServiceProvider::Name::invitationRequest);
    return invitationRequestService_;
}

void ZimClient::setInvitationRequestService(std::shared_ptr<InvitationRequestService> service) {
    std::lock_guard lock(mutex_);
    invitationRequestService_ = std::move(service);
}

Observable<Session> ZimClient::login(const std::string& username, const std::string& token) {
    bool armPingAnswer = false;
    {
        std::lock_guard lock(mutex_);
        username_ = username;
        loginInfo_ = LoginInfo{username, token};
        armPingAnswer = !pingAnswerArmed_;
        pingAnswerArmed_ = true;
    }
    auto registerService = serviceProvider_.service<RegisterService>(ServiceProvider::Name::register_);
    // One answer per ping however often the user logs in: the answering service reads the holder,
    // so the subscription made at the first login serves every later session.
    if (armPingAnswer) {
        registerEventHandler_->pingEvent()
            .subscribe([registerService](const platform::Data&) { registerService->sendPing(); })
            .disposed(subscriptionBag_);
    }
    return registerService->login(username, token).debug(kLoginTrace, "login(username:token:)");
}

Observable<Session> ZimClient::resume() {
    std::optional<LoginInfo> info;
    {
        std::lock_guard lock(mutex_);
        info = loginInfo_;
    }
    // Without credentials there is nothing to resume: no socket is made for nothing.
    if (!info) return Observable<Session>::empty();
    auto socket = socketFactory_(serverUrl_, zimEventHandler_);
    if (!socket) return Observable<Session>::empty();

    auto previous = socketClient_.value();
    socketClient_.accept(socket);
    followConnection(socket);
    // The old socket would otherwise keep reconnecting and hand every server message to the
    // shared dispatcher a second time.
    if (previous && previous != socket) previous->stop();

    auto registerService = serviceProvider_.service<RegisterService>(ServiceProvider::Name::register_);
    return registerService->login(info->user, info->token).debug(kLoginTrace, "resume()");
}

Observable<platform::Unit> ZimClient::logout() {
    auto registerService = serviceProvider_.service<RegisterService>(ServiceProvider::Name::register_);
    std::weak_ptr<ZimClient> weakSelf = weak_from_this();
    return registerService->logout().map([weakSelf](const platform::Unit& unit) {
        if (auto self = weakSelf.lock()) {
            if (auto socket = self->socketClient_.value()) socket->stop();
        }
        return unit;
    });
}

}  // namespace ZimKit
