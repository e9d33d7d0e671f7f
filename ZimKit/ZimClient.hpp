#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "PipeKit/Clients/SocketClient.hpp"
#include "PipeKit/SocketConnectionEvent.hpp"
#include "ZimKit/InvitationRequestService.hpp"
#include "ZimKit/InvitationService.hpp"
#include "ZimKit/InviteEventHandler.hpp"
#include "ZimKit/RegisterEventHandler.hpp"
#include "ZimKit/RoomEventHandler.hpp"
#include "ZimKit/RoomService.hpp"
#include "ZimKit/ServiceProvider.hpp"
#include "ZimKit/Session.hpp"
#include "ZimKit/SocketClientHolder.hpp"
#include "ZimKit/ZimEventHandler.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Scheduler.hpp"
#include "platform/rx/Subjects.hpp"

namespace ZimKit {

// The one object through which the rest of the kit uses the signalling server: it owns the
// signalling socket (through the holder every service shares), the server-event dispatcher, the
// credentials of the last login and the ping answers, and builds its services on first use.
// When the connection of a logged-in session drops and the socket connects again by itself, the
// client logs in again on it, and tries again with a growing delay while that login fails and the
// connection stays up (see sessionEvents()). A resume whose login fails is followed the same way.
// What waits for one user's session (see session()) ends when that session does: a logout, a
// login of another user, or the client's release.
//
// The dispatcher's event stream stays open across logout and resume, so the streams handed out
// once (invitations, rooms, pings) keep working for a resumed session. Releasing the client
// stops its socket (closing the connection and ending pending requests) and completes the
// event stream; it sends nothing to the server.
//
// Threads: every call is safe from any thread; two resumes at the same time leave exactly one
// socket in the holder and stop every other. Login and logout streams deliver on the socket's
// reply scheduler, event streams on the socket's callback thread; a further attempt of a login
// again is sent from the time-out scheduler. `state` is assigned on the thread of the socket's
// connection event (or of the resume that swapped the socket), one value at a time and in the
// order the client decided them; a value decided while another thread is delivering is handed on
// by that thread.
class ZimClient : public std::enable_shared_from_this<ZimClient> {
public:
    // Makes a signalling socket on `serverUrl` that hands server messages to `eventHandler`, or
    // nothing when the URL cannot be used. The socket starts connecting when it is made.
    using SocketFactory = std::function<std::shared_ptr<PipeKit::SocketClient>(
        const std::string& serverUrl, const std::shared_ptr<PipeKit::SocketEventHandler>& eventHandler)>;

    struct EventHandlers {
        std::shared_ptr<InviteEventHandler> invite;
        std::shared_ptr<RoomEventHandler> room;
    };

    // A client on the signalling server at `serverUrl` (its socket starts connecting at once);
    // nothing when the URL cannot be used.
    static std::shared_ptr<ZimClient> create(const std::string& serverUrl);
    // The same with sockets from `socketFactory`; nothing when it makes no socket for `serverUrl`
    // (then nothing else happens).
    // `timeoutScheduler` counts the wait of a login for the connection and the delays between the
    // attempts of a login again (by default a scheduler over the global queue of utility quality
    // of service).
    static std::shared_ptr<ZimClient> create(const std::string& serverUrl, SocketFactory socketFactory,
                                             platform::rx::SchedulerPtr timeoutScheduler = nullptr);
    // What create(serverUrl) makes its sockets with.
    static SocketFactory defaultSocketFactory();

    virtual ~ZimClient();
    ZimClient(const ZimClient&) = delete;
    ZimClient& operator=(const ZimClient&) = delete;

    // The user name of the last login.
    virtual std::optional<std::string> username() const;
    virtual void setUsername(std::optional<std::string> username);
    // A login was answered and its connection has not dropped since, and no resume has replaced
    // that connection with one whose login is still on its way: the user can be reached.
    bool reachable() const;

