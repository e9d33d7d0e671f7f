#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "KorKit/Client/KorClient.hpp"
#include "KorKit/User/User.hpp"
#include "VelmoKit/Stack/Stack.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

// The one place that decides every call to the media stack (registration, logout, resume), so that
// the media side follows the application-server session whatever order a sign-in, a logout, the
// server's end of the session, a suspend and a resume run in, on any threads.
//
// The rule: the media side should be logged in exactly while the session is signed in (live and
// no logout under way) and the application's last ask for it was to be in (a sign-in or a resume,
// not a suspend or a logout of that sign-in). Each ask, and each end of the session, records itself
// and then runs a step; steps run one at a time, in order, and each reads the session's phase
// (under the session's lock) and the last ask, and makes the one call that closes the difference
// between what the media side should be and what it was last told: a logout when it should be out
// and was not last told so, a resume for a resume asked since the last one while it should be in.
// A registration runs as a step of its own, only for the signed-in user's session. So once a
// logout has succeeded or the server has ended the session, the media side's last call for that
// session is a logout: the step that follows the end sees it, whatever ran on other threads before.
//
// The application's asks count in the order they are made: a suspend's or resume's at the call, a
// logout's when it begins (called, or its stream subscribed). Each belongs to the session that was
// the client's when it was made. A sign-in's registration asks to be in unless an ask made for its
// own session (once the application server had answered the sign-in) is in force: a suspend or
// resume made while the sign-in was under way was the replaced session's, as the
// application-server client counts it too. A logout belongs to the session it deletes: one whose
// session is no longer the client's (a newer sign-in replaced it) is no ask of the current one's.
// A logout or suspend ask hears the outcome of the logout call that is the media side's last word
// once its step has run (the one it made, or the one already made before it); when the media side
// should be in by then (a later resume or sign-in overtook the ask) it succeeds at once.
//
// Threads: every member may be called from any thread. A step runs on the thread that asked, or,
// when a step is running elsewhere (or in a call made from inside a step), on that step's thread
// after it: an ask may return before its step ran. No lock is held while calling the stack or
// delivering. Outcomes are delivered on the thread the stack delivers them on, or on the step's
// thread when known at once.
class MediaSide : public std::enable_shared_from_this<MediaSide> {
public:
    static std::shared_ptr<MediaSide> create(std::shared_ptr<KorKit::KorClient> korClient, std::shared_ptr<Stack> stack);
    ~MediaSide();

    const std::shared_ptr<Stack>& stack() const { return stack_; }

    // Cold: on subscription a step registers `user` with the media stack if the session is still
    // that user's and signed in (no logout recorded, not ended, not replaced), and fails with
    // clientNotReady otherwise; then it delivers the registration's outcome. Letting go of it lets
    // go of the registration's answer.
    platform::rx::Observable<platform::Unit> registerFor(const KorKit::User& user);
    // The application asks to be in again.
    void resume();
    // Cold: on subscription the application asks to be out (suspend); delivers the outcome of the
    // logout call that serves the ask.
    platform::rx::Observable<platform::Unit> suspend();
    // Cold: on subscription, a logout of the session `of` (none: nobody was signed in when it was
    // made) asks to be out, unless a newer session is the client's by then; delivers as suspend().
    platform::rx::Observable<platform::Unit> logout(std::optional<KorKit::Session> of);

private:
    enum class Told { unknown, in, out };
    struct Call;
    struct Waiter;
    struct Registration;

    MediaSide(std::shared_ptr<KorKit::KorClient> korClient, std::shared_ptr<Stack> stack)
        : korClient_(std::move(korClient)), stack_(std::move(stack)) {}
    void followSessionEnds();
    // A logout (`logout`: of the session `of`) or a suspend.
    platform::rx::Observable<platform::Unit> askOut(bool logout, std::optional<KorKit::Session> of);
    // The session that is the client's now; under the lock.
    std::optional<KorKit::Session> currentSessionLocked() const;
    // Puts an ask made now, for `current`, in force; under the lock.
    void askLocked(bool in, std::optional<KorKit::Session> current);
    // Runs the steps due, unless another thread (or an outer frame of this one) is running them.
    void drain();
    void step();
    void registerNow(const std::shared_ptr<Registration>& registration);
    void reconcile();

    const std::shared_ptr<KorKit::KorClient> korClient_;
    const std::shared_ptr<Stack> stack_;

    std::mutex mutex_;  // guards the members below; never held while calling out
    // Whether the ask in force is to be in, and the session that was the client's when it was made.
    bool wantsIn_ = true;
    std::optional<KorKit::Session> inForceFor_;
    // Resumes asked, and those a step has looked at.
    std::uint64_t resumesAsked_ = 0;
    std::uint64_t resumesSeen_ = 0;
    Told told_ = Told::unknown;
    // The logout call that told the media side it is out, while that is its last word.
    std::shared_ptr<Call> lastLogout_;
    std::deque<std::shared_ptr<Registration>> registrations_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
    bool running_ = false;
    bool due_ = false;

    platform::rx::DisposeBag disposeBag_;
};

}  // namespace VelmoKit
