#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimboKit/Conference/ConferenceConfiguration.hpp"
#include "NimboKit/Conference/ConferenceError.hpp"
#include "NimboKit/Conference/FeedConstraint.hpp"
#include "NimboKit/Conference/NimboRoom.hpp"
#include "PipeKit/Clients/SocketClient.hpp"
#include "ZimKit/Invitation.hpp"
#include "ZimKit/InvitationResponse.hpp"
#include "ZimKit/Room.hpp"
#include "ZimKit/ZimClient.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Subjects.hpp"

namespace NimboKit {

// One conference room of the signalling server with its media-server side. It owns the media
// socket, the conference's handlers and services, and at most one logged-in NimboRoom, made by
// the first preview or join. Building one opens no connection and sends nothing. States go
// waiting -> preview -> joined -> disconnected; the state says disconnected only once the media
// room's local media (publishers, subscribers, capture) has been torn down.
//
// A preview or join while another one's media login is under way shares that login; a join
// while another join is under way shares that join (its constraints and configuration), so one
// conference never logs in twice on its socket; a leave while another one's "leaveRoom" is under
// way shares that one. Once disconnected (left, declined, destroyed, or its media side ended) a
// conference is neither previewed, joined nor updated again. Operations that lack what they need
// fail with ConferenceError notJoinedConference rather than never answering; a preview or join
// under way when a leave, decline, room destruction or media end comes answers so at once (its
// media login still runs to its end, and a late one is logged out again). A tear-down, once
// begun, runs to its end (one logout, the media socket stopped) even when the conference is let
// go of meanwhile; releasing a conference tears its media room down too.
//
// When the media side ends a conference the user is in (joined, or joining), the conference
// leaves the signalling room by itself, once, right after telling mediaEndedEvent(); a "not
// found" answer (the room is gone already) counts as left. When the signalling connection went
// down too (no answer in time, or "not logged in"), the leave is sent again once the signalling
// session that joined is back, up to three times, and never under another session. That leave
// runs to its end even when the conference is let go of, and every leave() from then on shares it
// (and its outcome) rather than sending another "leaveRoom". While it waits for the session, it
// ends when the session does (a logout, another user's login, the signalling client's release):
// then every leave() answers ApiClientError clientNotReady and nothing more is sent for it. When
// the server refuses the session's login again, leave() answers so at once too, but the leave
// still goes out if the same user's session comes back on that client. cancelInvitation() waits
// in the same way for a session whose connection is down, and is dropped when the session ends.
//
// Threads: every operation is safe from any thread; the state, room record and media room are
// guarded by a mutex never held while calling out. Streams deliver on their source's thread:
// media logins, preview and join's state change on the media socket's reply delivery; join and
// update's results on the room's "Publisher update queue"; room events and cancellations on the
// signalling client's event delivery; replies to leave, invite, expel and recording on the
// signalling socket's reply delivery; participant events and mediaEndedEvent() on the media
// socket's event delivery; streamEventChannel() on the main thread.
class Conference : public std::enable_shared_from_this<Conference> {
public:
    enum class State { waiting, preview, joined, disconnected };
    static const char* toString(State state);
    static std::optional<State> stateFromString(std::string_view rawValue);

    using ParticipantsConstraints = std::map<std::string, std::vector<FeedConstraint>>;

    static std::shared_ptr<Conference> create(ZimKit::Room room, std::shared_ptr<ZimKit::ZimClient> zimClient,
                                              std::shared_ptr<PipeKit::SocketClient> socketClient,
                                              NimboRoom::EventHandlers eventHandlers, NimboRoom::Services services);
    // A conference for a received invitation: it counts as invited, and as the answer to an
    // invitation request when the invitation names one in `replyOf`.
    static std::shared_ptr<Conference> create(ZimKit::Invitation invitation, ZimKit::Room room,
                                              std::shared_ptr<ZimKit::ZimClient> zimClient,
                                              std::shared_ptr<PipeKit::SocketClient> socketClient,
                                              NimboRoom::EventHandlers eventHandlers, NimboRoom::Services services);
    virtual ~Conference();
    Conference(const Conference&) = delete;
    Conference& operator=(const Conference&) = delete;

    // The signalling room as last reported (construction, room updates, expel and recording replies).
    ZimKit::Room room() const;
    const std::optional<ZimKit::Invitation>& invitation() const { return invitation_; }
    const std::shared_ptr<PipeKit::SocketClient>& socketClient() const { return socketClient_; }
    const NimboRoom::EventHandlers& eventHandlers() const { return eventHandlers_; }
    const NimboRoom::Services& services() const { return services_; }
    // The room's ICE servers for peer connections, one per signalling record.
    std::vector<platform::webrtc::IceServer> iceServers() const;
    // The media room, once a preview or join logged it in.
    std::shared_ptr<NimboRoom> nimboRoom() const;