    // The number of the stored user's session on this client: it grows at each logout and at each
    // login of another user. Work owed to one session (a leave that a drop left unanswered, say)
    // holds its number, so that it goes out under that session only and ends with it.
    std::uint64_t session() const;
    // One element once session `session` can be reached: at once unless its connection dropped
    // (or its login again was refused) and no login has been answered since, or a resume's login
    // is still on its way, else at its restoration (or the resume's answer). Completes without an
    // element once the session is over: a logout, a login of another user, or the release of the
    // client. Delivered on the thread that decided it (the subscriber's, the socket's reply
    // scheduler, or that of the logout or login).
    platform::rx::Observable<platform::Unit> whenReachable(std::uint64_t session) const;
    // Checks the connection of session `session` now (see SocketClient::probe): true once the
    // server has answered since the call, so that whatever was written on it before the call has
    // reached the server; false when the session cannot be reached now, when the connection ended
    // or was cut for want of an answer (a drop, which the client follows as any other), or when
    // the session changed meanwhile. Delivered on the socket's connection thread, or at once.
    platform::rx::Observable<bool> checkConnection(std::uint64_t session) const;
    // What work owed to session `session` waits for after a sign that its path may be dead (a
    // request that timed out): one element once the connection has answered a check made for
    // this call, or, when the check cuts it, at the session's restoration. Completes without an
    // element once the session is over, as whenReachable().
    platform::rx::Observable<platform::Unit> whenProvenReachable(std::uint64_t session) const;
    // One element once session `session` is over (as above) or the server refused its login again
    // for good, at once when it is already: whoever waits for its restoration on someone's behalf
    // stops waiting then. Delivered as whenReachable().
    platform::rx::Observable<platform::Unit> whenLost(std::uint64_t session) const;

    // Built on first read, then kept; a setter replaces the kept service.
    virtual std::shared_ptr<RoomService> roomService();
    virtual void setRoomService(std::shared_ptr<RoomService> service);
    virtual std::shared_ptr<InvitationService> invitationService();
    virtual void setInvitationService(std::shared_ptr<InvitationService> service);
    virtual std::shared_ptr<InvitationRequestService> invitationRequestService();
    virtual void setInvitationRequestService(std::shared_ptr<InvitationRequestService> service);

    const EventHandlers& eventHandlers() const { return eventHandlers_; }
    // The connection state of the current socket: disconnected at first, then every connection
    // event of the socket in the holder; disconnected again once that socket is stopped. When
    // resume() swaps sockets it falls back to what the new socket has reported so far
    // (disconnected while it is still connecting).
    const platform::rx::BehaviorRelay<PipeKit::SocketConnectionEvent>& state() const { return state_; }
    const std::string& serverUrl() const { return serverUrl_; }

    // How long a login waits for the connection to open before it fails with the time-out; once
    // the connection is open, the request's own time-out applies.
    static constexpr std::chrono::seconds connectionTimeout{6};
    // After a failed login again, the wait before the next attempt on the same connection: the
    // first, then twice the previous one, never more than the longest.
    static constexpr std::chrono::seconds loginRetryFirstDelay{6};
    static constexpr std::chrono::seconds loginRetryLongestDelay{30};

    // What befalls a logged-in session's connection.
    enum class SessionEvent {
        dropped,   // the connection closed without a logout: the user cannot be reached
        restored,  // a login after that drop was answered: the user is reachable again
        refused,   // the server refused the login again for good (the credentials): the session
                   // stays dropped, and no connection is logged in again, until the next
                   // login() or resume()
    };
    // Hot, delivered on the socket's callback thread (dropped) or reply scheduler (restored,
    // refused, and dropped when a login's answer comes for a connection that is gone). After a
    // drop the socket connects again by itself and the client logs in again on the new connection
    // with the stored credentials, under the same deadlines as login(); `restored` follows that
    // login's answer, or that of a later login() or resume(). A login's answer counts only for the
    // connection it went out on: one that comes after that connection dropped restores nothing
    // (and the client logs in on the connection open by then, if none is on its way). A login again
    // that fails is tried again on the same connection after loginRetryFirstDelay, then after
    // twice the previous wait up to loginRetryLongestDelay, until it is answered, the connection
    // drops (the next connection's login takes over), the user logs out or resumes, or the client
    // is released. A refusal of the request or the credentials (status 400 to 499 but 408 and 429)
    // ends the attempts with `refused`.
    // Completes when the client is released.
    platform::rx::Observable<SessionEvent> sessionEvents() const { return sessionEvents_.asObservable(); }

