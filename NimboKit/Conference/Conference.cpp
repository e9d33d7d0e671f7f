#include "NimboKit/Conference/Conference.hpp"

namespace NimboKit {

using platform::Unit;
using platform::rx::Observable;

std::shared_ptr<Conference> Conference::create(ZimKit::Room room, std::shared_ptr<ZimKit::ZimClient> zimClient,
                                               std::shared_ptr<PipeKit::SocketClient> socketClient,
                                               NimboRoom::EventHandlers eventHandlers, NimboRoom::Services services) {
    return std::shared_ptr<Conference>(new Conference(std::nullopt, std::move(room), std::move(zimClient),
                                                      std::move(socketClient), std::move(eventHandlers), std::move(services)));
}

std::shared_ptr<Conference> Conference::create(ZimKit::Invitation invitation, ZimKit::Room room,
                                               std::shared_ptr<ZimKit::ZimClient> zimClient,
                                               std::shared_ptr<PipeKit::SocketClient> socketClient,
                                               NimboRoom::EventHandlers eventHandlers, NimboRoom::Services services) {
    return std::shared_ptr<Conference>(new Conference(std::move(invitation), std::move(room), std::move(zimClient),
                                                      std::move(socketClient), std::move(eventHandlers), std::move(services)));
}

Conference::Conference(std::optional<ZimKit::Invitation> invitation, ZimKit::Room room,
                       std::shared_ptr<ZimKit::ZimClient> zimClient, std::shared_ptr<PipeKit::SocketClient> socketClient,
                       NimboRoom::EventHandlers eventHandlers, NimboRoom::Services services)
    : invitation_(std::move(invitation)),
      room_(std::move(room)),
      zimClient_(std::move(zimClient)),
      socketClient_(std::move(socketClient)),
      eventHandlers_(std::move(eventHandlers)),
      services_(std::move(services)) {}

std::vector<platform::webrtc::IceServer> Conference::iceServers() const {
    std::vector<platform::webrtc::IceServer> servers;
    for (const auto& record : room_.iceServers) {
        servers.emplace_back(std::vector<std::string>{record.url}, record.username, record.credential);
    }
    return servers;
}

Observable<MediaStreamEvent> Conference::streamEventChannel() const { return eventHandlers_.mediaStream->streamEventChannel(); }

std::shared_ptr<NimboRoom> Conference::nimboRoom() const {
    std::lock_guard lock(mutex_);
    return nimboRoom_;
}

Observable<std::shared_ptr<NimboRoom>> Conference::connectToNimboRoom() {
    std::shared_ptr<NimboRoom> room;
    bool loggedIn = false;
    {
        std::lock_guard lock(mutex_);
        if (!nimboRoom_) nimboRoom_ = NimboRoom::create(socketClient_, iceServers(), eventHandlers_, services_);
        room = nimboRoom_;
        loggedIn = roomLoggedIn_;
    }
    if (loggedIn) return Observable<std::shared_ptr<NimboRoom>>::just(room);
    std::weak_ptr<Conference> weakSelf = weak_from_this();
    const auto user = zimClient_ ? zimClient_->username().value_or("") : std::string();
    // The pending login is held by the socket the room holds: refer to the room weakly.
    std::weak_ptr<NimboRoom> weakRoom = room;
    return room->connect(user, room_.roomID, room_.token.value_or(""))
        .compactMap([weakSelf, weakRoom](bool) -> std::optional<std::shared_ptr<NimboRoom>> {
            auto self = weakSelf.lock();
            auto room = weakRoom.lock();
            if (!self || !room) return std::nullopt;
            std::lock_guard lock(self->mutex_);
            self->roomLoggedIn_ = true;
            return room;
        });
}

Observable<Unit> Conference::join(const std::optional<std::vector<FeedConstraint>>& constraints,
                                  std::shared_ptr<ConferenceConfiguration> configuration) {
    if (invitation_ && zimClient_) zimClient_->invitationService()->accept(invitation_->invitationID, invitation_->fromUser);
    const auto wanted = constraints.value_or(std::vector<FeedConstraint>{FeedConstraint::video, FeedConstraint::audio});
    if (!configuration) configuration = ConferenceConfiguration::create();
    std::weak_ptr<Conference> weakSelf = weak_from_this();
    return Observable<Unit>::deferred([weakSelf, wanted, configuration] {
        auto self = weakSelf.lock();
        if (!self) return Observable<Unit>::empty();
        return self->connectToNimboRoom().flatMap(
            [wanted, configuration](const std::shared_ptr<NimboRoom>& room) { return room->update(wanted, configuration); });
    });
}

}  // namespace NimboKit
