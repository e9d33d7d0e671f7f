#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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

// The one place that decides every suspend and resume of the application-server client and every
// call to the media stack (registration, logout, resume), so that both sides follow the session
// and the application's last call whatever order a sign-in, a logout, the server's end of the
// session, suspends and resumes run in, on any threads.
//
// The rule: the media side should be logged in exactly while the session is signed in (live and
// no logout under way) and the application's last ask was to be in (a sign-in or a resume, not a
// suspend or a logout of that sign-in). The application server is suspended by a suspend and
// resumed by a resume, the later call counting. A resume asked while a logout is under way is held
// until that logout's outcome: it takes effect on both sides when the logout fails, and is dropped
// when the session ends, a new sign-in begins (a resume belongs to the sign-in it was asked
// under) or a later suspend comes. Each ask, and each change of the session (KorClient's
// sessionChanges()), records itself and then runs a step; steps run one at a time, in order, and
// each reads the session's phase (under the session's lock) and the asks, and makes the calls that
// close the difference between what each side should be and what it was last told: an
// application-server suspend or resume for one asked since the last step, a media logout when the
// media side should be out and was not last told so, a media resume for a resume asked since the
// last one while it should be in. The outcome of a media call is a change like any other: a call
// that fails leaves the media side's state unknown and runs the step once more (a failed retry
// is reported and stands until the next ask), so once a logout has succeeded or the server has ended the session, the
// media side's last call is a logout that did not fail, or its failure has been reported. A
// logout the stack refuses because it holds no media client (clientNotReady) leaves it out. A
// registration runs as a step of its own, only for the signed-in user's session.
//
// The application's asks count in the order they are made: a suspend's or resume's at the call, a
// logout's when it begins (its stream subscribed). Each belongs to the session that was the
// client's when it was made. A sign-in's registration asks to be in unless an ask made for its
// own session (once the application server had answered the sign-in) is in force. A logout
// belongs to the session it deletes: one made when nobody was signed in, or whose session is no
// longer the client's (a newer sign-in replaced it), is no ask at all. A logout or suspend ask
// hears the outcome of the media logout call that is the media side's last word once its step has
// run (the one it made, or the one already made before it); when the media side should be in by
// then (a later resume or sign-in overtook the ask) it succeeds at once.
//
// Threads: every member may be called from any thread. A step runs on the thread that asked, or,
// when a step is running elsewhere (or in a call made from inside a step), on that step's thread
// after it: an ask may return before its step ran. No lock is held while calling either side or
// delivering. Outcomes are delivered on the thread the stack delivers them on, or on the step's
// thread when known at once.
class SessionSides : public std::enable_shared_from_this<SessionSides> {
public:
    // `whenResuming` runs in the step that resumes the application server, just before it does.
    static std::shared_ptr<SessionSides> create(std::shared_ptr<KorKit::KorClient> korClient, std::shared_ptr<Stack> stack,
                                                std::function<void()> whenResuming = {});
    ~SessionSides();

    // Cold: on subscription a step registers `user` with the media stack if the session is still
    // that user's and signed in (no logout recorded, not ended, not replaced), and fails with
    // clientNotReady otherwise; then it delivers the registration's outcome. Letting go of it lets
    // go of the registration's answer.
    platform::rx::Observable<platform::Unit> registerFor(const KorKit::User& user);
    // The application asks to be in again, on both sides.
    void resume();
    // The application asks to be out: the application server suspends and the media side logs
    // out. Cold for the media side: the ask is made at subscription, and delivers the outcome of the
    // media logout call that serves it.
    platform::rx::Observable<platform::Unit> suspend();
    // Numbers a logout at the moment it begins, before the application server records it: a
    // suspend or resume asked from then on is later than the logout.
    std::uint64_t logoutBegins();
    // Cold: on subscription, a logout of the session `of`, begun as `begun`, asks the media side
    // to be out, unless that session is no longer the client's or a later ask was made since it
    // began; delivers as suspend().
    platform::rx::Observable<platform::Unit> logout(const KorKit::Session& of, std::uint64_t begun);

private:
    // What the media side was last told: nothing yet (no registration), in, out, or unknown (a
    // call failed).
    enum class Told { none, unknown, in, out };
    struct Call;
    struct Waiter;
    struct Registration;

    SessionSides(std::shared_ptr<KorKit::KorClient> korClient, std::shared_ptr<Stack> stack, std::function<void()> whenResuming)
        : korClient_(std::move(korClient)), stack_(std::move(stack)), whenResuming_(std::move(whenResuming)) {}
    void followSession();
    // A logout (`of`: its session, `begun`: its number) or a suspend (none).
    platform::rx::Observable<platform::Unit> askOut(std::optional<KorKit::Session> of, std::uint64_t begun);
    // Puts an ask made now, for `current`, in force; under the lock.
    void askLocked(bool in, std::optional<KorKit::Session> current);
    // Runs the steps due, unless another thread (or an outer frame of this one) is running them.
    void drain();
    void step();
    void registerNow(const std::shared_ptr<Registration>& registration);
    void reconcile();
    // Media call `number` failed: unless a later call was made since or the call was itself a
    // retry, the media side's state is unknown and one more step is due (true: run it).
    bool mediaCallFailed(std::uint64_t number, bool retry);

    const std::shared_ptr<KorKit::KorClient> korClient_;
    const std::shared_ptr<Stack> stack_;
    const std::function<void()> whenResuming_;

    std::mutex mutex_;  // guards the members below; never held while calling out
    // Whether the ask in force is to be in, and the session that was the client's when it was made.
    bool wantsIn_ = true;
    std::optional<KorKit::Session> inForceFor_;
    // Numbers the asks as made, and the latest one in force.
    std::uint64_t asks_ = 0;
    std::uint64_t lastAsk_ = 0;
    // The session whose registration the media side holds.
    std::optional<KorKit::Session> registeredFor_;
    // A suspend asked and not yet made on the application server.
    bool suspendDue_ = false;
    // A resume asked and not yet served, and the sign-in (the session's epoch) it was asked under.
    bool resumeDue_ = false;
    std::uint64_t resumeEpoch_ = 0;
    std::optional<KorKit::Session> resumeFor_;
    // A failed media call asks for one more step.
    bool retryDue_ = false;
    Told told_ = Told::none;
    // Counts the media calls made: a failure speaks only for the last one.
    std::uint64_t mediaCalls_ = 0;
    // The logout call that told the media side it is out, while that is its last word.
    std::shared_ptr<Call> lastLogout_;
    std::deque<std::shared_ptr<Registration>> registrations_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
    bool running_ = false;
    bool due_ = false;

    platform::rx::DisposeBag disposeBag_;
};

}  // namespace VelmoKit
