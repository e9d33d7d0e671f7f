#include "ZimKit/ZimClient.hpp"

#include <algorithm>
#include <string>

#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Factory/SocketClientFactory.hpp"
#include "PipeKit/SocketLog.hpp"
#include "ZimKit/RegisterService.hpp"
#include "ZimKit/ZimInviteEventHandler.hpp"
#include "ZimKit/ZimRoomEventHandler.hpp"
#include "platform/core/Error.hpp"

namespace ZimKit {

using PipeKit::SocketConnectionEvent;
using platform::rx::Observable;

namespace {

// Sessions reach the trace through their description, which masks the token.
constexpr const char* kLoginTrace = "Zim Login";

// A refusal that the same request meets again however often it is sent: the credentials, or the
// request itself. A time-out, the server's own failure, or a request turned away for the moment
// (408, 429) may pass.
bool refusedForGood(const platform::rx::Error& error) {
    const auto* transport = platform::errorAs<PipeKit::ApiClientError>(error);
    if (!transport || transport->kind() != PipeKit::ApiClientError::Case::badStatus) return false;
    const auto status = transport->status();
    return status >= 400 && status <= 499 && status != 408 && status != 429;
}

// The wait before attempt `attempt` + 1 of a login again.
std::chrono::seconds loginRetryDelay(int attempt) {
    auto delay = ZimClient::loginRetryFirstDelay;
    for (int i = 0; i < attempt && delay < ZimClient::loginRetryLongestDelay; ++i) delay *= 2;
    return std::min(delay, ZimClient::loginRetryLongestDelay);
}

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

std::shared_ptr<ZimClient> ZimClient::create(const std::string& serverUrl, SocketFactory socketFactory,
                                             platform::rx::SchedulerPtr timeoutScheduler) {
    if (!socketFactory) return nullptr;
    auto dispatcher = std::make_shared<ZimEventHandler>();
    // The client exists before its socket, so the socket's connection events are heard from the
    // moment the factory returns it.
    std::shared_ptr<ZimClient> client(
        new ZimClient(serverUrl, std::move(socketFactory), dispatcher, std::move(timeoutScheduler)));
    auto socket = client->socketFactory_(serverUrl, dispatcher);
    if (!socket) return nullptr;
    client->install(socket);
    return client;
}

struct ZimClient::FollowedSocket {
    // Guarded by the client's mutex_.
    SocketConnectionEvent latest = SocketConnectionEvent::disconnected();
    // Whether it was ever connected: its next connection is one that came back after a drop.
    bool everConnected = false;
    // How often an open connection of it closed.
    std::uint64_t drops = 0;
    platform::rx::SerialDisposable subscription;
};

ZimClient::ZimClient(std::string serverUrl, SocketFactory socketFactory,
                     std::shared_ptr<ZimEventHandler> zimEventHandler, platform::rx::SchedulerPtr timeoutScheduler)
    : serverUrl_(std::move(serverUrl)),
      socketFactory_(std::move(socketFactory)),
      timeoutScheduler_(timeoutScheduler ? std::move(timeoutScheduler)
                                         : platform::rx::ConcurrentDispatchQueueScheduler::create(
                                               platform::dispatch::QoS::utility)),
      zimEventHandler_(std::move(zimEventHandler)),
      state_(SocketConnectionEvent::disconnected()),
      registerEventHandler_(std::make_shared<RegisterEventHandler>(zimEventHandler_)),
      eventHandlers_{std::make_shared<ZimInviteEventHandler>(zimEventHandler_),
                     std::make_shared<ZimRoomEventHandler>(zimEventHandler_)},
      serviceProvider_(socketClient_) {}

ZimClient::~ZimClient() {
    if (followed_) followed_->subscription.dispose();
    loginAgain_.dispose();
    // A released socket neither closes its connection nor ends its pending requests by itself:
    // stopping it here closes the connection cleanly and lets every waiting request complete.
    if (auto socket = socketClient_.value()) socket->stop();
    // Whoever still listens learns that no event will come any more.
    zimEventHandler_->stopListeningForEvents();
    // What waits for a session of this client (a leave owed to it, say) ends with the client.
    sessionsOver_.onCompleted();
    standingChanged_.onCompleted();
    sessionEvents_.onCompleted();
}

std::shared_ptr<ZimClient::FollowedSocket> ZimClient::follow(const std::shared_ptr<PipeKit::SocketClient>& socket) {
    auto followed = std::make_shared<FollowedSocket>();
    std::weak_ptr<ZimClient> weakSelf = weak_from_this();
    std::weak_ptr<FollowedSocket> weakFollowed = followed;
    auto report = [weakSelf, weakFollowed](const SocketConnectionEvent& event, bool ended) {
        auto self = weakSelf.lock();
        auto followed = weakFollowed.lock();
        if (self && followed) self->socketReported(followed, event, ended);
    };
    // The socket may have connected before this subscription: its latest change comes first.
    followed->subscription.set(socket->connectionStates().subscribe(
        [report](const SocketConnectionEvent& event) { report(event, false); },
        [report](platform::rx::Error) { report(SocketConnectionEvent::disconnected(), true); },
        [report] { report(SocketConnectionEvent::disconnected(), true); }));
    return followed;
}

void ZimClient::socketReported(const std::shared_ptr<FollowedSocket>& followed, const SocketConnectionEvent& event,
                               bool ended) {
    const auto connected = SocketConnectionEvent::connected();
    std::unique_lock lock(mutex_);
    const bool wasConnected = followed->latest == connected;
    // A connection of a socket that was connected before, or one that no login is on its way for
    // (a resume whose login failed before the socket ever connected).
    const bool cameBack = event == connected && !wasConnected && (followed->everConnected || !isCurrent(latestLogin_));
    const bool wentDown = wasConnected && !(event == connected);
    if (event == connected) followed->everConnected = true;
    if (wentDown) ++followed->drops;
    followed->latest = event;
    // Only the socket in the holder speaks for the client's state; another one's report is kept
    // in case it is installed later.
    if (followed_ != followed) return;
    // The socket reconnects by itself, but the server knows the user only on the connection
    // the login went out on: without a new login the user stays unreachable.
    const bool dropped = wentDown && loggedIn_ && !dropped_;
    if (dropped) dropped_ = true;
    std::optional<LoginInfo> again;
    if (cameBack && loggedIn_) {
        again = loginInfo_;
        latestLogin_ = currentConnection();
    }
    const auto epoch = logouts_;
    // A stopped socket means disconnected, which need not be said twice.
    if (!(ended && decidedState_ == event)) deliverState(lock, event);
    lock.unlock();
    // A login again still on its way, or waiting for its next attempt, was for the connection
    // that closed: the next connection's own login takes over.
    if (wentDown) loginAgain_.set(platform::rx::Disposable());
    if (dropped) sessionEvents_.onNext(SessionEvent::dropped);
    if (again) loginAgain(*again, epoch);
}

ZimClient::Connection ZimClient::currentConnection() const {
    return Connection{followed_, followed_ ? followed_->drops : 0};
}

bool ZimClient::isCurrent(const Connection& connection) const {
    const auto followed = connection.followed.lock();
    return followed && followed == followed_ && followed->drops == connection.drops;
}

bool ZimClient::currentIsOpen() const { return followed_ && followed_->latest == SocketConnectionEvent::connected(); }

void ZimClient::loginAgain(const LoginInfo& info, std::uint64_t epoch, bool afterAFailure) {
    std::weak_ptr<ZimClient> weakSelf = weak_from_this();
    auto attempts = afterAFailure ? loginAgainAfter(weakSelf, info, epoch, 0) : loginAgainAttempt(weakSelf, info, epoch, 0);
    // Only a refusal for good gets here: every other failure is tried again inside.
    loginAgain_.set(attempts.subscribe({}, [weakSelf, epoch](const platform::rx::Error& error) {
        PipeKit::SocketLog::sharedInstance().error([&] {
            return "Signalling login on a connection that came back was refused: " + platform::describe(error) +
                   "; the user stays unreachable until the next login";
        });
        if (auto self = weakSelf.lock()) self->loginAgainRefused(epoch);
    }));
}

Observable<Session> ZimClient::loginAgainAttempt(const std::weak_ptr<ZimClient>& weakSelf, const LoginInfo& info,
                                                 std::uint64_t epoch, int attempt) {
    return Observable<Session>::deferred([weakSelf, info, epoch] {
               const auto self = weakSelf.lock();
               if (!self || !self->stillLoggingInAgain(epoch)) return Observable<Session>::empty();
               auto registerService = self->serviceProvider_.service<RegisterService>(ServiceProvider::Name::register_);
               return self->answeredMarksLoggedIn(
                   self->withConnectionDeadline(registerService->login(info.user, info.token)).debug(kLoginTrace, "login again"),
                   epoch);
           })
        .catchError([weakSelf, info, epoch, attempt](const platform::rx::Error& error) -> Observable<Session> {
            if (refusedForGood(error)) return Observable<Session>::error(error);
            const auto delay = loginRetryDelay(attempt);
            // Nobody waits for this outcome: each failure leaves a line.
            PipeKit::SocketLog::sharedInstance().error([&] {
                return "Signalling login on a connection that came back failed: " + platform::describe(error) +
                       "; trying again in " + std::to_string(delay.count()) + " s";
            });
            return loginAgainAfter(weakSelf, info, epoch, attempt);
        });
}

Observable<Session> ZimClient::loginAgainAfter(const std::weak_ptr<ZimClient>& weakSelf, const LoginInfo& info,
                                               std::uint64_t epoch, int attempt) {
    const auto self = weakSelf.lock();
    if (!self) return Observable<Session>::empty();
    return platform::rx::timer(loginRetryDelay(attempt), self->timeoutScheduler_)
        .flatMap([weakSelf, info, epoch, attempt](std::int64_t) { return loginAgainAttempt(weakSelf, info, epoch, attempt + 1); });
}

bool ZimClient::stillLoggingInAgain(std::uint64_t epoch) const {
    std::lock_guard lock(mutex_);
    // A connection that is down gets its own login when it comes back.
    return epoch == logouts_ && loggedIn_ && dropped_ && currentIsOpen();
}

void ZimClient::loginAgainRefused(std::uint64_t epoch) {
    {
        std::lock_guard lock(mutex_);
        if (epoch != logouts_ || !loggedIn_ || !dropped_) return;
        // The same credentials would be refused on every connection that comes back.
        loggedIn_ = false;
        refused_ = true;
    }
    sessionEvents_.onNext(SessionEvent::refused);
}

void ZimClient::resumeFailed(std::uint64_t epoch, const std::weak_ptr<PipeKit::SocketClient>& socket,
                             const platform::rx::Error& error) {
    const bool forGood = refusedForGood(error);
    bool dropped = false;
    std::optional<LoginInfo> again;
    {
        std::lock_guard lock(mutex_);
        // A logout since, or a newer resume's socket: theirs to decide. A login answered on the
        // resume's connection since (the user's own) already made the session reachable there.
        const auto installed = socket.lock();
        if (epoch != logouts_ || !installed || installed != socketClient_.value() || resuming_.lock() != installed)
            return;
        resuming_.reset();
        // Nobody else would log the user in again: the old connection went with the socket the
        // resume stopped (or a suspension logged the session out), and the new one is not logged
        // in, so a connection that comes back would not log in by itself.
        dropped = !std::exchange(dropped_, true);
        if (forGood) {
            loggedIn_ = false;
            refused_ = true;
        } else {
            loggedIn_ = true;
            // No login is on its way any more: the next connection logs in when it opens.
            latestLogin_ = Connection{};
            if (currentIsOpen()) {
                again = loginInfo_;
                latestLogin_ = currentConnection();
            }
        }
    }
    standingChanged_.onNext(platform::Unit{});
    if (dropped) sessionEvents_.onNext(SessionEvent::dropped);
    if (forGood) {
        PipeKit::SocketLog::sharedInstance().error([&] {
            return "Signalling resume was refused: " + platform::describe(error) + "; the user stays unreachable until the next login";
        });
        sessionEvents_.onNext(SessionEvent::refused);
        return;
    }
    PipeKit::SocketLog::sharedInstance().error([&] {
        return "Signalling resume failed: " + platform::describe(error) + "; logging in again by itself";
    });
    if (again) loginAgain(*again, epoch, true);
}

std::uint64_t ZimClient::session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

ZimClient::Standing ZimClient::standing(std::uint64_t session) const {
    std::lock_guard lock(mutex_);
    if (session != session_) return Standing::over;
    if (refused_) return Standing::refused;
    if (dropped_) return Standing::dropped;
    if (!resuming_.expired()) return Standing::resuming;
    return Standing::reachable;
}

Observable<platform::Unit> ZimClient::whenStanding(std::uint64_t session, bool (*reached)(Standing)) const {
    std::weak_ptr<const ZimClient> weakSelf = weak_from_this();
    return Observable<platform::Unit>::create([weakSelf, session, reached](const platform::rx::Observer<platform::Unit>& observer)
                                                  -> platform::rx::Disposable {
               // A released client's sessions are all over.
               const auto look = [weakSelf, session, reached, observer] {
                   const auto self = weakSelf.lock();
                   const auto now = self ? self->standing(session) : Standing::over;
                   if (reached(now)) observer.onNext(platform::Unit{});
                   else if (now == Standing::over) observer.onCompleted();
               };
               const auto released = [reached, observer] {
                   if (reached(Standing::over)) observer.onNext(platform::Unit{});
                   else observer.onCompleted();
               };
               const auto self = weakSelf.lock();
               if (!self) {
                   released();
                   return platform::rx::Disposable();
               }
               // Subscribed before looking, so that a change in between is not missed.
               platform::rx::CompositeDisposable subscriptions;
               subscriptions.add(self->sessionEvents_.asObservable().subscribe(
                   [look](SessionEvent) { look(); }, [released](platform::rx::Error) { released(); }, released));
               subscriptions.add(self->sessionsOver_.asObservable().subscribe(
                   [look](platform::Unit) { look(); }, [released](platform::rx::Error) { released(); }, released));
               subscriptions.add(self->standingChanged_.asObservable().subscribe(
                   [look](platform::Unit) { look(); }, [released](platform::rx::Error) { released(); }, released));
               look();
               return subscriptions;
           })
        .take(1);
}

Observable<platform::Unit> ZimClient::whenReachable(std::uint64_t session) const {
    return whenStanding(session, [](Standing standing) { return standing == Standing::reachable; });
}

Observable<bool> ZimClient::checkConnection(std::uint64_t session) const {
    std::weak_ptr<const ZimClient> weakSelf = weak_from_this();
    return Observable<bool>::deferred([weakSelf, session] {
        const auto self = weakSelf.lock();
        if (!self || self->standing(session) != Standing::reachable) return Observable<bool>::just(false);
        const auto socket = self->socketClient_.value();
        if (!socket) return Observable<bool>::just(false);
        return socket->probe()
            .take(1)
            .ifEmpty(Observable<bool>::just(false))
            .map([weakSelf, session](bool alive) {
                // An answer on a connection that no longer speaks for the session (a resume
                // replaced it, another user logged in) proves nothing for it.
                const auto self = weakSelf.lock();
                return alive && self && self->standing(session) == Standing::reachable;
            });
    });
}

Observable<platform::Unit> ZimClient::whenProvenReachable(std::uint64_t session) const {
    std::weak_ptr<const ZimClient> weakSelf = weak_from_this();
    return whenReachable(session).flatMap([weakSelf, session](platform::Unit) {
        const auto self = weakSelf.lock();
        if (!self) return Observable<platform::Unit>::empty();
        return self->checkConnection(session).flatMap([weakSelf, session](bool alive) {
            if (alive) return Observable<platform::Unit>::just(platform::Unit{});
            const auto self = weakSelf.lock();
            if (!self) return Observable<platform::Unit>::empty();
            // A connection cut by the check has been reported closed by now: the session counts
            // as dropped, and a login on the connection that comes back restores it.
            return self->whenReachable(session);
        });
    });
}

Observable<platform::Unit> ZimClient::whenLost(std::uint64_t session) const {
    return whenStanding(session, [](Standing standing) { return standing == Standing::over || standing == Standing::refused; });
}

Observable<Session> ZimClient::answeredMarksLoggedIn(Observable<Session> login, std::uint64_t epoch) {
    std::weak_ptr<ZimClient> weakSelf = weak_from_this();
    return Observable<Session>::deferred([weakSelf, login, epoch] {
        // The request goes out on the connection open now, or on the next one while the socket is
        // down.
        Connection sentOn;
        if (const auto self = weakSelf.lock()) {
            std::lock_guard lock(self->mutex_);
            sentOn = self->currentConnection();
            self->latestLogin_ = sentOn;
        }
        return login.doOnNext([weakSelf, epoch, sentOn](const Session&) {
            if (auto self = weakSelf.lock()) self->loginAnswered(epoch, sentOn);
        });
    });
}

void ZimClient::loginAnswered(std::uint64_t epoch, const Connection& sentOn) {
    bool resumeAnswered = false;
    bool restored = false;
    bool dropped = false;
    std::optional<LoginInfo> again;
    {
        std::lock_guard lock(mutex_);
        // A logout asked for after this login was: the session it answered is being ended.
        if (epoch != logouts_) return;
        loggedIn_ = true;
        if (isCurrent(sentOn) && currentIsOpen()) {
            restored = std::exchange(dropped_, false);
            refused_ = false;
            resumeAnswered = !std::exchange(resuming_, {}).expired();
        } else {
            // The server knows the user on a connection that has closed since: on none that is
            // open. The connection open now needs a login of its own, unless one is on its way.
            dropped = !std::exchange(dropped_, true);
            // A resume's login answered for an earlier connection of its socket: the drop now
            // speaks for the session, and its login again is arranged here, not by the resume.
            if (sentOn.followed.lock() == followed_) resuming_.reset();
            if (currentIsOpen() && !isCurrent(latestLogin_)) {
                again = loginInfo_;
                latestLogin_ = currentConnection();
            }
        }
    }
    if (resumeAnswered && !restored) standingChanged_.onNext(platform::Unit{});
    if (dropped) sessionEvents_.onNext(SessionEvent::dropped);
    if (restored) sessionEvents_.onNext(SessionEvent::restored);
    if (again) loginAgain(*again, epoch);
}

void ZimClient::deliverState(std::unique_lock<std::mutex>& lock, const SocketConnectionEvent& event) {
    decidedState_ = event;
    undeliveredStates_.push_back(event);
    if (deliveringState_) return;
    deliveringState_ = true;
    while (!undeliveredStates_.empty()) {
        auto next = std::move(undeliveredStates_.front());
        undeliveredStates_.pop_front();
        lock.unlock();
        state_.accept(next);
        lock.lock();
    }
    deliveringState_ = false;
}

std::shared_ptr<PipeKit::SocketClient> ZimClient::install(const std::shared_ptr<PipeKit::SocketClient>& socket) {
    auto followed = follow(socket);
    std::shared_ptr<PipeKit::SocketClient> previous;
    std::shared_ptr<FollowedSocket> previousFollowed;
    {
        std::unique_lock lock(mutex_);
        previous = socketClient_.exchange(socket);
        previousFollowed = std::exchange(followed_, followed);
        // The previous socket's "connected" says nothing of the new one, which is usually still
        // connecting: the state is what the new socket has reported so far.
        if (!(decidedState_ == followed->latest)) deliverState(lock, followed->latest);
    }
    if (previousFollowed) previousFollowed->subscription.dispose();
    return previous;
}

bool ZimClient::reachable() const {
    std::lock_guard lock(mutex_);
    return loggedIn_ && !dropped_ && resuming_.expired();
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
    std::uint64_t epoch = 0;
    bool otherUser = false;
    {
        std::lock_guard lock(mutex_);
        // What was owed to the stored user's session must not go out under this user's.
        otherUser = loginInfo_ && loginInfo_->user != username;
        if (otherUser) ++session_;
        username_ = username;
        loginInfo_ = LoginInfo{username, token};
        armPingAnswer = !pingAnswerArmed_;
        pingAnswerArmed_ = true;
        epoch = logouts_;
    }
    // This login speaks for the session from now on.
    loginAgain_.set(platform::rx::Disposable());
    if (otherUser) sessionsOver_.onNext(platform::Unit{});
    auto registerService = serviceProvider_.service<RegisterService>(ServiceProvider::Name::register_);
    // One answer per ping however often the user logs in: the answering service reads the holder,
    // so the subscription made at the first login serves every later session.
    if (armPingAnswer) {
        registerEventHandler_->pingEvent()
            .subscribe([registerService](const platform::Data&) { registerService->sendPing(); })
            .disposed(subscriptionBag_);
    }
    return answeredMarksLoggedIn(
        withConnectionDeadline(registerService->login(username, token)).debug(kLoginTrace, "login(username:token:)"), epoch);
}

Observable<Session> ZimClient::withConnectionDeadline(Observable<Session> login) const {
    const auto opened = state_.asObservable().filter(
        [](const SocketConnectionEvent& event) { return event == SocketConnectionEvent::connected(); });
    // Silent once the connection is open: from then on the login's own reply or time-out ends it.
    auto deadline = Observable<Session>::error(PipeKit::ApiClientError::timeout())
                        .delaySubscription(connectionTimeout, timeoutScheduler_)
                        .takeUntil(opened)
                        .concatWith(Observable<Session>::never());
    return login.ambWith(deadline);
}

Observable<Session> ZimClient::resume() {
    std::optional<LoginInfo> info;
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(mutex_);
        info = loginInfo_;
        epoch = logouts_;
    }
    // Without credentials there is nothing to resume: no socket is made for nothing.
    if (!info) return Observable<Session>::empty();
    auto socket = socketFactory_(serverUrl_, zimEventHandler_);
    if (!socket) return Observable<Session>::empty();

