#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KorKit/CapabilityValidator.hpp"
#include "KorKit/Client/Authentication.hpp"
#include "KorKit/Client/ControlDeadline.hpp"
#include "KorKit/Client/SessionLife.hpp"
#include "KorKit/Client/SocketHolder.hpp"
#include "KorKit/Client/States.hpp"
#include "KorKit/User/User.hpp"
#include "KorKit/Util/SocketBuilder.hpp"
#include "platform/core/Types.hpp"
#include "platform/device/BackgroundTasks.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Scheduler.hpp"
#include "platform/rx/Subjects.hpp"

namespace KorKit {

class KorEventHandler;
class Chat;
class ChatEventHandler;
class CallService;
class ResolverService;
class ChatService;
class ContactService;
class PresenceService;
class ConferenceLogService;
class GroupService;
class FileSharingService;
class ContactEventHandler;
class PresenceEventHandler;
class ConferenceLogEventHandler;
class GroupEventHandler;
class CallEventHandler;

// The facade of the application-server client, one per server URL: connects and signs a user
// in, keeps the session renewed, suspends, resumes and logs out, and owns what one connection
// needs (the shared socket holder, the socket builder, the server-event dispatcher).
//
// The session's life is one value (SessionLife, read through session()): renewal runs exactly
// while the user is signed in; a logout is under way from the moment its deletion goes out until
// that deletion's own answer or time-out, whoever still listens; and the server's word on the
// session is final. "Session gone" (401 or 404, RegisterService::sessionGone) in answer to a
// deletion is a logout done; in answer to a renewal, or to the check a resume makes after a
// deletion whose outcome was never known, it ends the session, and so does a refusal (403) of
// either (RegisterService::sessionRefused), a logout under way included: signed out, renewal over, the state
// disconnected, sessionEnds() told. A deletion still out then cannot revive it: whatever its own
// outcome, its logout succeeds. Renewal is started and stopped by decisions taken under the lock
// with the phase, and a tick renews only for the latest one while signed in, so no renewal goes
// out after a logout began or succeeded, whatever thread ended an earlier deletion meanwhile.
//
// Every session the server makes for this client is the client's current session or is deleted.
// A sign-in is taken in at its answer only while it is the latest connect: one that a newer
// connect overtook has its session deleted whenever its answer comes, and is never renewed. A
// socket that a newer connect replaces while its login is out is stopped only once that login
// ended (answered, its session then deleted, or failed); meanwhile nothing of it (its server
// events, its reconnections) reaches the client. A login answered whose credential fetch then
// fails has its session deleted too, and a session taken in deletes the live one it replaces.
//
// Threads: every method may be called from any thread. Streams deliver on the thread that
// produced their event: sign-in and logout results on the socket's reply thread (a sign-in
// time-out on the time-out scheduler), states on the thread that changed the state,
// sessionEnds() on the reply thread of the answer that ended the session.
class KorClient : public std::enable_shared_from_this<KorClient> {
public:
    using Authentication = KorKit::Authentication;

    // A user's address on the application server is this prefix followed by the user id.
    static constexpr const char* korUriPrefix = "kor-user:";
    static constexpr platform::rx::Scheduler::Duration renewalPeriod = std::chrono::seconds(20);
    // The limit of the wait for a new socket's handshake and of a suspend or resume answer: the
    // request time-out of the transport.
    static constexpr platform::rx::Scheduler::Duration controlTimeout = std::chrono::seconds(15);

    // What tests and embedders may replace; the defaults are the real facilities.
    struct Environment {
        SocketBuilder::SocketMaker socketMaker;              // the transport's socket
        platform::rx::SchedulerPtr renewalScheduler;         // a serial background scheduler
        std::shared_ptr<platform::device::BackgroundTasks> backgroundTasks;  // the shared ones
        platform::rx::SchedulerPtr timeoutScheduler;         // runs the control time-outs; the
                                                             // renewal scheduler by default
    };

