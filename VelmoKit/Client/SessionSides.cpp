#include "VelmoKit/Client/SessionSides.hpp"

#include <atomic>
#include <exception>

#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/VelmoLog.hpp"
#include "platform/rx/Subjects.hpp"

namespace VelmoKit {

using platform::Unit;
using platform::rx::Observable;
using platform::rx::Observer;

// One media logout call: its outcome, once known, for every ask it serves, also for one that joins
// after it ended.
struct SessionSides::Call {
    struct Outcome {
        platform::rx::Error error;  // none: logged out
    };
    const platform::rx::BehaviorRelay<std::optional<Outcome>> outcome{std::nullopt};

    void end(platform::rx::Error error) const {
        if (!outcome.value()) outcome.accept(Outcome{std::move(error)});
    }
    bool failed() const {
        const auto known = outcome.value();
        return known && known->error;
    }
    Observable<Unit> stream() const {
        return outcome.asObservable()
            .filter([](const std::optional<Outcome>& known) { return known.has_value(); })
            .take(1)
            .flatMap([](const std::optional<Outcome>& known) {
                if (known->error) return Observable<Unit>::error(known->error);
                return Observable<Unit>::just(Unit{});
            });
    }
};

// An ask to be out (a suspend or a logout) waiting for the step that serves it.
struct SessionSides::Waiter {
    explicit Waiter(Observer<Unit> observer) : observer(std::move(observer)) {}
    const Observer<Unit> observer;
    const platform::rx::SerialDisposable listening;
};

// A sign-in's registration waiting for its step, then its answer.
struct SessionSides::Registration {
    Registration(KorKit::User user, Observer<Unit> observer) : user(std::move(user)), observer(std::move(observer)) {}
    const KorKit::User user;
    const Observer<Unit> observer;
    const platform::rx::SerialDisposable answer;
    std::atomic<bool> letGo{false};
};

std::shared_ptr<SessionSides> SessionSides::create(std::shared_ptr<KorKit::KorClient> korClient, std::shared_ptr<Stack> stack,
                                                   std::function<void()> whenResuming) {
    std::shared_ptr<SessionSides> sides(new SessionSides(std::move(korClient), std::move(stack), std::move(whenResuming)));
    sides->followSession();
    return sides;
}

SessionSides::~SessionSides() = default;

void SessionSides::followSession() {
    // Whatever changed the session (a sign-in taken in, a logout begun, failed or done, the
    // server's end), the step after it reads the new phase and has the last word on both sides.
    std::weak_ptr<SessionSides> weakSelf = weak_from_this();
    korClient_->sessionChanges()
        .subscribe([weakSelf](Unit) {
            if (const auto self = weakSelf.lock()) self->drain();
        })
        .disposed(disposeBag_);
}

namespace {

// The session that is the client's now. Read under the sides' lock (the client takes its own only
// for the read and never calls in here), so that asks and registrations are told apart by the
// session each found, in the order they were made.
std::optional<KorKit::Session> sessionOf(const KorKit::SessionLife& life) {
    return life.user ? std::optional<KorKit::Session>(life.user->session) : std::nullopt;
}

bool refusedAsNotReady(const platform::rx::Error& error) {
    const auto* transport = platform::errorAs<PipeKit::ApiClientError>(error);
    return transport && transport->kind() == PipeKit::ApiClientError::Case::clientNotReady;
}

}  // namespace

void SessionSides::askLocked(bool in, std::optional<KorKit::Session> current) {
    wantsIn_ = in;
    inForceFor_ = std::move(current);
}

Observable<Unit> SessionSides::registerFor(const KorKit::User& user) {
    std::weak_ptr<SessionSides> weakSelf = weak_from_this();
    return Observable<Unit>::create([weakSelf, user](const Observer<Unit>& observer) {
        const auto self = weakSelf.lock();
        if (!self) {
            observer.onError(std::make_exception_ptr(PipeKit::ApiClientError::clientNotReady()));
            return platform::rx::Disposable();
        }
        auto registration = std::make_shared<Registration>(user, observer);
        {
            std::lock_guard lock(self->mutex_);
            self->registrations_.push_back(registration);
        }
        self->drain();
        return platform::rx::Disposable::create([registration] {
            registration->letGo = true;
            registration->answer.dispose();
        });
    });
}

void SessionSides::resume() {
    {
        std::lock_guard lock(mutex_);
        const auto life = korClient_->session();
        askLocked(true, sessionOf(life));
        lastAsk_ = ++asks_;
        suspendDue_ = false;
        resumeDue_ = true;
        resumeEpoch_ = life.epoch;
        resumeFor_ = sessionOf(life);
    }
    drain();
}

std::uint64_t SessionSides::logoutBegins() {
    std::lock_guard lock(mutex_);
    return ++asks_;
}

Observable<Unit> SessionSides::suspend() { return askOut(std::nullopt, 0); }

Observable<Unit> SessionSides::logout(const KorKit::Session& of, std::uint64_t begun) { return askOut(of, begun); }

Observable<Unit> SessionSides::askOut(std::optional<KorKit::Session> of, std::uint64_t begun) {
    std::weak_ptr<SessionSides> weakSelf = weak_from_this();
    return Observable<Unit>::create([weakSelf, of, begun](const Observer<Unit>& observer) {
        const auto self = weakSelf.lock();
        if (!self) {
            observer.onError(std::make_exception_ptr(PipeKit::ApiClientError::clientNotReady()));
            return platform::rx::Disposable();
        }
        auto waiter = std::make_shared<Waiter>(observer);
        {
            std::lock_guard lock(self->mutex_);
            auto current = sessionOf(self->korClient_->session());
            // A media logout that failed leaves its state unknown: an ask to be out tries again.
            if (self->told_ == Told::out && self->lastLogout_ && self->lastLogout_->failed()) self->told_ = Told::unknown;
            if (!of) {
                self->askLocked(false, std::move(current));
                self->lastAsk_ = ++self->asks_;
                self->suspendDue_ = true;
                self->resumeDue_ = false;
            } else if (current && KorKit::sameSession(*current, *of) && begun > self->lastAsk_) {
                // A resume asked before the logout began is overtaken by it; one asked after it
                // (also while the application server recorded the logout) stands, held until the
                // logout's outcome.
                self->askLocked(false, std::move(current));
                self->lastAsk_ = begun;
                self->resumeDue_ = false;
            }
            // Otherwise a logout of a session that a newer sign-in replaced: no ask of the current
            // one's; it still hears the media side's last word below.
            self->waiters_.push_back(waiter);
        }
        self->drain();
        return platform::rx::Disposable(waiter->listening);
    });
}

void SessionSides::drain() {
    {
        std::lock_guard lock(mutex_);
        due_ = true;
        if (running_) return;
        running_ = true;
    }
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!due_) {
                running_ = false;
                return;
            }
            due_ = false;
        }
        try {
            step();
        } catch (...) {
            // A step that threw must not leave the steps stopped for good.
            VelmoLog::sharedInstance().error(
                [] { return "Session step failed: " + platform::describe(std::current_exception()); });
        }
    }
}

