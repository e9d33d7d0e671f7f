#include "NimboKit/Conference/Conference.hpp"

#include <functional>
#include <utility>

#include "NimboKit/Client/NBLog.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "platform/rx/SharedRun.hpp"
#include "platform/core/Error.hpp"

namespace NimboKit {

using platform::Unit;
using platform::rx::Disposable;
using platform::rx::Observable;
using platform::rx::Observer;
using platform::rx::SharedRun;

namespace {

std::exception_ptr notJoined() { return std::make_exception_ptr(ConferenceError::notJoinedConference()); }

// `run` as its subscriber sees it, except that `ended` firing before `run` has delivered
// anything answers `answer` (notJoinedConference unless given) at once. The run itself goes on
// to its end unobserved: a media login still pending then must still be logged out again when
// it answers.
Observable<Unit> answeredWhenEnded(Observable<Unit> run, Observable<Unit> ended, std::exception_ptr answer = nullptr) {
    return Observable<Unit>::create([run, ended, answer](const Observer<Unit>& observer) -> Disposable {
        struct Link {
            std::mutex mutex;
            bool delivered = false;  // run has delivered (or claimed the right to)
            bool done = false;       // the subscriber has had its terminal event
            bool endedFirst = false;
            Disposable run;
            Disposable ended;
        };
        auto link = std::make_shared<Link>();
        const auto claim = [link](bool terminal) {
            std::lock_guard lock(link->mutex);
            if (link->done || link->endedFirst) return false;
            link->delivered = true;
            if (terminal) link->done = true;
            return true;
        };
        // Once the run has ended, nothing waits for `ended` any more.
        const auto release = [link] {
            Disposable ended;
            {
                std::lock_guard lock(link->mutex);
                ended = std::exchange(link->ended, Disposable());
            }
            ended.dispose();
        };
        auto runSubscription = run.subscribe(
            [observer, claim](const Unit& value) {
                if (claim(false)) observer.onNext(value);
            },
            [observer, claim, release](platform::rx::Error error) {
                if (!claim(true)) return;
                observer.onError(std::move(error));
                release();
            },
            [observer, claim, release] {
                if (!claim(true)) return;
                observer.onCompleted();
                release();
            });
        auto endedSubscription = ended.subscribe([observer, link, answer](const Unit&) {
            {
                std::lock_guard lock(link->mutex);
                if (link->delivered || link->done) return;
                link->done = true;
                link->endedFirst = true;
            }
            observer.onError(answer ? answer : notJoined());
        });
        bool runEnded = false;
        {
            std::lock_guard lock(link->mutex);
            link->run = runSubscription;
            link->ended = endedSubscription;
            runEnded = link->done && !link->endedFirst;
        }
        if (runEnded) release();
        return Disposable::create([link] {
            Disposable run, ended;
            {
                std::lock_guard lock(link->mutex);
                ended = link->ended;
                if (!link->endedFirst) run = link->run;
            }
            ended.dispose();
            run.dispose();
        });
    });
}

bool isNotFound(const platform::rx::Error& error) {
    const auto* transport = platform::errorAs<PipeKit::ApiClientError>(error);
    return transport && transport->kind() == PipeKit::ApiClientError::Case::badStatus && transport->status() == 404;
}

bool isTimeout(const platform::rx::Error& error) {
    const auto* transport = platform::errorAs<PipeKit::ApiClientError>(error);
    return transport && transport->kind() == PipeKit::ApiClientError::Case::timeout;
}

// The user could not be reached: the signalling connection went down with the media one (no
// answer, or the server saw a connection not logged in yet, or a resume stopped the socket the
// request waited on).
bool unreachable(const platform::rx::Error& error) {
    const auto* transport = platform::errorAs<PipeKit::ApiClientError>(error);
    if (!transport) return false;
    switch (transport->kind()) {
        case PipeKit::ApiClientError::Case::timeout:
        case PipeKit::ApiClientError::Case::clientNotReady: return true;
        case PipeKit::ApiClientError::Case::badStatus: return transport->status() == 401;
        default: return false;
    }
}

constexpr int kOwedTries = 3;

// A leave of the signalling room: one that failed because the user could not be reached is tried
// again once the signalling session of the leave is back, a few times at most; it ends once that
// session is over (a logout, another user's login, the client's release). A refusal of the
// session's login does not end it: a later login of the same user still takes the user out of
// the room. A "not found" means the room is gone already: left.
// A request ended without an answer (its socket stopped under it, as a resume does) was not
// answered: it goes out again on the socket that speaks for the session then. A time-out may be a
// path that died without a close: the next try waits until the connection has answered a check,
// or, when the check cuts it, for the session's restoration, rather than going out blind.
Observable<Unit> leaveUntilLeft(Observable<Unit> request, std::weak_ptr<ZimKit::ZimClient> weakClient,
                                std::uint64_t session, int triesLeft) {
    return request.ifEmpty(Observable<Unit>::error(PipeKit::ApiClientError::clientNotReady()))
        .catchError([request, weakClient, session, triesLeft](const platform::rx::Error& error) {
            if (isNotFound(error)) return Observable<Unit>::just(Unit{});
            const auto client = weakClient.lock();
            if (triesLeft <= 0 || !client || !unreachable(error)) return Observable<Unit>::error(error);
            auto ready = isTimeout(error) ? client->whenProvenReachable(session) : client->whenReachable(session);
            return ready.ifEmpty(Observable<Unit>::error(error)).flatMap([request, weakClient, session, triesLeft](Unit) {
                return leaveUntilLeft(request, weakClient, session, triesLeft - 1);
            });
        });
}

// A cancellation is an answer, which no reply confirms: written into a path that died without a
// close it would be lost without a trace. So once it is written the connection is checked, and
// when the check finds the session cut off, it goes out again once the session is back, a few
// times at most; never under another session.
void deliverCancellation(const std::weak_ptr<ZimKit::ZimClient>& weakClient, std::uint64_t session,
                         const std::string& with, const std::string& user, int triesLeft) {
    const auto client = weakClient.lock();
    if (!client) return;
    client->whenReachable(session)
        .flatMap([weakClient, session, with, user](Unit) {
            const auto client = weakClient.lock();
            if (!client) return Observable<bool>::empty();
            client->invitationService()->cancel(with, user, 487);
            return client->checkConnection(session);
        })
        .subscribe([weakClient, session, with, user, triesLeft](bool delivered) {
            if (delivered) return;
            if (triesLeft <= 1) {
                NBLog::sharedInstance().error([&] {
                    return "Cancellation of invitation " + with + " not known to have reached the server; giving up";
                });
                return;
            }
            deliverCancellation(weakClient, session, with, user, triesLeft - 1);
        });
}

// Runs a media room's tear-down to its end. It holds the room, not the conference: a user who
// hangs up and lets go of the conference at once still gets the logout and a stopped socket.
void runTearDown(const std::shared_ptr<NimboRoom>& room, bool warnOnFailure) {
    room->disconnect().subscribe([room](const Unit&) {},
                                 [room, warnOnFailure](platform::rx::Error error) {
                                     if (!warnOnFailure) return;
                                     NBLog::sharedInstance().warning(
                                         [&] { return "Error leaving room in preview mode: " + platform::describe(error); });
                                 },
                                 [room] {});
}

}  // namespace

const char* Conference::toString(State state) {
    switch (state) {
        case State::waiting: return "waiting";
        case State::preview: return "preview";
        case State::joined: return "joined";
        case State::disconnected: return "disconnected";
    }
    return "waiting";
}

std::optional<Conference::State> Conference::stateFromString(std::string_view rawValue) {
    for (const auto state : {State::waiting, State::preview, State::joined, State::disconnected})
        if (rawValue == toString(state)) return state;
    return std::nullopt;
}

std::shared_ptr<Conference> Conference::create(ZimKit::Room room, std::shared_ptr<ZimKit::ZimClient> zimClient,
                                               std::shared_ptr<PipeKit::SocketClient> socketClient,
                                               NimboRoom::EventHandlers eventHandlers, NimboRoom::Services services) {
    return started(std::shared_ptr<Conference>(new Conference(std::nullopt, std::move(room), std::move(zimClient),
                                                              std::move(socketClient), std::move(eventHandlers),
                                                              std::move(services))));
}

std::shared_ptr<Conference> Conference::create(ZimKit::Invitation invitation, ZimKit::Room room,
                                               std::shared_ptr<ZimKit::ZimClient> zimClient,
                                               std::shared_ptr<PipeKit::SocketClient> socketClient,
                                               NimboRoom::EventHandlers eventHandlers, NimboRoom::Services services) {
    return started(std::shared_ptr<Conference>(new Conference(std::move(invitation), std::move(room), std::move(zimClient),
                                                              std::move(socketClient), std::move(eventHandlers),
                                                              std::move(services))));
}

std::shared_ptr<Conference> Conference::started(std::shared_ptr<Conference> conference) {
    conference->actionsForRoomUpdated();
    conference->actionsForRoomDestroyed();
    return conference;
}

Conference::Conference(std::optional<ZimKit::Invitation> invitation, ZimKit::Room room,
                       std::shared_ptr<ZimKit::ZimClient> zimClient, std::shared_ptr<PipeKit::SocketClient> socketClient,
                       NimboRoom::EventHandlers eventHandlers, NimboRoom::Services services)
    : invitation_(std::move(invitation)),
      zimClient_(std::move(zimClient)),
      socketClient_(std::move(socketClient)),
      eventHandlers_(std::move(eventHandlers)),
      services_(std::move(services)),
      labelUser_(zimClient_ ? zimClient_->username().value_or("") : std::string()),
      zimRoom_(std::move(room)) {}

Conference::~Conference() {
    // Whatever is still up goes down; a tear-down begun before goes on by itself.
    if (auto room = nimboRoom_) runTearDown(room, false);
}

// --- Fields

ZimKit::Room Conference::room() const {
    std::lock_guard lock(mutex_);
    return zimRoom_;
}

std::vector<platform::webrtc::IceServer> Conference::iceServers() const {
    std::vector<platform::webrtc::IceServer> servers;
    for (const auto& record : room().iceServers)
        servers.emplace_back(std::vector<std::string>{record.url}, record.username, record.credential);
    return servers;
}

std::shared_ptr<NimboRoom> Conference::nimboRoom() const {
    std::lock_guard lock(mutex_);
    return nimboRoom_;
}

Conference::State Conference::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void Conference::setState(State state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

bool Conference::joining() const {
    std::lock_guard lock(mutex_);
    return pendingJoin_.has_value();
}

bool Conference::leaving() const {
    std::lock_guard lock(mutex_);
    return pendingLeave_.has_value();
}

bool Conference::recording() const { return room().record; }

std::string Conference::owner() const { return room().owner; }

bool Conference::isParticipant(const std::string& user) const {
    const auto participants = room().participants;
    return std::find(participants.begin(), participants.end(), user) != participants.end();
}

std::vector<std::string> Conference::remoteParticipants() const {
    std::vector<std::string> feeds;
    if (auto room = nimboRoom())
        for (const auto& [feed, media] : room->remoteParticipants().value()) feeds.push_back(feed);
    return feeds;
}

std::optional<Conference::ParticipantsConstraints> Conference::remoteParticipantsConstraints() const {
    auto room = nimboRoom();
    if (!room) return std::nullopt;
    ParticipantsConstraints result;
    for (const auto& [feed, media] : room->remoteParticipants().value()) {
        auto& kinds = result[feed];
        for (const auto& medium : media) kinds.push_back(medium == Medium::sipCall ? FeedConstraint::audio : FeedConstraint::video);
    }
    return result;
}

std::optional<std::string> Conference::username() const {
    return zimClient_ ? zimClient_->username() : std::nullopt;
}

void Conference::keep(Disposable disposable) { subscriptionBag_.insert(std::move(disposable)); }

// --- Media room

Observable<std::shared_ptr<NimboRoom>> Conference::connectToNimboRoom(std::uint64_t generation) {
    const auto user = username();
    std::optional<std::string> token;
    std::string roomID;
    {
        std::lock_guard lock(mutex_);
        if (generation_ != generation) return Observable<std::shared_ptr<NimboRoom>>::error(notJoined());
        if (nimboRoom_) return Observable<std::shared_ptr<NimboRoom>>::just(nimboRoom_);
        if (pendingLogin_) return *pendingLogin_;
        token = zimRoom_.token;
        roomID = zimRoom_.roomID;
    }
    if (!user || !token) return Observable<std::shared_ptr<NimboRoom>>::error(PipeKit::ApiClientError::clientNotReady());

    auto room = NimboRoom::create(socketClient_, iceServers(), eventHandlers_, services_);
    followMediaSide(room);
    std::weak_ptr<Conference> weakSelf = weak_from_this();
    // The pending login is held by the socket the room holds: refer to the room weakly.
    std::weak_ptr<NimboRoom> weakRoom = room;
    auto login = room->connect(*user, roomID, *token)
                     .flatMap([weakSelf, weakRoom, generation](bool) {
                         auto self = weakSelf.lock();
                         auto room = weakRoom.lock();
                         if (!self || !room) return Observable<std::shared_ptr<NimboRoom>>::error(notJoined());
                         bool abandoned = false;
                         {
                             std::lock_guard lock(self->mutex_);
                             if (self->pendingRoom_ == room) {
                                 self->pendingRoom_.reset();
                                 self->pendingLogin_.reset();
                             }
                             abandoned = self->generation_ != generation;
                             if (!self->nimboRoom_) self->nimboRoom_ = room;
                         }
                         // Left, declined or destroyed while logging in: the room goes straight down.
                         if (abandoned) {
                             runTearDown(room, false);
                             return Observable<std::shared_ptr<NimboRoom>>::error(notJoined());
                         }
                         return Observable<std::shared_ptr<NimboRoom>>::just(room);
                     })
                     .doOnError([weakSelf, weakRoom](const platform::rx::Error&) {
                         auto self = weakSelf.lock();
                         auto room = weakRoom.lock();
                         if (!self || !room) return;
                         std::lock_guard lock(self->mutex_);
                         if (self->pendingRoom_ == room) {
                             self->pendingRoom_.reset();
                             self->pendingLogin_.reset();
                         }
                     });
    auto shared = std::make_shared<SharedRun<std::shared_ptr<NimboRoom>>>(std::move(login))->stream();
    {
        std::lock_guard lock(mutex_);
        // Another caller got here first: its login serves this one too.
        if (nimboRoom_) return Observable<std::shared_ptr<NimboRoom>>::just(nimboRoom_);
        if (pendingLogin_) return *pendingLogin_;
        pendingRoom_ = room;
        pendingLogin_ = shared;
    }
    return shared;
}

void Conference::followMediaSide(const std::shared_ptr<NimboRoom>& room) {
    std::weak_ptr<Conference> weakSelf = weak_from_this();
    std::weak_ptr<NimboRoom> weakRoom = room;
    auto lost = room->connectionLost().map([](const PipeKit::SocketConnectionEvent&) { return Unit{}; });
    keep(Observable<Unit>::merge({lost, room->destroyed()}).subscribe([weakSelf, weakRoom](const Unit&) {
        auto self = weakSelf.lock();
        auto room = weakRoom.lock();
        if (self && room) self->mediaLost(room);
    }));
}

void Conference::mediaLost(const std::shared_ptr<NimboRoom>& room) {
    bool report = false;
    bool inRoom = false;
    {
        std::lock_guard lock(mutex_);
        if (nimboRoom_ != room && pendingRoom_ != room) return;
        // Nothing can be sent on the media side any more: the conference is over for this user.
        report = state_ != State::disconnected;
        // A previewing user never accepted, so has no signalling room to leave.
        inRoom = state_ == State::joined || pendingJoin_.has_value();
        ++generation_;
        pendingJoin_.reset();
        state_ = State::disconnected;
    }
    ended_.onNext(Unit{});
    // Takes down what is left of the local media; the room sends nothing any more.
    runTearDown(room, false);
    if (report) mediaEnded_.onNext(Unit{});
    // Otherwise the user would stay a participant of the signalling room for ever: the
    // application's hang-up is refused once the conference is disconnected.
    if (inRoom) leaveAfterMediaEnd();
}

void Conference::leaveAfterMediaEnd() {
    {
        std::lock_guard lock(mutex_);
        if (leaveAfterEnd_) return;
    }
    // The session that joined: the leave goes out under it only, and ends with it.
    const auto session = zimClient_ ? zimClient_->session() : 0;
    const auto owed = std::make_shared<SharedRun<Unit>>(owedLeave(session))->stream();
    auto answer = answeredUnlessLost(owed, session);
    // A leave already on its way (a hang-up in the meantime) is the one the room gets.
    bool ours = false;
    auto leave = shareWhileRunning(std::move(answer), &Conference::pendingLeave_, &Conference::pendingLeaveId_,
                                   &Conference::leaveCount_, &ours);
    {
        std::lock_guard lock(mutex_);
        if (!leaveAfterEnd_) leaveAfterEnd_ = leave;
    }
    const auto logFailure = [](platform::rx::Error error) {
        NBLog::sharedInstance().error([&] { return "Error leaving the room after the media end: " + platform::describe(error); });
    };
    // Not kept in the bag: the leave goes on when the conference is let go of meanwhile, and when
    // its hang-up was answered because of a refusal (a later login of the same user sends it).
    if (ours) owed.subscribe([](const Unit&) {}, logFailure);
    // Subscribed so that the slot frees when the leave ends; our own leave's failure is logged once.
    leave.subscribe([](const Unit&) {}, [ours, logFailure](platform::rx::Error error) {
        if (!ours) logFailure(std::move(error));
    });
}

Observable<Unit> Conference::owedLeave(std::uint64_t session) const {
    return leaveUntilLeft(leaveRequest(session), zimClient_, session, kOwedTries);
}

Observable<Unit> Conference::answeredUnlessLost(Observable<Unit> leave, std::uint64_t session) const {
    // A hang-up hears the leave's outcome, or, while the leave waits for the session, that the
    // session is over or refused: it cannot wait on a session that may never come back.
    auto lost = zimClient_ ? zimClient_->whenLost(session) : Observable<Unit>::just(Unit{});
    return answeredWhenEnded(std::move(leave), std::move(lost),
                             std::make_exception_ptr(PipeKit::ApiClientError::clientNotReady()));
}

Observable<Unit> Conference::leaveRequest(std::optional<std::uint64_t> session) const {
    const auto roomID = room().roomID;
    // Held weakly: the request waiting for its answer is held by the signalling client's socket,
    // which the client owns.
    const std::weak_ptr<ZimKit::ZimClient> weakClient = zimClient_;
    return Observable<Unit>::deferred([weakClient, roomID, session] {
        const auto zimClient = weakClient.lock();
        if (!zimClient) return Observable<Unit>::error(PipeKit::ApiClientError::clientNotReady());
        // Sent under another session, the leave would take that session's user out of the room.
        if (session && zimClient->session() != *session)
            return Observable<Unit>::error(PipeKit::ApiClientError::clientNotReady());
        return zimClient->roomService()->leave(roomID);
    });
}

Observable<Unit> Conference::endedSince(std::uint64_t generation) const {
    std::weak_ptr<const Conference> weakSelf = weak_from_this();
    return Observable<Unit>::create([weakSelf, generation](const Observer<Unit>& observer) -> Disposable {
        auto self = weakSelf.lock();
        if (!self) return Disposable();
        // Subscribed before looking, so that a bump in between is not missed.
        auto subscription = self->ended_.asObservable().subscribe([observer](const Unit& value) { observer.onNext(value); });
        bool already = false;
        {
            std::lock_guard lock(self->mutex_);
            already = self->generation_ != generation;
        }
        if (already) observer.onNext(Unit{});
        return subscription;
    });
}

Observable<Unit> Conference::previewMedia() {
    if (!invitation_) return Observable<Unit>::error(notJoined());
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::disconnected) return Observable<Unit>::error(notJoined());
        generation = generation_;
    }
    std::weak_ptr<Conference> weakSelf = weak_from_this();
    auto preview = connectToNimboRoom(generation)
        .flatMap([weakSelf, generation](const std::shared_ptr<NimboRoom>&) {
            auto self = weakSelf.lock();
            if (!self) return Observable<Unit>::error(notJoined());
            {
                std::lock_guard lock(self->mutex_);
                if (self->generation_ != generation) return Observable<Unit>::error(notJoined());
                // A join sharing this login may have been delivered first: it is not undone.
                if (self->state_ == State::waiting) self->state_ = State::preview;
            }
            return Observable<Unit>::just(Unit{});
        })
        .debug("Preview media");
    return answeredWhenEnded(std::move(preview), endedSince(generation));
}

