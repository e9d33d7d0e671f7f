#include "VelmoKit/Client/Auth.hpp"

#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Contact/ContactCache.hpp"
#include "VelmoKit/Extensions/CompletionBridge.hpp"

namespace VelmoKit {

using platform::Unit;
using platform::rx::Observable;
using PipeKit::ApiClientError;

namespace {
constexpr int kUnauthorized = 401;
constexpr int kForbidden = 403;
}  // namespace

std::shared_ptr<Auth> Auth::create(std::shared_ptr<KorKit::KorClient> korClient, std::shared_ptr<Stack> stack,
                                   std::weak_ptr<ClientStateDelegate> delegate) {
    return std::shared_ptr<Auth>(new Auth(std::move(korClient), std::move(stack), std::move(delegate)));
}

std::optional<KorKit::UserDetail> Auth::user() const {
    const auto user = korClient_->userSession();
    if (!user) return std::nullopt;
    return user->session.userDetail;
}

VelmoClientError Auth::adapt(const std::exception_ptr& error) {
    if (const auto* own = platform::errorAs<VelmoClientError>(error)) return *own;
    if (const auto* transport = platform::errorAs<ApiClientError>(error)) {
        if (transport->kind() == ApiClientError::Case::badStatus) {
            // Only a refusal of the credentials is the user's mistake; any other status is the
            // server's, and the application needs to see which.
            const auto status = transport->status();
            if (status == kUnauthorized || status == kForbidden) return VelmoClientError::wrongCredential();
        }
        return VelmoClientError::internalError(transport->description());
    }
    return taskError<VelmoClientError>(error);
}

namespace {

bool sameSession(const KorKit::Session& a, const KorKit::Session& b) {
    return a.sessionID == b.sessionID && a.token == b.token;
}

VelmoClientError overtakenByLogout() { return VelmoClientError::internalError("Sign-in ended by a logout"); }

}  // namespace

Observable<Unit> Auth::signIn(const KorKit::Authentication& authentication) {
    std::weak_ptr<Auth> weakSelf = weak_from_this();
    const auto attempt = ++attempts_;
    const auto logoutsBefore = logouts_.load();
    return korClient_->connect(authentication)
        .withUnretained(weakSelf)
        .flatMap([attempt, logoutsBefore](const std::pair<std::shared_ptr<Auth>, KorKit::User>& pair) {
            const auto& [self, user] = pair;
            if (self->logouts_.load() != logoutsBefore) {
                // The logout ended the session this sign-in replaces, not this one, and reached
                // no media client of it: end what this sign-in made and register nothing.
                self->undoSignIn(attempt, user);
                return Observable<Unit>::error(overtakenByLogout());
            }
            std::weak_ptr<Auth> weakAuth = self;
            const KorKit::User signedIn = user;
            return self->stack_->registerFor(user)
                .debug("Register Stack")
                .flatMap([weakAuth, logoutsBefore](Unit) {
                    // A logout begun during the registration ended this session on both sides:
                    // reporting success would hand the application a session that is gone.
                    const auto auth = weakAuth.lock();
                    if (auth && auth->logouts_.load() != logoutsBefore) return Observable<Unit>::error(overtakenByLogout());
                    return Observable<Unit>::just(Unit{});
                })
                .catchError([weakAuth, attempt, signedIn, logoutsBefore](platform::rx::Error error) {
                    const auto auth = weakAuth.lock();
                    // After a logout began, that logout ends the session; undoing it again would
                    // only send a second deletion.
                    if (auth && auth->logouts_.load() == logoutsBefore) auth->undoSignIn(attempt, signedIn);
                    return Observable<Unit>::error(std::move(error));
                });
        })
        .map([](Unit) { return Unit{}; })
        .catchError([weakSelf, logoutsBefore](platform::rx::Error error) {
            // The sign-in's socket was stopped under it (a new sign-in after the logout took
            // its place): what ended it is the logout.
            const auto self = weakSelf.lock();
            const auto* transport = platform::errorAs<ApiClientError>(error);
            if (self && self->logouts_.load() != logoutsBefore && transport &&
                transport->kind() == ApiClientError::Case::clientNotReady)
                return Observable<Unit>::error(overtakenByLogout());
            return Observable<Unit>::error(adapt(error));
        })
        .debug("Register Kor");
}

void Auth::undoSignIn(std::uint64_t attempt, const KorKit::User& user) {
    // Only this attempt's own session: a newer sign-in owns the client from its start (its
    // sign-in replaces the session, and a deletion answered after it would stop its events),
    // and a session that already replaced this one is not this attempt's to end.
    if (attempts_.load() != attempt) return;
    const auto current = korClient_->userSession();
    if (!current || !sameSession(current->session, user.session)) return;
    // The logout ends the session renewal at the call; forgetting the user makes the client
    // signed out for every service, the sign-in and a later logout alike.
    auto deletion = korClient_->logout();
    korClient_->setUserSession(std::nullopt);
    deletion.subscribe({}, [](platform::rx::Error) {}).disposed(disposeBag_);
}

Observable<Unit> Auth::signOut() {
    // Counted before either side is asked: a sign-in under way from here on is overtaken.
    const auto number = ++logouts_;
    const auto user = korClient_->userSession();
    std::weak_ptr<Auth> weakSelf = weak_from_this();
    auto korLogout = korClient_->logout().doOnNext([weakSelf, user](Unit) {
        if (!user) return;
        if (const auto self = weakSelf.lock()) self->sessionDeleted(*user);
    });
    auto stackLogout = stack_->logout();
    // Whichever way the logout ends (a failure, the end of both sides, or its subscription let go
    // of first), it is no longer under way: told before the caller hears the outcome, so that a
    // resume the caller makes on hearing of a failure finds the session live.
    auto ended = [weakSelf, number] {
        if (const auto self = weakSelf.lock()) self->logoutEnded(number);
    };
    auto outcome = platform::rx::zip(korLogout, stackLogout)
                       .map([](const std::pair<Unit, Unit>&) { return Unit{}; })
                       .catchError([](platform::rx::Error error) { return Observable<Unit>::error(adapt(error)); })
                       .doOnError([ended](const platform::rx::Error&) { ended(); })
                       .doOnCompleted(ended)
                       .doOnDispose(ended);
    // Under way from its subscription, when the deletion goes out: a reactive logout that nobody
    // subscribes to deletes nothing, and must not hold a resume back for ever.
    return Observable<Unit>::deferred([weakSelf, number, user, outcome] {
        if (const auto self = weakSelf.lock(); self && user) {
            std::lock_guard lock(self->mutex_);
            self->logoutsUnderWay_.emplace(number, user->session);
        }
        return outcome;
    });
}

void Auth::logoutEnded(std::uint64_t number) {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(mutex_);
        if (logoutsUnderWay_.erase(number) == 0) return;
        held.swap(heldUntilLogoutEnds_);
    }
    for (auto& then : held) then();
}

