#include "VelmoKit/Client/MediaSide.hpp"

#include <atomic>
#include <exception>

#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/VelmoLog.hpp"
#include "platform/rx/Subjects.hpp"

namespace VelmoKit {

using platform::Unit;
using platform::rx::Observable;
using platform::rx::Observer;

// One logout call to the stack: its outcome, once known, for every ask it serves, also for one
// that joins after it ended.
struct MediaSide::Call {
    struct Outcome {
        platform::rx::Error error;  // none: logged out
    };
    const platform::rx::BehaviorRelay<std::optional<Outcome>> outcome{std::nullopt};

    void end(platform::rx::Error error) const {
        if (!outcome.value()) outcome.accept(Outcome{std::move(error)});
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
struct MediaSide::Waiter {
    explicit Waiter(Observer<Unit> observer) : observer(std::move(observer)) {}
    const Observer<Unit> observer;
    const platform::rx::SerialDisposable listening;
};

// A sign-in's registration waiting for its step, then its answer.
struct MediaSide::Registration {
    Registration(KorKit::User user, Observer<Unit> observer) : user(std::move(user)), observer(std::move(observer)) {}
    const KorKit::User user;
    const Observer<Unit> observer;
    const platform::rx::SerialDisposable answer;
    std::atomic<bool> letGo{false};
};

std::shared_ptr<MediaSide> MediaSide::create(std::shared_ptr<KorKit::KorClient> korClient, std::shared_ptr<Stack> stack) {
    std::shared_ptr<MediaSide> side(new MediaSide(std::move(korClient), std::move(stack)));
    side->followSessionEnds();
    return side;
}

MediaSide::~MediaSide() = default;

void MediaSide::followSessionEnds() {
    // Whoever ended the session (a logout's deletion, the server's word), the step after it finds
    // the session ended and has the last word on the media side.
    std::weak_ptr<MediaSide> weakSelf = weak_from_this();
    korClient_->sessionEnds()
        .subscribe([weakSelf](const KorKit::KorClient::SessionEnd&) {
            if (const auto self = weakSelf.lock()) self->drain();
        })
        .disposed(disposeBag_);
}

std::optional<KorKit::Session> MediaSide::currentSessionLocked() const {
    // Read under this lock (the client takes its own only for the read and never calls in here),
    // so that an ask and a registration are told apart by the session each found, in the order
    // they were made.
    const auto user = korClient_->session().user;
    return user ? std::optional<KorKit::Session>(user->session) : std::nullopt;
}

void MediaSide::askLocked(bool in, std::optional<KorKit::Session> current) {
    wantsIn_ = in;
    inForceFor_ = std::move(current);
}

Observable<Unit> MediaSide::registerFor(const KorKit::User& user) {
    std::weak_ptr<MediaSide> weakSelf = weak_from_this();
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

void MediaSide::resume() {
    {
        std::lock_guard lock(mutex_);
        askLocked(true, currentSessionLocked());
        ++resumesAsked_;
    }
    drain();
}

Observable<Unit> MediaSide::suspend() { return askOut(false, std::nullopt); }

Observable<Unit> MediaSide::logout(std::optional<KorKit::Session> of) { return askOut(true, std::move(of)); }

Observable<Unit> MediaSide::askOut(bool logout, std::optional<KorKit::Session> of) {
    std::weak_ptr<MediaSide> weakSelf = weak_from_this();
    return Observable<Unit>::create([weakSelf, logout, of](const Observer<Unit>& observer) {
        const auto self = weakSelf.lock();
        if (!self) {
            observer.onError(std::make_exception_ptr(PipeKit::ApiClientError::clientNotReady()));
            return platform::rx::Disposable();
        }
        auto waiter = std::make_shared<Waiter>(observer);
        {
            std::lock_guard lock(self->mutex_);
            // A logout of a session that a newer sign-in replaced is no ask of the current one's;
            // it still hears the media side's last word below.
            auto current = self->currentSessionLocked();
            const bool replaced = logout && of && current && !KorKit::sameSession(*current, *of);
            if (!replaced) self->askLocked(false, std::move(current));
            self->waiters_.push_back(waiter);
        }
        self->drain();
        return platform::rx::Disposable(waiter->listening);
    });
}

void MediaSide::drain() {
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
                [] { return "Media side step failed: " + platform::describe(std::current_exception()); });
        }
    }
}

void MediaSide::step() {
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

void MediaSide::registerNow(const std::shared_ptr<Registration>& registration) {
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
        lastLogout_.reset();
    }
    const auto observer = registration->observer;
    registration->answer.set(stack_->registerFor(registration->user).subscribe(observer));
}

void MediaSide::reconcile() {
    const auto session = korClient_->session();
    enum class Action { none, logout, resume } action = Action::none;
    std::shared_ptr<Call> call;
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(mutex_);
        const bool shouldBeIn = wantsIn_ && session.phase == KorKit::SessionLife::Phase::signedIn;
        // A resume asked and not served now has nothing left to do: the session or a later ask
        // says out, or it is served here.
        const bool resumeAsked = resumesAsked_ != resumesSeen_;
        resumesSeen_ = resumesAsked_;
        if (shouldBeIn) {
            if (resumeAsked) {
                action = Action::resume;
                told_ = Told::in;
                lastLogout_.reset();
            }
        } else {
            if (told_ != Told::out) {
                action = Action::logout;
                told_ = Told::out;
                lastLogout_ = std::make_shared<Call>();
            }
            call = lastLogout_;
        }
        waiters.swap(waiters_);
    }
    std::weak_ptr<MediaSide> weakSelf = weak_from_this();
    if (action == Action::logout) {
        // Told first, heard after: the asks below join the call they are served by.
        const auto made = call;
        // A logout no ask waits for (the session ended) must at least leave a trace when it fails.
        const bool unheard = waiters.empty();
        stack_->logout()
            .take(1)
            .subscribe([made](Unit) { made->end(nullptr); },
                       [made, weakSelf, unheard](const platform::rx::Error& error) {
                           if (unheard)
                               VelmoLog::sharedInstance().error(
                                   [&] { return "Media stack logout failed: " + platform::describe(error); });
                           // Whether the media side is out is not known any more: the next step
                           // that wants it out logs it out again.
                           if (const auto self = weakSelf.lock()) {
                               std::lock_guard lock(self->mutex_);
                               if (self->lastLogout_ == made) self->told_ = Told::unknown;
                           }
                           made->end(error);
                       },
                       [made] { made->end(nullptr); })
            .disposed(disposeBag_);
    } else if (action == Action::resume) {
        stack_->resume()
            .subscribe({},
                       [](const platform::rx::Error& error) {
                           // The signalling side logs in again by itself as after a drop (unless
                           // refused for good); until then the user is unreachable for invitations.
                           VelmoLog::sharedInstance().error(
                               [&] { return "Media stack resume failed: " + platform::describe(error); });
                       })
            .disposed(disposeBag_);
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

}  // namespace VelmoKit