void SessionSides::step() {
    // Registrations first, in the order asked: a sign-in's registration comes before whatever was
    // asked after it.
    for (;;) {
        std::shared_ptr<Registration> next;
        {
            std::lock_guard lock(mutex_);
            if (registrations_.empty()) break;
            next = std::move(registrations_.front());
            registrations_.pop_front();
        }
        registerNow(next);
    }
    reconcile();
}

void SessionSides::registerNow(const std::shared_ptr<Registration>& registration) {
    if (registration->letGo) return;
    const auto session = korClient_->session();
    // Only the signed-in session's user: a logout recorded for it, its end, or a newer sign-in's
    // session in its place leave nothing to register.
    if (session.phase != KorKit::SessionLife::Phase::signedIn || !session.user ||
        !KorKit::sameSession(session.user->session, registration->user.session)) {
        registration->observer.onError(std::make_exception_ptr(PipeKit::ApiClientError::clientNotReady()));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Asks made for an older session (while this sign-in was under way) are void for this one.
        if (!inForceFor_ || !KorKit::sameSession(*inForceFor_, registration->user.session)) {
            wantsIn_ = true;
            inForceFor_ = registration->user.session;
        }
        told_ = Told::in;
        registeredFor_ = registration->user.session;
        lastLogout_.reset();
    }
    const auto observer = registration->observer;
    registration->answer.set(stack_->registerFor(registration->user).subscribe(observer));
}

