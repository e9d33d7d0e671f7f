#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NimboKit/Conference/ConferenceConfiguration.hpp"
#include "NimboKit/Conference/FeedConstraint.hpp"
#include "NimboKit/Conference/NimboRoom.hpp"
#include "PipeKit/Clients/SocketClient.hpp"
#include "ZimKit/Invitation.hpp"
#include "ZimKit/Room.hpp"
#include "ZimKit/ZimClient.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Observable.hpp"

namespace NimboKit {

// One conference room of the signalling server with its media-server side: it owns the media
// socket, the conference's handlers and services, and at most one NimboRoom, made on the first
// join. Building one opens no connection and sends nothing.
//
// Operations are safe from any thread; state is guarded by a mutex never held while calling out.
// streamEventChannel() delivers on the main thread.
class Conference : public std::enable_shared_from_this<Conference> {
public:
    static std::shared_ptr<Conference> create(ZimKit::Room room, std::shared_ptr<ZimKit::ZimClient> zimClient,
                                              std::shared_ptr<PipeKit::SocketClient> socketClient,
                                              NimboRoom::EventHandlers eventHandlers, NimboRoom::Services services);
    // A conference for a received invitation: it counts as invited, and as the answer to an
    // invitation request when the invitation names one in `replyOf`.
    static std::shared_ptr<Conference> create(ZimKit::Invitation invitation, ZimKit::Room room,
                                              std::shared_ptr<ZimKit::ZimClient> zimClient,
                                              std::shared_ptr<PipeKit::SocketClient> socketClient,
                                              NimboRoom::EventHandlers eventHandlers, NimboRoom::Services services);

    const ZimKit::Room& room() const { return room_; }
    const std::optional<ZimKit::Invitation>& invitation() const { return invitation_; }
    const std::shared_ptr<PipeKit::SocketClient>& socketClient() const { return socketClient_; }
    const NimboRoom::EventHandlers& eventHandlers() const { return eventHandlers_; }
    const NimboRoom::Services& services() const { return services_; }
    // The room's ICE servers for peer connections, one per signalling record, with every URL it names.
    std::vector<platform::webrtc::IceServer> iceServers() const;
    // The media-stream events of the conference, on the main thread.
    platform::rx::Observable<MediaStreamEvent> streamEventChannel() const;
    // The media room, once a join made it.
    std::shared_ptr<NimboRoom> nimboRoom() const;

    // Accepts a received invitation at once; when subscribed, logs in to the media room (made
    // once, reused afterwards) and publishes the given kinds. One element once the publishers
    // are set up.
    platform::rx::Observable<platform::Unit> join(const std::optional<std::vector<FeedConstraint>>& constraints,
                                                  std::shared_ptr<ConferenceConfiguration> configuration);

private:
    Conference(std::optional<ZimKit::Invitation> invitation, ZimKit::Room room, std::shared_ptr<ZimKit::ZimClient> zimClient,
               std::shared_ptr<PipeKit::SocketClient> socketClient, NimboRoom::EventHandlers eventHandlers,
               NimboRoom::Services services);

    platform::rx::Observable<std::shared_ptr<NimboRoom>> connectToNimboRoom();

    const std::optional<ZimKit::Invitation> invitation_;
    const ZimKit::Room room_;
    const std::shared_ptr<ZimKit::ZimClient> zimClient_;
    const std::shared_ptr<PipeKit::SocketClient> socketClient_;
    const NimboRoom::EventHandlers eventHandlers_;
    const NimboRoom::Services services_;

    mutable std::mutex mutex_;
    std::shared_ptr<NimboRoom> nimboRoom_;
    bool roomLoggedIn_ = false;
};

}  // namespace NimboKit