    // Stores the credentials (at the call, subscribed or not), arms the ping answer and returns
    // the login stream. Fails with the time-out when the connection does not open in time. Ends
    // the attempts of a login again under way; a login of another user than the stored one also
    // ends the stored user's session (see session()).
    virtual platform::rx::Observable<Session> login(const std::string& username, const std::string& token);
    // A new socket in place of the current one (which is stopped), logged in again with the
    // stored credentials, under the same wait for the connection as login(), in place of any
    // login again under way. Completes at once without an element when there are no credentials
    // or no socket can be made; the holder then keeps its socket. When its login fails, the
    // stream fails, and the session counts as dropped (`dropped` unless it was already): unless
    // the server refused it for good (`refused`), the client logs in again by itself as after a
    // drop, on the connection open then (after loginRetryFirstDelay) or on the next one, until a
    // login is answered (`restored`), a logout, login() or resume(), or the client's release.
    // That holds alike for a live session (no logout before the resume), whose old connection is
    // gone with the socket the resume stopped, and for a suspended one. A resume whose stream is
    // let go of before its login's answer counts as failed in the same way. Until the answer the
    // session is not reachable (see whenReachable()).
    virtual platform::rx::Observable<Session> resume();
    // Logs out on the current socket; on the reply, stops that socket (not one a resume put in
    // since) and yields one value. A socket stopped before the reply (an earlier logout's reply
    // stopped it) closed its connection and with it the server's session: nothing is left to end,
    // and the logout yields its value all the same. The credentials stay, so resume() works
    // afterwards; from the call on, a connection that comes back is not logged in again, and
    // whatever waits for the session ends (see session()).
    virtual platform::rx::Observable<platform::Unit> logout();

protected:
    // A client without a socket yet; create() installs the first one.
    ZimClient(std::string serverUrl, SocketFactory socketFactory, std::shared_ptr<ZimEventHandler> zimEventHandler,
              platform::rx::SchedulerPtr timeoutScheduler = nullptr);

    // Listens to the connection events of `socket`, then puts it into the holder in one step with
    // the switch of `state` to it; returns the socket it replaces (which the caller stops).
    std::shared_ptr<PipeKit::SocketClient> install(const std::shared_ptr<PipeKit::SocketClient>& socket);

private:
    struct LoginInfo {
        std::string user;
        std::string token;
    };
    // What one socket has reported of its connection, and the subscription that hears it.
    struct FollowedSocket;

    std::shared_ptr<FollowedSocket> follow(const std::shared_ptr<PipeKit::SocketClient>& socket);
    void socketReported(const std::shared_ptr<FollowedSocket>& followed, const PipeKit::SocketConnectionEvent& event,
                        bool ended);
    // Queues `event` for `state` (the lock on mutex_ is held) and, unless another call is already
    // delivering, delivers the queue with the lock released.
    void deliverState(std::unique_lock<std::mutex>& lock, const PipeKit::SocketConnectionEvent& event);
    // `login`, failing with the time-out when the connection is not open within connectionTimeout
    // of its subscription: a request waits for the connection without limit, and an unreachable
    // server would otherwise leave the sign-in unanswered for ever.
    platform::rx::Observable<Session> withConnectionDeadline(platform::rx::Observable<Session> login) const;
    // One connection of a socket: the socket as followed, and how often it had dropped when the
    // connection was (or is yet to be) opened.
    struct Connection {
        std::weak_ptr<FollowedSocket> followed;
        std::uint64_t drops = 0;
    };
    // The connection open now or, while the socket is down, the one it opens next (mutex_ held).
    Connection currentConnection() const;
    bool isCurrent(const Connection& connection) const;
    bool currentIsOpen() const;

