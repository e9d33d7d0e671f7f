#include "KorKit/Client/KorClient.hpp"

#include <atomic>

#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorKit/Client/KorLog.hpp"
#include "KorKit/Register/RegisterService.hpp"
#include "KorKit/ServiceProvider.hpp"
#include "PipeKit/ApiClientError.hpp"

namespace KorKit {

using PipeKit::ApiClientError;
using platform::Unit;
using platform::rx::Observable;
using State = States::State;

namespace {

constexpr const char* kSuspendTaskName = "Suspend action";

// What a failed renewal means for the session.
enum class RenewalFailure {
    passing,  // the transport or the server failed for now: the next tick tries again
    refused,  // the server refused the session itself: it is over
    final,    // the renewal cannot succeed as it is: renewal ends until the next sign-in
};

RenewalFailure classify(const platform::rx::Error& error) {
    const auto* apiError = platform::errorAs<ApiClientError>(error);
    if (!apiError) return RenewalFailure::final;
    if (RegisterService::sessionRefused(error)) return RenewalFailure::refused;
    switch (apiError->kind()) {
        case ApiClientError::Case::timeout:
        case ApiClientError::Case::other:
        case ApiClientError::Case::clientNotReady:  // no connection at the moment (suspended, dropped)
            return RenewalFailure::passing;
        case ApiClientError::Case::badStatus:
            if (apiError->status() >= 500 && apiError->status() <= 599) return RenewalFailure::passing;
            return RenewalFailure::final;
        default:
            return RenewalFailure::final;
    }
}

// Whether a deletion that failed this way may have been carried out all the same: only an
// answer of the server, or a request that never left, says it was not.
bool outcomeUnknown(const platform::rx::Error& error) {
    const auto* apiError = platform::errorAs<ApiClientError>(error);
    if (!apiError) return true;
    return apiError->kind() != ApiClientError::Case::badStatus && apiError->kind() != ApiClientError::Case::clientNotReady;
}

const char* consequence(RenewalFailure failure) {
    switch (failure) {
        case RenewalFailure::passing: return "; trying again at the next tick";
        case RenewalFailure::refused: return "; the session is gone, the user is signed out";
        case RenewalFailure::final: return "; renewal ends until the next sign-in";
    }
    return "";
}

bool isTrue(bool value) { return value; }

}  // namespace

// One deletion of a session, run by the client itself to its own outcome: the logouts that share it
// only listen.
struct KorClient::DeletionRun {
    DeletionRun(User user, std::uint64_t epoch, std::uint64_t number) : user(std::move(user)), epoch(epoch), number(number) {}
    // The outcome once known: deleted, or the failure (none: ended unanswered).
    struct Outcome {
        bool deleted = false;
        platform::rx::Error error;
    };
    const User user;
    // The sign-in (SessionLife::epoch) current when the logout was made.
    const std::uint64_t epoch;
    // Its number among the deletions of the session (SessionLife::deletions); 0 for a deletion of
    // a session no longer the client's when it began.
    const std::uint64_t number;
    // The server found the session gone while this deletion was out: whatever its own outcome,
    // the logout has what it asked for, also once a new sign-in has replaced the session.
    // Guarded by the client's lock, as is `ended`.
    bool foundGone = false;
    bool ended = false;
    const platform::rx::BehaviorRelay<std::optional<Outcome>> outcome{std::nullopt};

    Observable<Unit> stream() const {
        return outcome.asObservable()
            .filter([](const std::optional<Outcome>& known) { return known.has_value(); })
            .take(1)
            .flatMap([](const std::optional<Outcome>& known) {
                if (known->deleted) return Observable<Unit>::just(Unit{});
                if (known->error) return Observable<Unit>::error(known->error);
                return Observable<Unit>::empty();
            });
    }
};

// One sign-in from its handshake to its own outcome, followed by the client whoever still listens,
// so that the session its login made is taken in or deleted whatever became of the caller.
struct KorClient::SignInRun {
    SignInRun(std::uint64_t epoch, std::shared_ptr<PipeKit::SocketClient> socket) : epoch(epoch), socket(std::move(socket)) {}
    struct Outcome {
        std::optional<User> user;
        platform::rx::Error error;
    };
    // Which connect: only the latest one's answer is taken in.
    const std::uint64_t epoch;
    // Held while the login is out: a replaced socket must live to hear its answer.
    const std::shared_ptr<PipeKit::SocketClient> socket;
    // Guarded by the client's lock: the session the login made, once answered; and whether a newer
    // connect replaced the socket while the login was out (then the socket stops after it).
    std::optional<User> made;
    bool replaced = false;
    // Its caller was told it failed (another socket took its place first): never taken in.
    bool givenUp = false;
    bool takenIn = false;
    // The sign-in ended, or its caller let go of it.
    bool over = false;
    const platform::rx::BehaviorRelay<std::optional<Outcome>> outcome{std::nullopt};

