#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "NimboKit/Client/LoginService.hpp"
#include "NimboKit/Client/NimboEventHandler.hpp"
#include "NimboKit/Conference/ConferenceConfiguration.hpp"
#include "NimboKit/Conference/MediaService.hpp"
#include "NimboKit/Conference/MediaStreamEventHandler.hpp"
#include "NimboKit/Conference/Publisher.hpp"
#include "NimboKit/Feed/FeedService.hpp"
#include "NimboKit/Feed/Subscriber.hpp"
#include "PipeKit/Clients/SocketClient.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Subjects.hpp"

namespace NimboKit {

// The session of one conference in its media-server room: logs in and out, keeps the remote
// participants (feed id to the media announced under it), has the feed service subscribe to the
// feeds the server announces, brings the publishers in line with the wanted media, and tears
// everything down. Once a tear-down has begun (or the server destroyed the room, or the
// connection was lost) feed events are ignored and no publisher or subscriber is created.
//
// Threads: participant changes and participantEvent are delivered on the media socket's
// delivery thread; update() delivers on the room's serial "Publisher update queue", disconnect()
// on "Nimbo Disconnect"; connectionLost() and destroyed() on the socket's delivery thread. Every operation is
// safe from any thread; the room's state is guarded by one mutex never held while calling out.
// Callbacks hold the room weakly.
class NimboRoom : public std::enable_shared_from_this<NimboRoom> {
public:
    using Participants = std::map<std::string, std::vector<std::string>>;
    struct ParticipantEvent {
        std::string participant;
        NimboEvent::Action action;
        friend bool operator==(const ParticipantEvent&, const ParticipantEvent&) = default;
    };
    struct EventHandlers {
        std::shared_ptr<NimboEventHandler> nimbo;
        std::shared_ptr<MediaStreamEventHandler> mediaStream;
    };
    struct Services {
        std::shared_ptr<MediaService> media;
        std::shared_ptr<LoginService> login;
        std::shared_ptr<FeedService> feed;
    };

    // Already listening to the server's events and the socket's connection events; sends nothing.
    static std::shared_ptr<NimboRoom> create(std::shared_ptr<PipeKit::SocketClient> socketClient,
                                             std::vector<platform::webrtc::IceServer> iceServers, EventHandlers eventHandlers,
                                             Services services);

    const platform::rx::BehaviorRelay<Participants>& remoteParticipants() const { return remoteParticipants_; }
    // A feed id with `new` when its first medium arrives, with `gone` when its last one goes. Never completes.
    platform::rx::Observable<ParticipantEvent> participantEvent() const { return participantEvent_.asObservable(); }
    // The media connection dropped or failed (camera capture has been stopped): the room cannot
    // reach the server any more. The event as the socket reported it.
    platform::rx::Observable<PipeKit::SocketConnectionEvent> connectionLost() const { return connectionLost_.asObservable(); }
    // The media server destroyed the room (the room has torn itself down locally).
    platform::rx::Observable<platform::Unit> destroyed() const { return destroyed_.asObservable(); }

    bool loggedIn() const;
    FeedService::Publishers publishers() const;
    FeedService::Subscribers subscribers() const;

    // The login: sends "login" when subscribed; true once the reply came, stored as logged in.
    platform::rx::Observable<bool> connect(const std::string& user, const std::string& to, const std::string& token);
    // Brings the publishers in line with `constraints`, one update after the other: an update
    // starts from the list the previous one left. One element per list received. An update under
    // way or queued when a tear-down begins ends with ConferenceError notJoinedConference and
    // creates nothing; so does one asked for afterwards.
    platform::rx::Observable<platform::Unit> update(const std::vector<FeedConstraint>& constraints,
                                                    std::shared_ptr<ConferenceConfiguration> configuration);
    // Unpublishes and unsubscribes everything (at call time), then, when subscribed and once
    // every "close" has settled, sends one "logout" (a failure counts as done), stops the socket
    // and ends the event streams. Immediate when the room is not logged in; a room whose server
    // destroyed it or whose connection was lost only tears down locally.
    platform::rx::Observable<platform::Unit> disconnect();

private:
    NimboRoom(std::shared_ptr<PipeKit::SocketClient> socketClient, std::vector<platform::webrtc::IceServer> iceServers,
              EventHandlers eventHandlers, Services services);

    void manageNimboEvent();
    void manageSocketConnectionEvent();
    void manageFeedEvent(NimboEvent::Action action, const std::string& feed, const std::string& medium);
    void updateParticipants(NimboEvent::Action action, const std::string& feed, const std::string& medium);
    void applySubscribers(const FeedService::Subscribers& before, const FeedService::Subscribers& after);
    void stopCapture();
    void clean();
    void enqueueUpdate(std::function<void()> start);
    void updateFinished();
    // Ends the update under way, if any, with notJoinedConference.
    void abortUpdate();
    bool over() const;  // under the mutex

    const std::shared_ptr<PipeKit::SocketClient> socketClient_;
    const std::vector<platform::webrtc::IceServer> iceServers_;
    const EventHandlers eventHandlers_;
    const Services services_;
    const platform::rx::SchedulerPtr publisherUpdateScheduler_;

    platform::rx::BehaviorRelay<Participants> remoteParticipants_{Participants{}};
    platform::rx::PublishSubject<ParticipantEvent> participantEvent_;
    platform::rx::PublishSubject<PipeKit::SocketConnectionEvent> connectionLost_;
    platform::rx::PublishSubject<platform::Unit> destroyed_;

    mutable std::mutex mutex_;
    bool loggedIn_ = false;
    bool tearingDown_ = false;
    // The socket was stopped, the server destroyed the room or the connection dropped: nothing
    // can be sent any more.
    bool unreachable_ = false;
    FeedService::Publishers publishers_;
    FeedService::Subscribers subscribers_;
    std::deque<std::function<void()>> pendingUpdates_;
    bool updating_ = false;
    std::function<void()> abortUpdate_;
    platform::rx::DisposeBag subscriptionBag_;
};

}  // namespace NimboKit
