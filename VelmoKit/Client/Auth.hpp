#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "KorKit/Client/KorClient.hpp"
#include "KorKit/Client/States.hpp"
#include "KorKit/User/UserDetail.hpp"
#include "VelmoKit/Client/SessionSides.hpp"
#include "VelmoKit/Client/Model/VelmoClientError.hpp"
#include "VelmoKit/Client/Model/VelmoTask.hpp"
#include "VelmoKit/Stack/Stack.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

// The application's follower of the application-server client state. Held weakly by the kit.
class ClientStateDelegate {
public:
    virtual ~ClientStateDelegate() = default;
    virtual void clientStateChanged(KorKit::States::State state) = 0;
};

// Signs the user in (the application server, then the media stack's registration, as one operation)
// and out (both sides), and forwards the client state to the delegate it was built with.
// Only 401 and 403 are wrong credentials; every other failure is an internal error that names its
// cause. A registration that fails after the application-server sign-in undoes that sign-in, and
// only that attempt's own session: no session is left renewing behind a failed connect. A logout
// made while a sign-in is under way overtakes it: that sign-in fails and leaves nothing registered
// or signed in, whenever its answer comes (its session is deleted). The one exception is a logout
// made when nobody is signed in (during a first sign-in, say): it fails with clientNotReady and
// touches nothing on either side, whenever it is subscribed, so it overtakes no sign-in. A sign-in
// whose caller lets go of it before its answer is not taken in either: its session is deleted. A logout belongs to the sign-in of the moment it was made (logout() called, or its
// stream built), whenever it is subscribed: it deletes that sign-in's session, and neither
// overtakes, holds back the events of, nor logs out the media side of a sign-in begun after it.
// Once a logout has ended the session, the client hands out none of its services any more. The
// server's word is final: a deletion answered "session gone" is a successful logout. A logout that
// fails (its deletion timed out or refused) leaves the session live, renewing and the user signed
// in: a later logout tries again, and a deletion whose outcome was never known is settled by the
// server's next word on the session (its answer to a later logout, a resume's check or a renewal).
// The logout is under way, for resume and renewal, from the moment its deletion goes out until
// that deletion's own outcome, even once the caller has let go of it or the client has gone away
// (see KorKit::KorClient::logout); it is recorded in the session before either side is told. When
// the server ends the session (a renewal or a resume finds it gone or is refused, 401, 403 or 404),
// also while a logout is out, the session's cached contacts are dropped; the application learns it
// from the state, which becomes disconnected, and a logout out at that moment succeeds whatever its
// deletion's own outcome.
//
// The media side follows the session: Auth makes no call to the media stack itself but asks the
// client's SessionSides, which decides every call in order from the session's phase and the
// application's last ask, so that once a logout has succeeded or the server has ended the session, the media side's
// last call for that session is a logout. A logout's media part is the outcome of the logout call
// that is the media side's last word (made for it, or already made by an earlier suspend or logout);
// it succeeds at once when nothing is left to log out for it (a later sign-in or resume is the
// last ask).
//
// Threads: connect and logout may be called from any thread. A completion runs once, on the
// thread that delivered the outcome (the reply thread of the server that answered last), or on
// the caller's thread for a failure found before any request; never once the Auth is gone. The
// delegate receives the current state on the thread of the first connect, then each change on the
// thread that made it. What Auth does when the server ends the session runs on the thread of the
// answer that ended it.
class Auth : public std::enable_shared_from_this<Auth> {
public:
    using Completion = std::function<void(VelmoTask<platform::Unit, VelmoClientError>)>;

    // The stream forms. Holds its Auth.
    class Reactive {
    public:
        explicit Reactive(std::shared_ptr<Auth> auth) : auth_(std::move(auth)) {}
        // The sign-in without state forwarding: the application-server socket is replaced at the
        // call, the requests go out on subscription; one unit value once both steps succeeded.
        platform::rx::Observable<platform::Unit> connect(const KorKit::Authentication& authentication) const;
        // Both logouts; one unit value once both answered. Built, it changes nothing on either
        // side (no deletion, renewal going on, the media side untouched), but it belongs to the
        // sign-in of that moment: each subscription is a logout of that sign-in, and one made
        // while its deletion is out shares that deletion.
        platform::rx::Observable<platform::Unit> logout() const;

    private:
        std::shared_ptr<Auth> auth_;
    };

    // Over the sides that decide every suspend, resume and media call of `korClient`'s session (one
    // per client: two would each decide the calls to one stack).
    static std::shared_ptr<Auth> create(std::shared_ptr<KorKit::KorClient> korClient, std::shared_ptr<SessionSides> sides,
                                        std::weak_ptr<ClientStateDelegate> delegate);

    // The detail of the user the application-server client holds: none before the first
    // successful sign-in, and none after a sign-in undone because its registration failed. A
    // successful sign-in replaces it; a logout and a sign-in that fails at the application server
    // leave the last user's detail in place. So a value here does not mean that someone is
    // signed in now: the client state says that.
    std::optional<KorKit::UserDetail> user() const;
    // Starts the state forwarding (once for the life of this Auth), then signs in.
    void connect(const KorKit::Authentication& authentication, Completion task);
    void logout(Completion task);
    Reactive reactive() { return Reactive(shared_from_this()); }

    // The failure of a sign-in or logout as the application sees it.
    static VelmoClientError adapt(const std::exception_ptr& error);

private:
    Auth(std::shared_ptr<KorKit::KorClient> korClient, std::shared_ptr<SessionSides> media,
         std::weak_ptr<ClientStateDelegate> delegate)
        : korClient_(std::move(korClient)), media_(std::move(media)), delegate_(std::move(delegate)) {}

    platform::rx::Observable<platform::Unit> signIn(const KorKit::Authentication& authentication);
    platform::rx::Observable<platform::Unit> signOut();
    void listenSessionStateChanges();
    // Ends the application-server session that a sign-in made (`user`), when it is still the
    // client's signed-in session; touches nothing else. The media side follows by itself.
    void undoSignIn(const KorKit::User& user);
    // Whether a logout made while sign-in `attempt` was under way or later has begun.
    bool overtaken(std::uint64_t attempt) const;
    void logoutBegins(std::uint64_t madeAt);
    void followSessionEnds();
    // The client's session ended, by a logout's deletion or by the server's word.
    void sessionEnded(const KorKit::KorClient::SessionEnd& end);

    const std::shared_ptr<KorKit::KorClient> korClient_;
    const std::shared_ptr<SessionSides> media_;
    const std::weak_ptr<ClientStateDelegate> delegate_;
    std::atomic<bool> forwarding_{false};
    // Sign-ins begun, and the latest sign-in that a begun logout was made during or after: a
    // sign-in that a logout overtook fails and ends its own session.
    std::atomic<std::uint64_t> attempts_{0};
    std::atomic<std::uint64_t> overtakenUpTo_{0};
    platform::rx::DisposeBag disposeBag_;
};

}  // namespace VelmoKit