    Observable<User> stream() const {
        return outcome.asObservable()
            .filter([](const std::optional<Outcome>& known) { return known.has_value(); })
            .take(1)
            .flatMap([](const std::optional<Outcome>& known) {
                if (known->user) return Observable<User>::just(*known->user);
                return Observable<User>::error(known->error ? known->error
                                                            : std::make_exception_ptr(ApiClientError::clientNotReady()));
            });
    }
};

std::shared_ptr<KorClient> KorClient::create(std::string korURL, bool acceptsSelfSignedCertificates,
                                             Environment environment) {
    std::shared_ptr<KorClient> client(new KorClient(std::move(korURL), acceptsSelfSignedCertificates, std::move(environment)));
    client->start();
    return client;
}

KorClient::KorClient(std::string korURL, bool acceptsSelfSignedCertificates, Environment environment)
    : korURL_(std::move(korURL)),
      korEventHandler_(KorEventHandler::create("id")),
      socketBuilder_(SocketBuilder::create(korURL_, korEventHandler_, acceptsSelfSignedCertificates,
                                           std::move(environment.socketMaker))),
      renewalScheduler_(environment.renewalScheduler
                            ? std::move(environment.renewalScheduler)
                            : platform::rx::SerialDispatchQueueScheduler::create("KorClient session renewal",
                                                                                 platform::dispatch::QoS::background)),
      timeoutScheduler_(environment.timeoutScheduler ? std::move(environment.timeoutScheduler) : renewalScheduler_),
      backgroundTasks_(environment.backgroundTasks ? std::move(environment.backgroundTasks)
                                                   : platform::device::BackgroundTasks::shared()) {}

void KorClient::start() {
    platform::log::Logger::Setup setup;
    setup.level = platform::log::Level::debug;
    setup.showLogIdentifier = false;
    setup.showFunctionName = true;
    setup.showThreadName = false;
    setup.showLevel = true;
    setup.showFileNames = true;
    setup.showLineNumbers = true;
    setup.showDate = true;
    KorLog::sharedInstance().setup(setup);
    std::weak_ptr<KorClient> weakSelf = weak_from_this();
    socketBuilder_->setSessionCheck([weakSelf] {
        const auto self = weakSelf.lock();
        return self && self->sessionActive();
    });
    listenForStateChanges();
}

std::shared_ptr<ControlDeadline> KorClient::makeDeadline() const {
    return ControlDeadline::create(timeoutScheduler_, controlTimeout);
}

bool KorClient::sessionActive() const {
    std::lock_guard lock(mutex_);
    return session_.live();
}

Observable<User> KorClient::connect(const Authentication& authentication) {
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(mutex_);
        epoch = ++session_.epoch;
    }
    sessionChanges_.onNext(Unit{});
    const auto old = socketClient_.value();
    // Set once the new socket's handshake is answered: the server then takes requests on it.
    platform::rx::BehaviorRelay<bool> handshake(false);
    auto socket = socketBuilder_->socketForNewConnection([handshake] { handshake.accept(true); });
    if (!socket) {
        retire(old);
        return Observable<User>::error(ApiClientError::invalidUrl(korURL_));
    }
    // The new socket is in place before the old one is retired: a request that the stop ends
    // without an answer (a logout's deletion) finds where to go again.
    socketClient_.accept(socket);
    socketReplaced_.onNext(Unit{});
    retire(old);
    // The old session's events stopped with its socket; the new socket carries only this one's.
    korEventHandler_->releaseEvents();
    // Bound to this socket: the credential fetch follows the login on it, whatever replaces it.
    const auto service = ServiceProvider::registerService(SocketHolder(socket)).createAs<RegisterService>(std::nullopt);
    auto run = std::make_shared<SignInRun>(epoch, socket);
    {
        std::lock_guard lock(mutex_);
        std::erase_if(connecting_, [](const std::weak_ptr<SignInRun>& weak) { return weak.expired(); });
        connecting_.push_back(run);
    }
    std::weak_ptr<KorClient> weakSelf = weak_from_this();
    // Built now, so that it goes out on this socket whenever it is subscribed. The session the login
    // makes is known before the credential fetch, which may yet fail.
    auto signIn = service->registerUser(authentication, korURL_, [weakSelf, run](const User& made) {
        if (const auto self = weakSelf.lock()) {
            std::lock_guard lock(self->mutex_);
            run->made = made;
        }
    });
    // An unreachable or refusing server, or an answer that cannot be read, never completes the
    // handshake: the sign-in gives up after the request time-out instead of waiting for ever.
    // A newer connect ends this sign-in for its caller at once; a login already out is still
    // followed to its answer, whose session is then deleted.
    // Told through the client's own subject, not the holder, which the sign-in itself holds.
    const std::weak_ptr<PipeKit::SocketClient> weakSocket = socket;
    auto replaced = Observable<Unit>::deferred([weakSelf, weakSocket] {
                        const auto self = weakSelf.lock();
                        if (!self || self->socketClient_.value() != weakSocket.lock())
                            return Observable<Unit>::just(Unit{});
                        return self->socketReplaced_.asObservable().take(1);
                    })
                        .flatMap([](Unit) { return Observable<User>::error(ApiClientError::clientNotReady()); });
    auto handshaken = Observable<Unit>::amb(
        {handshake.asObservable().filter(isTrue).take(1).map([](bool) { return Unit{}; }),
         replaced.map([](const User&) { return Unit{}; }),
         Observable<Unit>::error(ApiClientError::timeout()).delaySubscription(controlTimeout, timeoutScheduler_)});
    return handshaken.take(1)
        .flatMap([weakSelf, run, signIn, replaced](Unit) {
            const auto self = weakSelf.lock();
            if (!self) return Observable<User>::error(ApiClientError::clientNotReady());
            self->runSignIn(run, signIn);
            // Another socket in this one's place (a newer connect, a resume) ends the sign-in for
            // its caller, unless its session was taken in first: what the caller hears is what
            // the client holds.
            auto givenUp = replaced.catchError([weakSelf, run](platform::rx::Error error) {
                const auto client = weakSelf.lock();
                if (client && !client->giveUp(run)) return Observable<User>::never();
                return Observable<User>::error(std::move(error));
            });
            return Observable<User>::amb({run->stream(), std::move(givenUp)});
        })
        .doOnError([weakSelf, run](const platform::rx::Error&) {
            if (const auto self = weakSelf.lock()) self->signInOver(run);
        })
        // A caller that lets go is told nothing more: its session, unless taken in already, is
        // deleted when its login answers, as nobody would hold it.
        .doOnDispose([weakSelf, run] {
            if (const auto self = weakSelf.lock()) self->giveUp(run);
        })
        .debug("Kor connect");
}