    // The old socket would otherwise keep reconnecting and hand every server message to the
    // shared dispatcher a second time. The swap hands each replaced socket to exactly one
    // resume, so concurrent resumes stop every socket but the last one in.
    auto previous = install(socket);
    {
        std::lock_guard lock(mutex_);
        // A resume that lost the race to another one's install does not speak for the session.
        if (socketClient_.value() == socket) resuming_ = socket;
    }
    if (previous && previous != socket) previous->stop();
    // The resumed socket's login speaks for the session from now on.
    loginAgain_.set(platform::rx::Disposable());

    const std::weak_ptr<PipeKit::SocketClient> installed = socket;
    std::weak_ptr<ZimClient> weakSelf = weak_from_this();
    auto registerService = serviceProvider_.service<RegisterService>(ServiceProvider::Name::register_);
    return answeredMarksLoggedIn(
               withConnectionDeadline(registerService->login(info->user, info->token)).debug(kLoginTrace, "resume()"), epoch)
        .doOnError([weakSelf, epoch, installed](const platform::rx::Error& error) {
            if (const auto self = weakSelf.lock()) self->resumeFailed(epoch, installed, error);
        })
        // Let go of (or ended by its socket's stop) before any answer: nobody else would log the
        // session in on that socket. After an answer or a failure this finds nothing to do.
        .doOnDispose([weakSelf, epoch, installed] {
            if (const auto self = weakSelf.lock())
                self->resumeFailed(epoch, installed,
                                   std::make_exception_ptr(PipeKit::ApiClientError::clientNotReady()));
        });
}

Observable<platform::Unit> ZimClient::logout() {
    {
        std::lock_guard lock(mutex_);
        loggedIn_ = false;
        ++logouts_;
        ++session_;
        resuming_.reset();
    }
    // A login on a connection that came back would log the user in again behind the logout.
    loginAgain_.set(platform::rx::Disposable());
    sessionsOver_.onNext(platform::Unit{});
    // The reply stops the socket the logout went out on: by the time it arrives a resume may have
    // put a new socket in the holder, and stopping that one would end the resumed session.
    const auto socket = socketClient_.value();
    auto registerService = std::make_shared<RegisterService>(SocketClientHolder(socket));
    std::weak_ptr<ZimClient> weakSelf = weak_from_this();
    std::weak_ptr<PipeKit::SocketClient> weakSocket = socket;
    return registerService->logout()
        .map([weakSelf, weakSocket](const platform::Unit& unit) {
            if (auto self = weakSelf.lock()) {
                if (auto sentOn = weakSocket.lock()) sentOn->stop();
            }
            return unit;
        })
        // Ended without a reply: the socket was stopped first (by an earlier logout's reply), and
        // its closed connection took the server's session with it.
        .ifEmpty(Observable<platform::Unit>::just(platform::Unit{}));
}

}  // namespace ZimKit