    static std::shared_ptr<KorClient> create(std::string korURL, bool acceptsSelfSignedCertificates = false,
                                             Environment environment = {});
    virtual ~KorClient();

    // Replaces the current socket by a new one and returns the sign-in: the user once, after
    // which it is kept, its session renewed every 20 seconds and the state set to connected.
    // Fails at once with invalidUrl when no socket can be built for the URL, and with timeout
    // when the new socket's handshake is not answered within controlTimeout (server unreachable
    // or refusing, or an answer that cannot be read). A sign-in whose socket another one
    // replaces (a newer connect, or a resume) fails at once with clientNotReady, unless its session
    // was taken in first; a session its login makes after that is deleted, and so is one whose
    // caller let go of the sign-in before its answer. Server events flow again from here on.
    virtual platform::rx::Observable<User> connect(const Authentication& authentication);
    // Suspends through the control channel under the background task "Suspend action". An
    // answer that does not come within controlTimeout ends in disconnected and ends the task.
    // While a sign-in is under way on the connection (its handshake or login out, or the deletion
    // of a session it made) it does nothing: that suspension would be the replaced session's, and
    // it would cut the sign-in off.
    virtual void suspend();
    // Resumes on a new socket that presents the kept connection id; within controlTimeout, or
    // the state becomes disconnected. A session that is not live (never signed in, ended by a
    // logout or by the server) is not resumed: the call, or the resume recorded behind a
    // suspension, does nothing; a logout that succeeds while the socket is being made stops it and
    // the state becomes disconnected. When a deletion of the session ended without the server's
    // word (timed out), the answered resume renews the session at once before the state becomes
    // connected: "session gone" ends the session instead (signed out, disconnected), any other
    // failure leaves it to the renewal that runs on.
    virtual void resume();
    // Subscribing deletes the session: renewal stops while the deletion is out, and the session
    // is logging out until the deletion's own outcome, even when every subscriber has let go of
    // it. Success (the server's answer, or its "session gone") ends the session and then holds
    // back the server events until the next sign-in (the event handlers stay subscribed for it).
    // Any failure leaves the user signed in and renewal running again; one whose outcome is
    // unknown (a time-out) is settled by the server's next word on the session: the next logout,
    // the resume's check, or a renewal sent after it and answered (success: not deleted). A
    // session the server found gone while the deletion was out stays ended, and the logout
    // succeeds. The deletion runs to its own outcome even if the client goes away meanwhile: every
    // subscriber hears one end. A stream nobody subscribes to stops and sends nothing. The
    // deletion goes out on the socket the client holds when it is sent: one that a new sign-in
    // replaces before the answer carries it again on the new socket.
    // The logout belongs to the sign-in of the moment logout() is called, whenever it is
    // subscribed: it deletes the session of the user signed in then, and touches nothing of a
    // later sign-in's (its phase, renewal, held resumes, the sharing of its own deletion); once a
    // connect has begun after the logout was made, the answer holds nothing back: the events are
    // the new session's (a successful sign-in lets them flow in any case).
    // A logout of the session whose deletion is under way or has succeeded shares that
    // deletion and its outcome rather than sending another one.
    virtual platform::rx::Observable<platform::Unit> logout();

    // The latest signed-in user; kept once the session ended (see session() for whether it is live).
    virtual std::optional<User> userSession() const;
    // Puts `user` in place as signed in (without starting renewal), or with nothing signs out and
    // ends renewal.
    virtual void setUserSession(std::optional<User> user);

    // The session's life at this moment.
    SessionLife session() const;
    // Takes back sign-in `user`'s session (its caller found that it must not stand: its
    // registration failed, a logout overtook it): when it is still the client's live session,
    // nobody is signed in from here on (renewal over) and its deletion goes out, unless a logout's
    // deletion of it is out already (that one goes on; its failure no longer signs it in again).
    // Its end, or a newer session in its place, is left as it is.
    void abandonSession(const User& user);
    // A session that ended: deleted by a logout, or found gone by the server.
    struct SessionEnd {
        User user;
    };
    // Hot: each session end once, on the reply thread of the answer that ended it.
    platform::rx::Observable<SessionEnd> sessionEnds() const { return sessionEnds_.asObservable(); }
    // Hot: one element after each change of the session's phase (a sign-in taken in, a logout
    // begun, failed or done, the server's end, a sign-in taken back), on the thread that made it,
    // before anyone waiting for that change's operation hears of it.
    platform::rx::Observable<platform::Unit> sessionChanges() const { return sessionChanges_.asObservable(); }