void KorClient::runSignIn(const std::shared_ptr<SignInRun>& run, Observable<User> signIn) {
    {
        std::lock_guard lock(mutex_);
        signIns_.push_back(run);
    }
    std::weak_ptr<KorClient> weakSelf = weak_from_this();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const auto end = [weakSelf, run, ended](std::optional<User> user, platform::rx::Error error) {
        if (ended->exchange(true)) return;
        if (const auto self = weakSelf.lock()) {
            self->signInEnded(run, std::move(user), std::move(error));
        } else {
            run->socket->stop();
            run->outcome.accept(SignInRun::Outcome{std::nullopt, std::make_exception_ptr(ApiClientError::clientNotReady())});
        }
    };
    // Not tied to the caller: its answer decides the session's fate even once nobody listens.
    // Its socket stopped before the login or the credentials were answered: no outcome.
    signIn.take(1).subscribe([end](const User& user) { end(user, nullptr); },
                             [end](platform::rx::Error error) { end(std::nullopt, std::move(error)); },
                             [end] { end(std::nullopt, nullptr); });
}

void KorClient::signInEnded(const std::shared_ptr<SignInRun>& run, std::optional<User> user, platform::rx::Error error) {
    bool takenIn = false;
    bool replaced = false;
    std::optional<User> stray;
    std::optional<User> previous;
    std::uint64_t generation = 0;
    platform::rx::Disposable previousRenewal;
    {
        std::lock_guard lock(mutex_);
        run->over = true;
        // Only the latest connect's answer, while its caller waits, is the client's: any other's
        // session is deleted.
        if (user && run->epoch == session_.epoch && !run->givenUp) {
            takenIn = true;
            run->takenIn = true;
            previous = signedInLocked(*user, previousRenewal);
            generation = renewalGeneration_;
        } else if (user) {
            stray = user;
        } else {
            // The login made a session, but the sign-in failed after it (the credential fetch).
            stray = run->made;
        }
        // A socket carrying a stray session's deletion stays open until that deletion ends.
        if (!stray) std::erase(signIns_, run);
        replaced = run->replaced;
    }
    if (takenIn) {
        previousRenewal.dispose();
        startRenewal(generation);
        // Whatever suspension or resume was under way belonged to the session this one replaces.
        States::sharedInstance().clearPendingState();
        States::sharedInstance().setState(State::connected);
        sessionChanges_.onNext(Unit{});
        // The session this one replaced is nobody's any more.
        if (previous) joinDeletion(*previous, run->epoch, sessionDeletion(*previous)).subscribe({}, [](platform::rx::Error) {});
        run->outcome.accept(SignInRun::Outcome{user, nullptr});
        return;
    }
    if (stray) {
        KorLog::sharedInstance().debug([] { return std::string("A sign-in no longer wanted made a session: deleting it"); });
        deleteStray(run, *stray);
    } else if (replaced) {
        run->socket->stop();
    }
    // A session not taken in, or a login its socket's stop cut off: the sign-in is not ready.
    if (user || !error) error = std::make_exception_ptr(ApiClientError::clientNotReady());
    run->outcome.accept(SignInRun::Outcome{std::nullopt, std::move(error)});
}