    virtual State state() const;
    virtual void setState(State state);
    virtual bool invited() const { return invitation_.has_value(); }
    // Only a received invitation the media client verified as the answer to one of this user's own
    // pending invitation requests, from that request's invitee; a "replyOf" alone proves nothing.
    virtual bool isAnswerToInvitationRequest() const { return answersOwnRequest_.load(); }
    // A join is under way: its media login or its publishing has not ended yet.
    virtual bool joining() const;
    // A leave's "leaveRoom" is under way; another leave now shares it.
    virtual bool leaving() const;
    virtual bool recording() const;
    virtual std::string owner() const;
    virtual bool isParticipant(const std::string& user) const;
    // Feed ids of the media room's participants; empty without a media room.
    virtual std::vector<std::string> remoteParticipants() const;
    // Each participant's kinds ("sipcall" is audio, any other medium video); nothing without a media room.
    virtual std::optional<ParticipantsConstraints> remoteParticipantsConstraints() const;

    // A received invitation's media room, logged in without publishing: one element, then
    // completion; the state goes to preview only from waiting. Fails with notJoinedConference for
    // a conference without an invitation or once disconnected.
    virtual platform::rx::Observable<platform::Unit> previewMedia();
    // Accepts a received invitation at once (unless the login cannot be made: no user name or
    // room token); when subscribed, logs in to the media room (once for the conference's life)
    // and publishes the given kinds (by default the invitation's, else video and audio). One
    // element once the publishers are set up and started (not yet established with the server).
    // Once disconnected it fails with notJoinedConference and sends nothing, not even the acceptance.
    virtual platform::rx::Observable<platform::Unit> join(const std::optional<std::vector<FeedConstraint>>& constraints,
                                                          std::shared_ptr<ConferenceConfiguration> configuration);
    // Republishes with exactly these kinds; fails with notJoinedConference without a media room or
    // once a tear-down has begun (nothing is then created or opened).
    virtual platform::rx::Observable<platform::Unit> update(const std::vector<FeedConstraint>& constraints,
                                                            std::shared_ptr<ConferenceConfiguration> configuration);
    // Tears the media room down (preview or joined), declines a received invitation with `code`
    // and sets disconnected; acts at once.
    virtual void declineInvitation(int code);
    // Tears the media room down, ends a join under way, and sets disconnected at once; the room is
    // left on the signalling server ("leaveRoom") when the stream is subscribed, under the
    // signalling session of the call. A leave the user could not be reached for (no answer, the
    // connection down, a resume that stopped the socket it waited on) goes out again once that
    // session can be reached (after a time-out, once the connection has answered a check), a few
    // times at most; the stream fails with clientNotReady as soon as the session is over or its
    // login again refused.
    virtual platform::rx::Observable<platform::Unit> leave();

    // Invites `participant` under the caller's invitation id `with`; fails with clientNotReady
    // before a signalling login.
    virtual platform::rx::Observable<ZimKit::InvitationResponse> invite(const std::string& with, const std::string& participant,
                                                                        const std::vector<FeedConstraint>& for_,
                                                                        const std::optional<std::string>& replyOf);
    // Cancels an invitation sent from this conference (code 487); nothing before a signalling login.
    // Written while the session can be reached (else once it is back, never under another one);
    // then the connection is checked, and when the check finds it dead the cancellation is
    // written again once the session is back, a few times at most.
    virtual void cancelInvitation(const std::string& with);
    // The room record of the reply replaces room().
    virtual platform::rx::Observable<platform::Unit> expel(const std::string& participant);
    virtual platform::rx::Observable<platform::Unit> startRecording();
    virtual platform::rx::Observable<platform::Unit> stopRecording();

    // Feed ids whose first medium arrives / whose last medium goes; nothing without a media room.
    virtual std::optional<platform::rx::Observable<std::string>> participantAddedEvent() const;
    virtual std::optional<platform::rx::Observable<std::string>> participantRemovedEvent() const;
    // The media-stream events of the conference, on the main thread.
    virtual platform::rx::Observable<MediaStreamEvent> streamEventChannel() const;
    // The streams announced on that channel and not withdrawn as they are now (the media room's
    // local and remote media); none without a media room. For a follower that came late.
    virtual std::vector<ConferenceMediaStream> currentStreams() const;
    // The media side ended the conference by itself: the media server destroyed the room or the
    // media connection was lost. The conference is disconnected by then; told only when that
    // is what disconnected it, before the conference's own leave of the signalling room starts
    // (so an invitation cancelled on this news goes out before the "leaveRoom"). Hot.
    virtual platform::rx::Observable<platform::Unit> mediaEndedEvent() const { return mediaEnded_.asObservable(); }
    // Room records of this conference's room from the signalling events.
    virtual platform::rx::Observable<ZimKit::Room> roomUpdatedEvent() const;
    virtual platform::rx::Observable<ZimKit::Room> roomDestroyedEvent() const;
    // Ids of cancellations of the received invitation; nothing ever for a conference without one.
    virtual platform::rx::Observable<std::string> cancelInvitationEvent() const;

protected:
    Conference(std::optional<ZimKit::Invitation> invitation, ZimKit::Room room, std::shared_ptr<ZimKit::ZimClient> zimClient,
               std::shared_ptr<PipeKit::SocketClient> socketClient, NimboRoom::EventHandlers eventHandlers,
               NimboRoom::Services services);
    // What NimboClient verified (see isAnswerToInvitationRequest()).
    void setAnswersOwnRequest() { answersOwnRequest_.store(true); }

private:
    friend class NimboClient;