void SessionSides::reconcile() {
    const auto session = korClient_->session();
    enum class Media { none, logout, resume } media = Media::none;
    bool suspend = false;
    bool resume = false;
    bool retry = false;
    std::uint64_t number = 0;
    std::shared_ptr<Call> call;
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(mutex_);
        retry = std::exchange(retryDue_, false);
        suspend = std::exchange(suspendDue_, false);
        if (resumeDue_) {
            const auto current = sessionOf(session);
            const bool sameSignIn = session.epoch == resumeEpoch_ && current && resumeFor_ && KorKit::sameSession(*current, *resumeFor_);
            if (!sameSignIn || !session.live()) {
                // A newer sign-in began, or nothing is left to resume.
                resumeDue_ = false;
            } else if (session.phase == KorKit::SessionLife::Phase::signedIn) {
                resumeDue_ = false;
                resume = true;
            }
            // Otherwise a logout is under way: held until its outcome.
        }
        const bool shouldBeIn = wantsIn_ && session.phase == KorKit::SessionLife::Phase::signedIn;
        // Out, or not known, while it should be in (a resume came after a logout that failed, a
        // call failed): resumed, if what it holds is this session's registration.
        const bool registered = registeredFor_ && session.user && KorKit::sameSession(*registeredFor_, session.user->session);
        if (shouldBeIn) {
            if (resume || (registered && (told_ == Told::out || told_ == Told::unknown))) {
                media = Media::resume;
                told_ = Told::in;
                lastLogout_.reset();
            }
        } else {
            // Before any registration only an ask to be out calls the stack (which then refuses).
            if (told_ != Told::out && !(told_ == Told::none && waiters_.empty())) {
                media = Media::logout;
                told_ = Told::out;
                lastLogout_ = std::make_shared<Call>();
            }
            call = lastLogout_;
        }
        if (media != Media::none) number = ++mediaCalls_;
        waiters.swap(waiters_);
    }
    std::weak_ptr<SessionSides> weakSelf = weak_from_this();
    if (media == Media::logout) {
        // Told first, heard after: the asks below join the call they are served by.
        const auto made = call;
        // A logout no ask waits for (the session ended) must at least leave a trace when it fails.
        const bool unheard = waiters.empty();
        stack_->logout()
            .take(1)
            .subscribe([made](Unit) { made->end(nullptr); },
                       [made, weakSelf, unheard, number, retry](const platform::rx::Error& error) {
                           if (unheard)
                               VelmoLog::sharedInstance().error(
                                   [&] { return "Media stack logout failed: " + platform::describe(error); });
                           // Refused for want of a media client: nothing is logged in, so it is out.
                           const auto self = weakSelf.lock();
                           const bool again = self && !refusedAsNotReady(error) && self->mediaCallFailed(number, retry);
                           made->end(error);
                           if (again) self->drain();
                       },
                       [made] { made->end(nullptr); })
            .disposed(disposeBag_);
    } else if (media == Media::resume) {
        stack_->resume()
            .subscribe({},
                       [weakSelf, number, retry](const platform::rx::Error& error) {
                           // The signalling side logs in again by itself as after a drop (unless
                           // refused for good); until then the user is unreachable for invitations.
                           VelmoLog::sharedInstance().error(
                               [&] { return "Media stack resume failed: " + platform::describe(error); });
                           const auto self = weakSelf.lock();
                           if (self && self->mediaCallFailed(number, retry)) self->drain();
                       })
            .disposed(disposeBag_);
    }
    if (suspend) korClient_->suspend();
    if (resume) {
        if (whenResuming_) whenResuming_();
        korClient_->resume();
    }
    for (const auto& waiter : waiters) {
        if (call) {
            waiter->listening.set(call->stream().subscribe(waiter->observer));
        } else {
            // Overtaken by a later sign-in or resume: nothing is left to log out for this ask.
            waiter->observer.onNext(Unit{});
            waiter->observer.onCompleted();
        }
    }
}

bool SessionSides::mediaCallFailed(std::uint64_t number, bool retry) {
    std::lock_guard lock(mutex_);
    // Only while it is the media side's last call (a later one has the word), and only once: a
    // failed retry is reported and stands until the next ask.
    if (number != mediaCalls_ || retry) return false;
    told_ = Told::unknown;
    retryDue_ = true;
    return true;
}

}  // namespace VelmoKit