void KorClient::deleteStray(const std::shared_ptr<SignInRun>& run, const User& user) {
    // On the socket the session was made on: still open, whatever replaced it since.
    const auto service = ServiceProvider::registerService(SocketHolder(run->socket)).createAs<RegisterService>(std::nullopt);
    std::weak_ptr<KorClient> weakSelf = weak_from_this();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const auto end = [weakSelf, run, ended] {
        if (ended->exchange(true)) return;
        bool replaced = true;
        if (const auto self = weakSelf.lock()) {
            std::lock_guard lock(self->mutex_);
            std::erase(self->signIns_, run);
            replaced = run->replaced;
        }
        if (replaced) run->socket->stop();
    };
    service->unregister(user).take(1).subscribe([end](Unit) { end(); },
                                                [end](const platform::rx::Error& error) {
                                                    KorLog::sharedInstance().error(
                                                        [&] { return "Deleting a session no longer wanted failed: " + platform::describe(error); });
                                                    end();
                                                },
                                                end);
}

void KorClient::signInOver(const std::shared_ptr<SignInRun>& run) {
    std::lock_guard lock(mutex_);
    run->over = true;
}

bool KorClient::giveUp(const std::shared_ptr<SignInRun>& run) {
    std::lock_guard lock(mutex_);
    run->over = true;
    if (run->takenIn) return false;
    run->givenUp = true;
    return true;
}

void KorClient::retire(const std::shared_ptr<PipeKit::SocketClient>& socket) {
    if (!socket) return;
    // Its server events and reconnections are no longer the client's.
    socketBuilder_->retire(socket);
    bool later = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& run : signIns_) {
            if (run->socket == socket) {
                run->replaced = true;
                later = true;
            }
        }
    }
    if (!later) socket->stop();
}

std::optional<User> KorClient::signedInLocked(const User& user, platform::rx::Disposable& previousRenewal) {
    std::optional<User> previous;
    if (session_.phase == SessionLife::Phase::signedIn && session_.user && !sameSession(session_.user->session, user.session))
        previous = session_.user;
    session_.phase = SessionLife::Phase::signedIn;
    session_.user = user;
    session_.unconfirmed = false;
    // Deletions that ended have nothing left to share once another session is signed in.
    std::erase_if(deletions_, [](const std::shared_ptr<DeletionRun>& run) { return run->ended; });
    // The new session owns the events: whatever an older session's deletion held back while
    // this sign-in was under way is not this session's to miss. Under the lock, so that no
    // such hold lands after it (a flag on the handler; nothing is called out).
    korEventHandler_->releaseEvents();
    capabilityValidator_ = CapabilityValidator{user.capabilities};
    previousRenewal = stopRenewalLocked();
    return previous;
}