std::vector<FeedConstraint> Conference::calculateConstraints(const std::optional<std::vector<FeedConstraint>>& constraints) const {
    if (constraints) return *constraints;
    if (invitation_) {
        if (auto fromInvitation = fromMediaConstraints(invitation_->mediatypes)) return *fromInvitation;
    }
    return {FeedConstraint::video, FeedConstraint::audio};
}

Observable<Unit> Conference::join(const std::optional<std::vector<FeedConstraint>>& constraints,
                                  std::shared_ptr<ConferenceConfiguration> configuration) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // Left, declined or ended: joining again would accept an invitation already answered and
        // publish into a room the user is no longer in.
        if (state_ == State::disconnected) return Observable<Unit>::error(notJoined());
        if (pendingJoin_) return *pendingJoin_;
        generation = generation_;
    }
    auto login = connectToNimboRoom(generation);
    const bool canLogIn = username() && room().token;
    if (canLogIn && invitation_ && zimClient_)
        zimClient_->invitationService()->accept(invitation_->invitationID, invitation_->fromUser);

    const auto wanted = calculateConstraints(constraints);
    if (!configuration) configuration = ConferenceConfiguration::create();
    std::weak_ptr<Conference> weakSelf = weak_from_this();
    auto run = Observable<Unit>::deferred([weakSelf, login, wanted, configuration, generation] {
                   if (!weakSelf.lock()) return Observable<Unit>::error(notJoined());
                   return login.flatMap([weakSelf, wanted, configuration, generation](const std::shared_ptr<NimboRoom>& room) {
                       auto self = weakSelf.lock();
                       if (!self) return Observable<Unit>::error(notJoined());
                       {
                           std::lock_guard lock(self->mutex_);
                           if (self->generation_ != generation) return Observable<Unit>::error(notJoined());
                           self->state_ = State::joined;
                       }
                       return room->update(wanted, configuration);
                   });
               })
                   .debug("Create Nimbo room");
    // A join cut by a leave or the media end answers at once, not when its login gives up.
    return shareWhileRunning(answeredWhenEnded(std::move(run), endedSince(generation)), &Conference::pendingJoin_,
                             &Conference::pendingJoinId_, &Conference::joinCount_);
}