    static std::shared_ptr<Conference> started(std::shared_ptr<Conference> conference);
    // `generation`: the one the caller saw; a leave, decline or destruction since fails the login.
    platform::rx::Observable<std::shared_ptr<NimboRoom>> connectToNimboRoom(std::uint64_t generation);
    void followMediaSide(const std::shared_ptr<NimboRoom>& room);
    void mediaLost(const std::shared_ptr<NimboRoom>& room);
    // Leaves the signalling room once after the media end; later leaves share it.
    void leaveAfterMediaEnd();
    // The leaveRoom request of this conference's room; with a `session`, sent only while it is the
    // signalling client's session (it fails with clientNotReady otherwise).
    platform::rx::Observable<platform::Unit> leaveRequest(std::optional<std::uint64_t> session = std::nullopt) const;
    // The leave of the room under `session`, tried again while the user cannot be reached and
    // ended with the session (see leave()).
    platform::rx::Observable<platform::Unit> owedLeave(std::uint64_t session) const;
    // `leave` as a hang-up sees it: its outcome, or clientNotReady once `session` is lost.
    platform::rx::Observable<platform::Unit> answeredUnlessLost(platform::rx::Observable<platform::Unit> leave,
                                                                std::uint64_t session) const;
    // Fires when a leave, decline, room destruction or media end has happened since `generation`
    // (at once when one already has): what a preview or join begun at `generation` answers to.
    platform::rx::Observable<platform::Unit> endedSince(std::uint64_t generation) const;
    std::vector<FeedConstraint> calculateConstraints(const std::optional<std::vector<FeedConstraint>>& constraints) const;
    void actionsForRoomUpdated();
    void actionsForRoomDestroyed();
    // Ends what the media room has up; the state changes only after this.
    void tearDownMedia(bool warnOnFailure);
    void keep(platform::rx::Disposable disposable);
    std::optional<std::string> username() const;
    platform::rx::Observable<platform::Unit> replaceRoom(platform::rx::Observable<ZimKit::Room> reply);

    const std::optional<ZimKit::Invitation> invitation_;
    const std::shared_ptr<ZimKit::ZimClient> zimClient_;
    const std::shared_ptr<PipeKit::SocketClient> socketClient_;
    const NimboRoom::EventHandlers eventHandlers_;
    const NimboRoom::Services services_;
    // The signalling user name at construction, for trace labels.
    const std::string labelUser_;

    // Shares `run` with the callers that come while it is under way, through the slot `pending`
    // (with its run id and run count), freed when the run ends. A caller that finds the slot
    // taken gets the run already there; `installed`, when given, tells which of the two it got.
    using SharedSlot = std::optional<platform::rx::Observable<platform::Unit>> Conference::*;
    platform::rx::Observable<platform::Unit> shareWhileRunning(platform::rx::Observable<platform::Unit> run,
                                                               SharedSlot pending,
                                                               std::uint64_t Conference::*pendingId,
                                                               std::uint64_t Conference::*count,
                                                               bool* installed = nullptr);

    mutable std::mutex mutex_;
    State state_ = State::waiting;
    ZimKit::Room zimRoom_;
    std::shared_ptr<NimboRoom> nimboRoom_;
    // The media room whose login is under way, and that login shared by its waiters.
    std::shared_ptr<NimboRoom> pendingRoom_;
    std::optional<platform::rx::Observable<std::shared_ptr<NimboRoom>>> pendingLogin_;
    // The join under way, shared by later joins until it ends.
    std::optional<platform::rx::Observable<platform::Unit>> pendingJoin_;
    std::uint64_t pendingJoinId_ = 0;
    std::uint64_t joinCount_ = 0;
    // Bumped by each leave, decline and room destruction: a login or join begun before one of
    // them must not bring the conference back up.
    std::uint64_t generation_ = 0;
    // The leave under way, shared by the leaves that come while it runs.
    std::optional<platform::rx::Observable<platform::Unit>> pendingLeave_;
    // The conference's own leave after the media end; every later leave gets its outcome.
    std::optional<platform::rx::Observable<platform::Unit>> leaveAfterEnd_;
    std::uint64_t pendingLeaveId_ = 0;
    std::uint64_t leaveCount_ = 0;
    std::atomic<bool> answersOwnRequest_{false};
    const platform::rx::PublishSubject<platform::Unit> mediaEnded_;
    // Told after each bump of generation_, outside the lock.
    const platform::rx::PublishSubject<platform::Unit> ended_;
    platform::rx::DisposeBag subscriptionBag_;
};

}  // namespace NimboKit