platform::rx::Disposable KorClient::stopRenewalLocked() {
    ++renewalGeneration_;
    return std::exchange(renewal_, platform::rx::Disposable());
}

void KorClient::startRenewal(std::uint64_t generation) {
    // Subscribed outside the lock; kept only if no start or stop was decided meanwhile, so a
    // late start never outlives the stop that followed it (and its ticks check the same number).
    auto ticks = renewSession(generation).subscribe({}, [](const platform::rx::Error&) {});
    platform::rx::Disposable dropped;
    {
        std::lock_guard lock(mutex_);
        if (generation == renewalGeneration_)
            dropped = std::exchange(renewal_, ticks);
        else
            dropped = ticks;
    }
    dropped.dispose();
}

void KorClient::stopRenewal(std::uint64_t generation) {
    platform::rx::Disposable dropped;
    {
        std::lock_guard lock(mutex_);
        if (generation != renewalGeneration_) return;
        dropped = stopRenewalLocked();
    }
    dropped.dispose();
}

Observable<Unit> KorClient::renewSession(std::uint64_t generation) {
    std::weak_ptr<KorClient> weakSelf = weak_from_this();
    return platform::rx::interval(renewalPeriod, renewalScheduler_)
        .withUnretained(weakSelf, [](const std::shared_ptr<KorClient>& self, std::int64_t) { return std::weak_ptr<KorClient>(self); })
        .flatMap([generation](const std::weak_ptr<KorClient>& weakClient) {
            const auto self = weakClient.lock();
            std::optional<User> user;
            std::uint64_t deletions = 0;
            if (self) {
                // Renewal runs exactly while signed in: a tick of a renewal that a stop (or a
                // newer start) overtook sends nothing.
                std::lock_guard lock(self->mutex_);
                if (generation == self->renewalGeneration_ && self->session_.phase == SessionLife::Phase::signedIn) {
                    user = self->session_.user;
                    deletions = self->session_.deletions;
                }
            }
            if (!user) return Observable<Unit>::empty();
            const auto service = ServiceProvider::registerService(self->socketClient_).createAs<RegisterService>(std::nullopt);
            std::weak_ptr<KorClient> weakOwner = self;
            // A user without credential or session id can never renew: renewal ends at once.
            const bool renewable = user->credential.has_value() && !user->session.sessionID.empty();
            const User renewed = *user;
            // Followed apart from the ticks: a renewal out when renewal stops (a logout began) is
            // still heard, since the server's word on the session is final.
            service->renewSession(*user).take(1).subscribe(
                [weakOwner, renewed, deletions](Unit) {
                    // The server has the session: a deletion whose outcome was never known did not
                    // delete it.
                    if (const auto owner = weakOwner.lock()) owner->sessionConfirmed(renewed, deletions);
                },
                [weakOwner, renewable, renewed, generation](const platform::rx::Error& error) {
                    const auto failure = renewable ? classify(error) : RenewalFailure::final;
                    KorLog::sharedInstance().error(
                        [&] { return "Session renewal failed: " + platform::describe(error) + consequence(failure); });
                    const auto owner = weakOwner.lock();
                    if (!owner) return;
                    if (failure == RenewalFailure::refused) owner->sessionGone(renewed);
                    if (failure == RenewalFailure::final) owner->stopRenewal(generation);
                });
            return Observable<Unit>::empty();
        });
}

void KorClient::sessionGone(const User& user) {
    platform::rx::Disposable renewal;
    {
        std::lock_guard lock(mutex_);
        for (const auto& shared : deletions_)
            if (sameSession(shared->user.session, user.session)) shared->foundGone = true;
        // Whatever is under way (a logout included), the server's word ends the session; an older
        // session's word is not this one's.
        if (!session_.live() || !session_.user || !sameSession(session_.user->session, user.session)) return;
        session_.phase = SessionLife::Phase::ended;
        session_.unconfirmed = false;
        renewal = stopRenewalLocked();
    }
    // Ended here rather than when the failure reaches the subscription: whoever learns of the
    // disconnection sees no renewal after it.
    renewal.dispose();
    sessionChanges_.onNext(Unit{});
    States::sharedInstance().setState(State::disconnected);
    sessionEnds_.onNext(SessionEnd{user});
}

// The renewal ticks on a scheduler that may outlive the client and holds the tick alive: end it
// with the client, or nothing would free it.
KorClient::~KorClient() { renewal_.dispose(); }