Observable<Unit> Conference::update(const std::vector<FeedConstraint>& constraints,
                                    std::shared_ptr<ConferenceConfiguration> configuration) {
    std::shared_ptr<NimboRoom> room;
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::disconnected) room = nimboRoom_;
    }
    if (!room) return Observable<Unit>::error(notJoined());
    if (!configuration) configuration = ConferenceConfiguration::create();
    return room->update(constraints, configuration).debug("Update room with constraints");
}

void Conference::tearDownMedia(bool warnOnFailure) {
    std::shared_ptr<NimboRoom> room;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        room = nimboRoom_;
        pendingJoin_.reset();
    }
    ended_.onNext(Unit{});
    // disconnect() takes the local media down at the call; the logout follows when subscribed.
    if (room) runTearDown(room, warnOnFailure);
}

void Conference::declineInvitation(int code) {
    tearDownMedia(state() == State::preview);
    if (invitation_ && zimClient_)
        zimClient_->invitationService()->decline(invitation_->invitationID, invitation_->fromUser, code);
    setState(State::disconnected);
}

Observable<Unit> Conference::leave() {
    tearDownMedia(false);
    setState(State::disconnected);
    {
        // A second "leaveRoom" would be answered "not found": a hang-up racing the kit's own
        // leave gets that leave's outcome instead, and so does one after the media end's leave.
        std::lock_guard lock(mutex_);
        if (leaveAfterEnd_) return *leaveAfterEnd_;
        if (pendingLeave_) return *pendingLeave_;
    }
    // The hang-up's leave holds the session of the moment, as the media end's does: it goes out
    // under that session only, again on the socket a resume puts in place of the one it waited on.
    const auto session = zimClient_ ? zimClient_->session() : 0;
    return shareWhileRunning(answeredUnlessLost(owedLeave(session), session), &Conference::pendingLeave_,
                             &Conference::pendingLeaveId_, &Conference::leaveCount_);
}

