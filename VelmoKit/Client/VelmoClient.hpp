#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KorKit/Client/KorClient.hpp"
#include "KorKit/Client/States.hpp"
#include "VelmoKit/Client/Auth.hpp"
#include "VelmoKit/Client/SessionSides.hpp"
#include "VelmoKit/Client/Model/VelmoService.hpp"
#include "VelmoKit/Client/UserBoundSlot.hpp"
#include "VelmoKit/Client/VelmoClientOptions.hpp"
#include "VelmoKit/Contact/Contacts.hpp"
#include "VelmoKit/Group/Groups.hpp"
#include "VelmoKit/Media/MediaInfo.hpp"
#include "VelmoKit/Presence/Presences.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"
#include "VelmoKit/Stack/Stack.hpp"
#include "platform/device/BackgroundTasks.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

class Chats;
class Conferences;
class Invitations;
class UserResolver;

// The application's way into the kit: one process-wide instance (`client()`), replaced as a whole
// by `configure`. Each instance owns one application-server client and one media stack; the
// sign-in object and the camera information are built from them on first read and kept. The
// services (chats, contacts, groups, presences, conferences, invitations) are built on first
// read for the signed-in user's session and kept for it: after a new sign-in, read them again
// (and set their delegates again). Once the session ended (a logout deleted it, or the server
// found it gone), none of its services is handed out any more (the read is refused as before
// sign-in). A service the session refuses
// is not kept, so a read after sign-in or registration builds it. It also suspends and resumes the whole session around the
// application's background time.
//
// The client state (the delegate's, the state stream's) is connected only while both ends are up:
// a drop of the application-server connection or of the signalling session makes it
// disconnected, each side's outage stands on its own, and the state comes back only once both
// sides are back. A signalling login on a connection that came back by itself is tried again
// while it fails; one refused for good (the credentials) leaves the state disconnected until the
// next sign-in or resume. A logout, or a sign-in of another user, ends what waited for the
// signalling session it replaces (a conference's leave after its media end, cancellations of
// invitations written while the connection was down): nothing of it goes out later. A logout
// that finds nothing left to end on the signalling side (an earlier logout closed that
// connection already) succeeds.
//
// Both sides follow the session and the application's last call. Every suspend and resume of the
// application server and every call to the media stack (the sign-in's registration, the logouts of
// a logout, a suspend and the session's end, the resumes) is decided in one place, SessionSides,
// which states the rule: whatever order a logout, the server's end of the session, suspend(),
// resume() and a new sign-in run in, on any threads, both sides end as the call made last says,
// and once a logout has succeeded or the server has ended the session, the media side's last call
// for that session is a logout, never a resume.
//
// Threads: every operation may be called from any thread; the member slots and the process-wide
// slot have locks of their own, never held while calling out. The state stream and the delegate
// deliver on the thread that changed the state (see Auth for the sign-in's threads). Both sides
// are called on the thread of the call that asked, or on the thread of a step already running (a
// resume held behind a logout: the thread that delivered that logout's failure); see SessionSides.
class VelmoClient : public std::enable_shared_from_this<VelmoClient> {
public:
    using Options = VelmoClientOptions;

    // What tests and embedders may replace; empty fields get the real ones, built from the options.
    struct Environment {
        std::shared_ptr<KorKit::KorClient> korClient;
        std::shared_ptr<Stack> stack;
        std::shared_ptr<platform::device::BackgroundTasks> backgroundTasks;
    };

    // The stream forms. Holds its client.
    class Reactive {
    public:
        explicit Reactive(std::shared_ptr<VelmoClient> client) : client_(std::move(client)) {}
        // Every state of the application-server client after the moment of subscription (the
        // current one is not repeated). Never completes.
        platform::rx::Observable<KorKit::States::State> state() const;

    private:
        std::shared_ptr<VelmoClient> client_;
    };

    // The process-wide instance; made with default options on the first read, once even when
    // several threads read it first.
    static std::shared_ptr<VelmoClient> client();
    // Makes a new instance with `options` and puts it in the process-wide slot. The previous one
    // is released as it is: neither suspended nor logged out.
    static void configure(const Options& options, Environment environment = {});
    // The global WebRTC set-up; the application calls it once before any media is used.
    static void configureRTC();

    std::shared_ptr<ClientStateDelegate> delegate() const;
    // Reaches only an `auth` built after this call.
    void setDelegate(const std::shared_ptr<ClientStateDelegate>& delegate);

    std::shared_ptr<MediaInfo> mediaInfo();
    void setMediaInfo(std::shared_ptr<MediaInfo> mediaInfo);
    // None until the media stack is registered (nothing is kept then); afterwards built once for
    // the signed-in user.
    std::shared_ptr<Invitations> invitations();
    void setInvitations(std::shared_ptr<Invitations> invitations);
    std::shared_ptr<Conferences> conferences();
    void setConferences(std::shared_ptr<Conferences> conferences);
    // The resolver of user references the signed-in user's services share; built on first read
    // for each sign-in.
    std::shared_ptr<UserResolver> userResolver();
    // Built with the delegate of the moment of its first read.
    std::shared_ptr<Auth> auth();
    void setAuth(std::shared_ptr<Auth> auth);