void KorClient::suspend() {
    {
        // The connection is a sign-in's whose login is out: suspending it would cut that sign-in
        // off and lose the session its login makes. The suspend was the replaced session's, and
        // a sign-in taken in drops whatever suspension was asked before it.
        std::lock_guard lock(mutex_);
        const auto current = socketClient_.value();
        bool signingIn = false;
        for (const auto& weak : connecting_) {
            const auto run = weak.lock();
            if (run && !run->over && run->socket == current) signingIn = true;
        }
        for (const auto& run : signIns_)
            if (run->socket == current) signingIn = true;
        if (signingIn) {
            KorLog::sharedInstance().debug([] { return std::string("Not suspending: a sign-in is under way on the connection"); });
            return;
        }
    }
    const auto task = backgroundTasks_->begin(kSuspendTaskName);
    std::optional<platform::device::BackgroundTaskIdentifier> replaced;
    {
        std::lock_guard lock(mutex_);
        replaced = std::exchange(suspendTask_, task);
    }
    // The new task covers the suspension from here on; the one it replaces would never end.
    if (replaced) backgroundTasks_->end(*replaced);
    const auto service = ServiceProvider::registerService(socketClient_).createAs<RegisterService>(std::nullopt);
    // Nothing to suspend: no state change will come to end the task.
    if (!service->suspend(makeDeadline())) backgroundTasks_->end(task);
}

void KorClient::resume() {
    // A session that ended (a logout deleted it, the server found it gone) or was never signed in
    // is not resumed, whether asked now or recorded behind a suspension.
    if (!sessionActive()) {
        KorLog::sharedInstance().debug([] { return std::string("Nothing to resume: no live session"); });
        return;
    }
    const auto service = ServiceProvider::registerService(socketClient_).createAs<RegisterService>(std::nullopt);
    const auto builder = socketBuilder_;
    const auto deadline = makeDeadline();
    std::weak_ptr<KorClient> weakSelf = weak_from_this();
    const auto factory = [builder, deadline, weakSelf]() -> std::shared_ptr<PipeKit::SocketClient> {
        // Judged again where the socket is made, and once more when it is made: a logout that
        // succeeded meanwhile has the last word.
        const auto live = [&weakSelf] {
            const auto self = weakSelf.lock();
            return self && self->sessionActive();
        };
        if (!live()) return nullptr;
        auto socket = builder->socketForResumeConnection([deadline] { return deadline->answer(); });
        if (socket && !live()) {
            socket->stop();
            return nullptr;
        }
        return socket;
    };
    if (auto socket = service->resume(factory, deadline)) socketClient_.accept(socket);
}

Observable<Unit> KorClient::sessionDeletion(const User& user) {
    const auto service = ServiceProvider::registerService(socketClient_).createAs<RegisterService>(std::nullopt);
    return service->unregister(user);
}

Observable<Unit> KorClient::logout() {
    // The user and the sign-in of this moment: the logout is theirs whenever it is subscribed.
    std::optional<User> user;
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(mutex_);
        user = session_.user;
        epoch = session_.epoch;
    }
    if (!user) return Observable<Unit>::error(ApiClientError::clientNotReady());
    // Built now, so that its request is the same at every subscription.
    auto request = sessionDeletion(*user);
    std::weak_ptr<KorClient> weakSelf = weak_from_this();
    return Observable<Unit>::deferred([weakSelf, user = *user, epoch, request] {
        const auto self = weakSelf.lock();
        if (!self) return Observable<Unit>::error(ApiClientError::clientNotReady());
        return self->joinDeletion(user, epoch, request);
    });
}