Observable<Unit> Conference::shareWhileRunning(Observable<Unit> run, SharedSlot pending,
                                               std::uint64_t Conference::*pendingId,
                                               std::uint64_t Conference::*count, bool* installed) {
    std::weak_ptr<Conference> weakSelf = weak_from_this();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = ++(this->*count);
    }
    // Only the run this slot holds frees it: a later run may already have taken its place.
    auto finished = [weakSelf, pending, pendingId, id] {
        auto self = weakSelf.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        if ((*self).*pendingId == id) ((*self).*pending).reset();
    };
    auto stream = std::make_shared<SharedRun<Unit>>(
                      run.doOnError([finished](const platform::rx::Error&) { finished(); }).doOnCompleted(finished))
                      ->stream();
    std::lock_guard lock(mutex_);
    if (installed) *installed = !(this->*pending);
    if (this->*pending) return *(this->*pending);
    this->*pending = stream;
    this->*pendingId = id;
    return stream;
}

// --- Invitations and the signalling room

Observable<ZimKit::InvitationResponse> Conference::invite(const std::string& with, const std::string& participant,
                                                          const std::vector<FeedConstraint>& for_,
                                                          const std::optional<std::string>& replyOf) {
    const auto user = username();
    if (!user) return Observable<ZimKit::InvitationResponse>::error(PipeKit::ApiClientError::clientNotReady());
    return zimClient_->invitationService()->invite(participant, room().roomID, *user, toMediaConstraints(for_), replyOf, with);
}