void Auth::sessionDeleted(const KorKit::User& user) {
    {
        std::lock_guard lock(mutex_);
        endedSession_ = user.session;
    }
    // What the ended session cached is not served to anyone after it; a later sign-in of the
    // same user fetches it again. A deletion answered after a new sign-in took over leaves that
    // sign-in's cache alone.
    const auto current = korClient_->userSession();
    if (current && !sameSession(current->session, user.session)) return;
    if (user.credential) ContactCache::sharedInstance().unbind(user.credential->korUser);
}

bool Auth::logoutUnderWay(const KorKit::User& user) const {
    std::lock_guard lock(mutex_);
    for (const auto& [number, session] : logoutsUnderWay_)
        if (sameSession(session, user.session)) return true;
    return false;
}

bool Auth::holdUntilLogoutEnds(const KorKit::User& user, std::function<void()> then) {
    // Looked at and kept under one lock: a logout that ends in between cannot be missed.
    std::lock_guard lock(mutex_);
    for (const auto& [number, session] : logoutsUnderWay_) {
        if (!sameSession(session, user.session)) continue;
        heldUntilLogoutEnds_.push_back(std::move(then));
        return true;
    }
    return false;
}

bool Auth::sessionEnded(const KorKit::User& user) const {
    std::lock_guard lock(mutex_);
    return endedSession_ && sameSession(*endedSession_, user.session);
}

void Auth::listenSessionStateChanges() {
    // One forwarding for the life of this Auth: a second would hand every state to the
    // delegate twice.
    if (forwarding_.exchange(true)) return;
    std::weak_ptr<Auth> weakSelf = weak_from_this();
    korClient_->states()
        .subscribe([weakSelf](KorKit::States::State state) {
            const auto self = weakSelf.lock();
            if (!self) return;
            if (const auto delegate = self->delegate_.lock()) delegate->clientStateChanged(state);
        })
        .disposed(disposeBag_);
}

void Auth::connect(const KorKit::Authentication& authentication, Completion task) {
    listenSessionStateChanges();
    subscribe<VelmoClientError>(signIn(authentication), std::move(task)).disposed(disposeBag_);
}

void Auth::logout(Completion task) {
    subscribe<VelmoClientError>(signOut(), std::move(task)).disposed(disposeBag_);
}

Observable<Unit> Auth::Reactive::connect(const KorKit::Authentication& authentication) const {
    return auth_->signIn(authentication);
}

Observable<Unit> Auth::Reactive::logout() const { return auth_->signOut(); }

}  // namespace VelmoKit