Observable<Unit> KorClient::joinDeletion(const User& user, std::uint64_t epoch, Observable<Unit> request) {
    std::shared_ptr<DeletionRun> run;
    platform::rx::Disposable renewal;
    bool loggingOut = false;
    {
        std::lock_guard lock(mutex_);
        // Two logouts back to back: the second deletion would find the session gone anyway.
        for (const auto& shared : deletions_)
            if (sameSession(shared->user.session, user.session)) return shared->stream();
        const bool current = session_.user && sameSession(session_.user->session, user.session);
        if (current) ++session_.deletions;
        run = std::make_shared<DeletionRun>(user, epoch, current ? session_.deletions : 0);
        deletions_.push_back(run);
        if (current && session_.phase == SessionLife::Phase::signedIn) {
            session_.phase = SessionLife::Phase::loggingOut;
            renewal = stopRenewalLocked();
            loggingOut = true;
        }
    }
    // A session being deleted is not renewed (stopped under the lock above); the deletion's
    // failure starts renewal again.
    renewal.dispose();
    if (loggingOut) sessionChanges_.onNext(Unit{});
    // Followed by the client to its own end, whoever still listens: until then the logout is under way.
    std::weak_ptr<KorClient> weakSelf = weak_from_this();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const auto end = [weakSelf, run, ended](bool deleted, platform::rx::Error error) {
        if (ended->exchange(true)) return;
        if (const auto self = weakSelf.lock())
            self->deletionEnded(run, deleted, std::move(error));
        else
            run->outcome.accept(DeletionRun::Outcome{deleted, std::move(error)});
    };
    // Not tied to the client's life: a deletion out when the client goes away still tells its
    // subscribers its own outcome (its answer or its time-out).
    request.take(1).subscribe([end](Unit) { end(true, nullptr); }, [end](platform::rx::Error error) { end(false, std::move(error)); },
                              [end] { end(false, nullptr); });
    return run->stream();
}

void KorClient::deletionEnded(const std::shared_ptr<DeletionRun>& run, bool deleted, platform::rx::Error error) {
    std::optional<std::uint64_t> renew;
    bool changed = false;
    platform::rx::Disposable renewal;
    bool endedHere = false;
    {
        std::lock_guard lock(mutex_);
        run->ended = true;
        const bool current = session_.user && sameSession(session_.user->session, run->user.session);
        // The server's word came first: a session it found gone while this deletion was out
        // stays ended whatever the deletion's own outcome, and the logout has what it wanted.
        if (!deleted && (run->foundGone || (current && session_.phase == SessionLife::Phase::ended))) {
            deleted = true;
            error = nullptr;
        }
        if (deleted) {
            if (current && session_.live()) {
                session_.phase = SessionLife::Phase::ended;
                session_.unconfirmed = false;
                endedHere = true;
                changed = true;
            }
            // Whatever start raced this end, the ended session is renewed no more.
            if (current) renewal = stopRenewalLocked();
            // Held back rather than ended: the handlers, the new-chat stream and whoever subscribed
            // to them serve the next sign-in on this client too. A sign-in begun since the logout
            // was made owns the events from its start, and so does a later sign-in's session. (A
            // sign-in undone meanwhile left nobody signed in: its events are held too.) Under the
            // lock, so that a sign-in's own release never comes before it (a flag on the handler;
            // nothing is called out).
            if ((current || !session_.user) && session_.epoch == run->epoch) korEventHandler_->holdEvents();
        } else {
            // A failed deletion is not shared any more: the next logout tries again.
            std::erase(deletions_, run);
            if (current && session_.phase == SessionLife::Phase::loggingOut) {
                session_.phase = SessionLife::Phase::signedIn;
                renewal = stopRenewalLocked();
                renew = renewalGeneration_;
                changed = true;
            }
            if (current && (!error || outcomeUnknown(error))) {
                session_.unconfirmed = true;
                session_.unconfirmedBy = run->number;
            }
        }
    }
    renewal.dispose();
    if (renew) startRenewal(*renew);
    // Whoever follows the session looks again before the logouts hear the outcome.
    if (changed) sessionChanges_.onNext(Unit{});
    if (endedHere) sessionEnds_.onNext(SessionEnd{run->user});
    run->outcome.accept(DeletionRun::Outcome{deleted, std::move(error)});
}

SessionLife KorClient::session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

void KorClient::abandonSession(const User& user) {
    platform::rx::Disposable renewal;
    std::uint64_t epoch = 0;
    bool loggingOut = false;
    {
        std::lock_guard lock(mutex_);
        if (!session_.live() || !session_.user || !sameSession(session_.user->session, user.session)) return;
        // A logout of it under way: signed out now, so that the deletion's failure cannot leave it
        // signed in; that deletion goes on as any other of a session no longer the client's.
        if (session_.phase == SessionLife::Phase::loggingOut) {
            session_.phase = SessionLife::Phase::signedOut;
            session_.user.reset();
            session_.unconfirmed = false;
            loggingOut = true;
        }
    }
    if (loggingOut) {
        sessionChanges_.onNext(Unit{});
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (session_.phase != SessionLife::Phase::signedIn || !session_.user || !sameSession(session_.user->session, user.session))
            return;
        // Signed out before the deletion goes out: no service, sign-in or logout takes it for live.
        session_.phase = SessionLife::Phase::signedOut;
        session_.user.reset();
        session_.unconfirmed = false;
        renewal = stopRenewalLocked();
        epoch = session_.epoch;
    }
    renewal.dispose();
    sessionChanges_.onNext(Unit{});
    joinDeletion(user, epoch, sessionDeletion(user)).subscribe({}, [](platform::rx::Error) {});
}