void Conference::cancelInvitation(const std::string& with) {
    const auto user = username();
    if (!user || !zimClient_) return;
    // A cancellation written while the session is cut off reaches nobody: it goes out once the
    // session that sent the invitation is back, and never under another one.
    deliverCancellation(zimClient_, zimClient_->session(), with, *user, kOwedTries);
}

Observable<Unit> Conference::replaceRoom(Observable<ZimKit::Room> reply) {
    std::weak_ptr<Conference> weakSelf = weak_from_this();
    return reply.map([weakSelf](const ZimKit::Room& room) {
        if (auto self = weakSelf.lock()) {
            std::lock_guard lock(self->mutex_);
            self->zimRoom_ = room;
        }
        return Unit{};
    });
}

Observable<Unit> Conference::expel(const std::string& participant) {
    if (!zimClient_) return Observable<Unit>::error(PipeKit::ApiClientError::clientNotReady());
    return replaceRoom(zimClient_->roomService()->remove({participant}, room().roomID));
}

Observable<Unit> Conference::startRecording() {
    if (!zimClient_) return Observable<Unit>::error(PipeKit::ApiClientError::clientNotReady());
    return replaceRoom(zimClient_->roomService()->startRecording(room().roomID));
}

Observable<Unit> Conference::stopRecording() {
    if (!zimClient_) return Observable<Unit>::error(PipeKit::ApiClientError::clientNotReady());
    return replaceRoom(zimClient_->roomService()->stopRecording(room().roomID));
}