    // The process-wide client state: current state first, then every change.
    platform::rx::Observable<States::State> states() const;

    const std::string& korURL() const { return korURL_; }
    const SocketHolder& socketClient() const { return socketClient_; }
    const std::shared_ptr<KorEventHandler>& korEventHandler() const { return korEventHandler_; }
    const std::shared_ptr<SocketBuilder>& socketBuilder() const { return socketBuilder_; }
    std::optional<CapabilityValidator> capabilityValidator() const;
    std::optional<platform::device::BackgroundTaskIdentifier> suspendTask() const;

    // --- Feature services (KorClientServices.cpp)

    // A new service at each call, over the shared socket holder and the signed-in user's header.
    // callService() and resolverService() are for a signed-in client; the others throw
    // CapabilityError while no user is signed in.
    std::shared_ptr<CallService> callService();
    std::shared_ptr<ResolverService> resolverService();
    std::shared_ptr<ChatService> chatService();
    std::shared_ptr<ContactService> contactService();
    std::shared_ptr<PresenceService> presenceService();
    std::shared_ptr<ConferenceLogService> conferenceLogService();
    std::shared_ptr<GroupService> groupsService();
    // Also opens an upload socket on the file server; throws ApiClientError::invalidUrl for a
    // URL that cannot be used.
    std::shared_ptr<FileSharingService> fileSharingService(const std::string& uploadFileUrl);

    // The event handlers over the client's server events: each built on first read and then
    // kept (or replaced by assignment); none needs a signed-in user.
    std::shared_ptr<ChatEventHandler> chatEventHandler();
    std::shared_ptr<ContactEventHandler> contactEventHandler();
    void setContactEventHandler(std::shared_ptr<ContactEventHandler> handler);
    std::shared_ptr<PresenceEventHandler> presenceEventHandler();
    void setPresenceEventHandler(std::shared_ptr<PresenceEventHandler> handler);
    std::shared_ptr<ConferenceLogEventHandler> conferenceLogEventHandler();
    void setConferenceLogEventHandler(std::shared_ptr<ConferenceLogEventHandler> handler);
    std::shared_ptr<GroupEventHandler> groupEventHandler();
    void setGroupEventHandler(std::shared_ptr<GroupEventHandler> handler);
    std::shared_ptr<CallEventHandler> callEventHandler();
    void setCallEventHandler(std::shared_ptr<CallEventHandler> handler);

    // Every chat the server announces, as a new Chat joined at once (the join's failure is only
    // logged), per subscriber. Completes once the client is gone.
    platform::rx::Observable<std::shared_ptr<Chat>> newChatEvent();
    void setNewChatEvent(platform::rx::Observable<std::shared_ptr<Chat>> stream);

protected:
    KorClient(std::string korURL, bool acceptsSelfSignedCertificates, Environment environment);