    // The signed-in user's chats, with file sharing on the options' file server.
    VelmoService<Chats> chats();
    void setChats(VelmoService<Chats> chats);

    VelmoService<Groups> groups();
    void setGroups(VelmoService<Groups> groups);

    // The signed-in user's contacts: the contact service over the device address book, or the
    // capability error that refused it (also while the user's credential is not known).
    VelmoService<Contacts> contacts();
    void setContacts(VelmoService<Contacts> contacts);
    // The signed-in user's presence service, or the capability error that refused it.
    VelmoService<Presences> presences();
    void setPresences(VelmoService<Presences> presences);

    // For the application going to the background: drops the server-side contacts from the
    // contact cache (the next contact list fetches them again), suspends the application-server session and
    // logs the media stack out under the background task "Suspend session", which ends once the
    // media side is out whatever the outcome (its logout ended, or it was out already; or with
    // this instance). The application-server
    // session is suspended also while only the signalling side is out (the state then shows
    // disconnected). Returns at once; the application-server side reports through the client
    // state, a failed stack logout is logged at error level.
    void suspend();
    // For the application coming back: resumes both sides, and drops the cached contacts and
    // presences, since what the servers pushed meanwhile was lost (the next reads fetch them again).
    // With nobody signed in (before the first sign-in, or once the session ended: a logout deleted it
    // or the server found it gone) there is nothing to resume: it does nothing, so no login goes to
    // any server and no automatic login again starts; the state stays as it is. A logout that failed
    // leaves the user signed in: the session resumes like any other, and a later logout can reach the
    // server. When that failed logout's outcome was never known (its deletion timed out), the
    // application server's resume asks the server about the session before the state becomes
    // connected: "session gone" ends it (the user is signed out, the media stack logged out, the
    // state disconnected). While a logout is under way (its deletion out, until that deletion's own
    // answer or time-out, whether or not anyone still listens) the resume is held back: it takes
    // effect when that logout fails (in the step that follows the failure, on the thread that
    // delivered it unless a step is running on another), and is dropped when the logout succeeds,
    // the server ends the session, a new sign-in begins (a held resume belongs to the session it was
    // asked for) or the application suspends meanwhile (a second resume is held in its place). The look at the session and the holding back are
    // one step with the logout's outcome: after a successful logout nothing resumes. The
    // application-server side judges the session once more when it would build its resume socket
    // (a resume recorded behind a suspension included) and resumes nothing for a session that ended
    // meanwhile; the media side is resumed only while the session is signed in when its turn comes
    // (see above). "Session gone" in answer to the resume's check ends the session even while a
    // logout is out (that logout then succeeds), and so does a refusal (403), as for a renewal.
    // Returns at once (the media side's call may be made by a step running on another thread just
    // after); a failed stack resume is logged at error level, and the
    // signalling side then logs in again by itself as after a drop (unless the server refused the
    // login for good): until it is back, the state stays disconnected, even once the application
    // server has answered its own resume. The cached contacts and presences are dropped the same way
    // when the application-server connection comes back by itself after a drop (once the server has
    // taken the session back on it).
    void resume();

    Reactive reactive() { return Reactive(shared_from_this()); }

    const Options& options() const { return clientOptions_; }

private:
    VelmoClient(Options options, Environment environment);

    // The signed-in user while the session is live: none before sign-in and once it ended.
    std::optional<KorKit::User> liveUser() const;
    // Throws the capability error naming `capability` while no session is live.
    void requireLiveSession(const char* capability) const;
    // The key the services are kept under: the signed-in user's id and session, none while
    // nobody is signed in.
    std::optional<std::string> signedInUser() const;

    const Options clientOptions_;
    const std::shared_ptr<KorKit::KorClient> korClient_;
    const std::shared_ptr<Stack> stack_;
    const std::shared_ptr<platform::device::BackgroundTasks> backgroundTasks_;
    // Decides every suspend and resume of both sides and every call to the stack.
    const std::shared_ptr<SessionSides> sides_;

    mutable std::mutex mutex_;  // guards the members below
    std::weak_ptr<ClientStateDelegate> delegate_;
    std::shared_ptr<MediaInfo> mediaInfo_;
    std::shared_ptr<Auth> auth_;

    UserBoundSlot<std::shared_ptr<Invitations>> invitations_;
    UserBoundSlot<std::shared_ptr<Conferences>> conferences_;
    UserBoundSlot<std::shared_ptr<UserResolver>> userResolver_;
    UserBoundSlot<VelmoService<Chats>> chats_;
    UserBoundSlot<VelmoService<Groups>> groups_;
    UserBoundSlot<VelmoService<Contacts>> contacts_;
    UserBoundSlot<VelmoService<Presences>> presences_;

    platform::rx::DisposeBag disposeBag_;
};

}  // namespace VelmoKit