void KorClient::confirmResumedSession() {
    std::optional<User> user;
    std::uint64_t deletions = 0;
    {
        std::lock_guard lock(mutex_);
        if (session_.phase == SessionLife::Phase::signedIn && session_.unconfirmed) {
            user = session_.user;
            deletions = session_.deletions;
        }
    }
    if (!user) {
        States::sharedInstance().setState(State::connected);
        return;
    }
    const auto service = ServiceProvider::registerService(socketClient_).createAs<RegisterService>(std::nullopt);
    std::weak_ptr<KorClient> weakSelf = weak_from_this();
    const auto connected = [] {
        // Unless something else (a suspension, a drop) moved the state on meanwhile.
        auto& states = States::sharedInstance();
        if (states.currentState() == State::resume) states.setState(State::connected);
    };
    disposeBag_.insert(service->renewSession(*user).take(1).subscribe(
        [weakSelf, user, deletions, connected](Unit) {
            if (const auto self = weakSelf.lock()) self->sessionConfirmed(*user, deletions);
            connected();
        },
        [weakSelf, user, connected](const platform::rx::Error& error) {
            const auto self = weakSelf.lock();
            if (self && RegisterService::sessionRefused(error)) {
                KorLog::sharedInstance().error([] { return std::string("Session gone on resume: the user is signed out"); });
                self->sessionGone(*user);
                return;
            }
            // No word from the server: the renewal that runs on tells later.
            connected();
        }));
}

void KorClient::sessionConfirmed(const User& user, std::uint64_t deletionsWhenAsked) {
    std::lock_guard lock(mutex_);
    // Only for the session asked about, and only for a deletion begun before the question: the
    // answer says nothing of a deletion sent later.
    if (session_.user && sameSession(session_.user->session, user.session) && session_.unconfirmed &&
        session_.unconfirmedBy <= deletionsWhenAsked)
        session_.unconfirmed = false;
}

std::optional<User> KorClient::userSession() const {
    std::lock_guard lock(mutex_);
    return session_.user;
}

void KorClient::setUserSession(std::optional<User> user) {
    platform::rx::Disposable renewal;
    {
        std::lock_guard lock(mutex_);
        if (!user) renewal = stopRenewalLocked();
        session_.phase = user ? SessionLife::Phase::signedIn : SessionLife::Phase::signedOut;
        session_.user = std::move(user);
        session_.unconfirmed = false;
    }
    renewal.dispose();
    sessionChanges_.onNext(Unit{});
}

std::optional<CapabilityValidator> KorClient::capabilityValidator() const {
    std::lock_guard lock(mutex_);
    return capabilityValidator_;
}

std::optional<platform::device::BackgroundTaskIdentifier> KorClient::suspendTask() const {
    std::lock_guard lock(mutex_);
    return suspendTask_;
}

Observable<State> KorClient::states() const { return States::sharedInstance().state().asObservable(); }

void KorClient::listenForStateChanges() {
    auto& states = States::sharedInstance();
    states.setState(State::new_);
    std::weak_ptr<KorClient> weakSelf = weak_from_this();
    disposeBag_.insert(states.state().asObservable().withUnretained(weakSelf).subscribe(
        [](const std::pair<std::shared_ptr<KorClient>, State>& change) { change.first->onState(change.second); }));
}

void KorClient::onState(State state) {
    auto& states = States::sharedInstance();
    if (state == State::suspend) {
        if (states.nextPendingStateFrom(State::suspend) == State::resume) resume();
        if (const auto task = suspendTask()) backgroundTasks_->end(*task);
    } else if (state == State::resume) {
        if (states.nextPendingStateFrom(State::resume) == State::suspend)
            suspend();
        else
            confirmResumedSession();
    } else if (state == State::disconnected) {
        // A lost connection ends whatever suspension or resume was under way: nothing may wait
        // behind it, and its background task has nothing left to cover.
        states.clearPendingState();
        if (const auto task = suspendTask()) backgroundTasks_->end(*task);
    }
}

}  // namespace KorKit