    // The deletion request of `user`'s session, built at the logout's call and sent on its
    // subscription: one empty value on success.
    virtual platform::rx::Observable<platform::Unit> sessionDeletion(const User& user);
    // The server found `user`'s session gone (its answer to a renewal or to a resume's check): the
    // session ends here, unless it is no longer the live one. For a stand-in of the server too.
    void sessionGone(const User& user);

private:
    struct DeletionRun;
    struct SignInRun;
    // Sends `signIn` for `run` and follows it to its own end, whoever still listens.
    void runSignIn(const std::shared_ptr<SignInRun>& run, platform::rx::Observable<User> signIn);
    void signInEnded(const std::shared_ptr<SignInRun>& run, std::optional<User> user, platform::rx::Error error);
    // Deletes a session that the client never took in, on `run`'s socket, which then stops when it
    // was replaced meanwhile.
    void deleteStray(const std::shared_ptr<SignInRun>& run, const User& user);
    void signInOver(const std::shared_ptr<SignInRun>& run);
    // Ends `run` for its caller unless its session was taken in already (false then); either way
    // its caller is done with it.
    bool giveUp(const std::shared_ptr<SignInRun>& run);
    // A socket that a newer one replaced: stopped now, or once the login out on it ended.
    void retire(const std::shared_ptr<PipeKit::SocketClient>& socket);
    // Joins or starts the deletion of `user`'s session, made by a logout of sign-in `epoch`.
    platform::rx::Observable<platform::Unit> joinDeletion(const User& user, std::uint64_t epoch,
                                                          platform::rx::Observable<platform::Unit> request);
    void deletionEnded(const std::shared_ptr<DeletionRun>& run, bool deleted, platform::rx::Error error);
    // Renewal is started and stopped as decided under the lock with the phase: each decision takes
    // a new generation, and only the latest one's ticks renew.
    platform::rx::Disposable stopRenewalLocked();
    void startRenewal(std::uint64_t generation);
    void stopRenewal(std::uint64_t generation);
    // After a deletion whose outcome was never known: the resumed session is renewed at once, and
    // its answer decides between connected and ended.
    void confirmResumedSession();
    void start();
    void listenForStateChanges();
    void onState(States::State state);
    // Takes `user` in as the signed-in session; what it replaced, when that was live.
    std::optional<User> signedInLocked(const User& user, platform::rx::Disposable& previousRenewal);
    // The server answered a question about `user`'s session (a renewal, a resume's check) with
    // success: a deletion of unknown outcome begun before the question is settled as not done.
    void sessionConfirmed(const User& user, std::uint64_t deletionsWhenAsked);
    platform::rx::Observable<platform::Unit> renewSession(std::uint64_t generation);
    bool sessionActive() const;
    std::shared_ptr<ControlDeadline> makeDeadline() const;

    const std::string korURL_;
    SocketHolder socketClient_{nullptr};
    std::shared_ptr<KorEventHandler> korEventHandler_;
    std::shared_ptr<SocketBuilder> socketBuilder_;
    platform::rx::SchedulerPtr renewalScheduler_;
    platform::rx::SchedulerPtr timeoutScheduler_;
    std::shared_ptr<platform::device::BackgroundTasks> backgroundTasks_;

    mutable std::mutex mutex_;  // guards the members below; never held while calling out
    SessionLife session_;
    std::optional<CapabilityValidator> capabilityValidator_;
    std::optional<platform::device::BackgroundTaskIdentifier> suspendTask_;
    // Told each time connect() puts a new socket in place of another.
    const platform::rx::PublishSubject<platform::Unit> socketReplaced_;
    // The deletions of sessions, each while it runs or once it has succeeded (until the next
    // sign-in): the logouts of a session share its deletion.
    std::vector<std::shared_ptr<DeletionRun>> deletions_;
    // The sign-ins whose login (or the deletion of the session it made) is out, each with the
    // socket it went out on.
    std::vector<std::shared_ptr<SignInRun>> signIns_;
    // The sign-ins begun, while anyone holds them: one under way owns its connection.
    std::vector<std::weak_ptr<SignInRun>> connecting_;
    // The running renewal and the generation of the latest start or stop.
    platform::rx::Disposable renewal_;
    std::uint64_t renewalGeneration_ = 0;
    const platform::rx::PublishSubject<SessionEnd> sessionEnds_;
    const platform::rx::PublishSubject<platform::Unit> sessionChanges_;

    // The event handlers and the new-chat stream, built on first read (KorClientServices.cpp).
    struct Features;
    std::shared_ptr<Features> features();
    std::mutex featuresMutex_;
    std::shared_ptr<Features> features_;

    platform::rx::DisposeBag disposeBag_;
};

}  // namespace KorKit