// --- Event streams

std::optional<Observable<std::string>> Conference::participantAddedEvent() const {
    auto room = nimboRoom();
    if (!room) return std::nullopt;
    return room->participantEvent()
        .filter([](const NimboRoom::ParticipantEvent& event) { return event.action == NimboEvent::Action::new_; })
        .map([](const NimboRoom::ParticipantEvent& event) { return event.participant; });
}

std::optional<Observable<std::string>> Conference::participantRemovedEvent() const {
    auto room = nimboRoom();
    if (!room) return std::nullopt;
    return room->participantEvent()
        .filter([](const NimboRoom::ParticipantEvent& event) { return event.action == NimboEvent::Action::gone; })
        .map([](const NimboRoom::ParticipantEvent& event) { return event.participant; });
}

std::vector<ConferenceMediaStream> Conference::currentStreams() const {
    std::vector<ConferenceMediaStream> streams;
    const auto room = nimboRoom();
    if (!room) return streams;
    // A withdrawn stream is kept without its media.
    for (const auto& publisher : room->publishers()) {
        if (auto stream = publisher->localStream(); stream && stream->mediaStream) streams.push_back(*stream);
    }
    for (const auto& subscriber : room->subscribers()) {
        if (auto stream = subscriber->remoteStream(); stream && stream->mediaStream) streams.push_back(*stream);
    }
    return streams;
}