    // `login` made at logout count `epoch`, marking the session logged in when it is answered.
    // Each subscription notes the connection the request goes out on.
    platform::rx::Observable<Session> answeredMarksLoggedIn(platform::rx::Observable<Session> login,
                                                            std::uint64_t epoch);
    void loginAnswered(std::uint64_t epoch, const Connection& sentOn);
    // The socket in the holder connected again while the user is logged in: logs in on it, and
    // again after each failure that another attempt may change. After a failed login, the first
    // attempt waits its delay too.
    void loginAgain(const LoginInfo& info, std::uint64_t epoch, bool afterAFailure = false);
    // One attempt of the login again, followed by the next one after a failure.
    static platform::rx::Observable<Session> loginAgainAttempt(const std::weak_ptr<ZimClient>& weakSelf,
                                                                const LoginInfo& info, std::uint64_t epoch,
                                                                int attempt);
    // Whether the login again begun at logout count `epoch` is still wanted: no logout since, the
    // session still dropped and its connection open.
    bool stillLoggingInAgain(std::uint64_t epoch) const;
    void loginAgainRefused(std::uint64_t epoch);
    // The next attempt of a login again after failed attempt `attempt`, once its delay is over.
    static platform::rx::Observable<Session> loginAgainAfter(const std::weak_ptr<ZimClient>& weakSelf,
                                                              const LoginInfo& info, std::uint64_t epoch, int attempt);
    // The login of the resume made at logout count `epoch` on `socket` failed.
    void resumeFailed(std::uint64_t epoch, const std::weak_ptr<PipeKit::SocketClient>& socket,
                      const platform::rx::Error& error);

    // Where session `session` stands now.
    enum class Standing { reachable, resuming, dropped, refused, over };
    Standing standing(std::uint64_t session) const;
    // One element once `reached` holds of the session's standing, checked at the subscription and
    // at each change; `reached(over)` also decides what the client's release means.
    platform::rx::Observable<platform::Unit> whenStanding(std::uint64_t session, bool (*reached)(Standing)) const;

    std::string serverUrl_;
    SocketFactory socketFactory_;
    platform::rx::SchedulerPtr timeoutScheduler_;
    std::shared_ptr<ZimEventHandler> zimEventHandler_;
    SocketClientHolder socketClient_;
    platform::rx::BehaviorRelay<PipeKit::SocketConnectionEvent> state_;
    std::shared_ptr<RegisterEventHandler> registerEventHandler_;
    EventHandlers eventHandlers_;
    ServiceProvider serviceProvider_;

    mutable std::mutex mutex_;
    std::optional<std::string> username_;
    std::shared_ptr<RoomService> roomService_;
    std::shared_ptr<InvitationService> invitationService_;
    std::shared_ptr<InvitationRequestService> invitationRequestService_;
    std::optional<LoginInfo> loginInfo_;
    bool pingAnswerArmed_ = false;
    // The session is wanted: a login was answered (or a resume's login failed for a reason that
    // another attempt may change) and no logout has been asked for since.
    bool loggedIn_ = false;
    // The number session() gives.
    std::uint64_t session_ = 0;
    // The server refused the session's login again for good, and no login has been answered since.
    bool refused_ = false;
    // Grows at each logout: a login answered afterwards but asked for before it logs nobody in.
    std::uint64_t logouts_ = 0;
    // The connection of the logged-in session dropped and no login has been answered since.
    bool dropped_ = false;
    // The connection the latest login went out on (or was decided for).
    Connection latestLogin_;
    // The socket of the resume whose login is on its way: until a login is answered on it (or
    // the resume fails), the user cannot be reached there, whatever the session was before.
    std::weak_ptr<PipeKit::SocketClient> resuming_;
    // The socket in the holder as `state` follows it.
    std::shared_ptr<FollowedSocket> followed_;
    // The last value decided for `state`, and those decided but not yet delivered.
    PipeKit::SocketConnectionEvent decidedState_ = PipeKit::SocketConnectionEvent::disconnected();
    std::deque<PipeKit::SocketConnectionEvent> undeliveredStates_;
    bool deliveringState_ = false;

    platform::rx::PublishSubject<SessionEvent> sessionEvents_;
    // One element each time a session is over; completes at the client's release.
    platform::rx::PublishSubject<platform::Unit> sessionsOver_;
    // One element each time a session's standing may have changed without a session event (a
    // resume's answer for a session that had not dropped); completes at the client's release.
    platform::rx::PublishSubject<platform::Unit> standingChanged_;
    // The login on a connection that came back by itself, with its further attempts; a later one
    // replaces it, and a drop, a logout, a login or a resume ends it.
    platform::rx::SerialDisposable loginAgain_;
    platform::rx::DisposeBag subscriptionBag_;
};

}  // namespace ZimKit