Observable<MediaStreamEvent> Conference::streamEventChannel() const {
    return eventHandlers_.mediaStream->streamEventChannel().debug("Stream event");
}

Observable<ZimKit::Room> Conference::roomUpdatedEvent() const {
    if (!zimClient_ || !zimClient_->eventHandlers().room) return Observable<ZimKit::Room>::empty();
    std::weak_ptr<const Conference> weakSelf = weak_from_this();
    return zimClient_->eventHandlers()
        .room->roomUpdatedEvent()
        .withUnretained(weakSelf)
        .filter([](const auto& pair) { return pair.first->room().roomID == pair.second.roomID; })
        .map([](const auto& pair) { return pair.second; });
}

Observable<ZimKit::Room> Conference::roomDestroyedEvent() const {
    if (!zimClient_ || !zimClient_->eventHandlers().room) return Observable<ZimKit::Room>::empty();
    std::weak_ptr<const Conference> weakSelf = weak_from_this();
    return zimClient_->eventHandlers()
        .room->roomDestroyedEvent()
        .withUnretained(weakSelf)
        .filter([](const auto& pair) { return pair.first->room().roomID == pair.second.roomID; })
        .map([](const auto& pair) { return pair.second; });
}

Observable<std::string> Conference::cancelInvitationEvent() const {
    if (!zimClient_ || !zimClient_->eventHandlers().invite) return Observable<std::string>::empty();
    const auto id = invitation_ ? std::optional<std::string>(invitation_->invitationID) : std::nullopt;
    return zimClient_->eventHandlers().invite->cancelInvitationEvent().filter(
        [id](const std::string& cancelled) { return id && cancelled == *id; });
}

void Conference::actionsForRoomUpdated() {
    std::weak_ptr<Conference> weakSelf = weak_from_this();
    keep(roomUpdatedEvent()
             .debug("Room updated event: " + labelUser_)
             .subscribe(
                 [weakSelf](const ZimKit::Room& room) {
                     if (auto self = weakSelf.lock()) {
                         std::lock_guard lock(self->mutex_);
                         self->zimRoom_ = room;
                     }
                 },
                 [](platform::rx::Error error) {
                     NBLog::sharedInstance().error([&] { return "Error on updated event: " + platform::describe(error); });
                 }));
}

void Conference::actionsForRoomDestroyed() {
    std::weak_ptr<Conference> weakSelf = weak_from_this();
    keep(roomDestroyedEvent().debug("Room destroy event: " + labelUser_).subscribe([weakSelf](const ZimKit::Room&) {
        auto self = weakSelf.lock();
        if (!self) return;
        self->tearDownMedia(false);
        self->setState(State::disconnected);
    }));
}

}  // namespace NimboKit
