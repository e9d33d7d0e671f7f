#include "VelmoKit/Client/Auth.hpp"

#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Contact/ContactCache.hpp"
#include "VelmoKit/Extensions/CompletionBridge.hpp"
#include "VelmoKit/VelmoLog.hpp"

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
    std::shared_ptr<Auth> auth(new Auth(std::move(korClient), std::move(stack), std::move(delegate)));
    auth->followSessionEnds();
    return auth;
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
    if (!current || !KorKit::sameSession(current->session, user.session)) return;
    // The logout ends the session renewal at the call; forgetting the user makes the client
    // signed out for every service, the sign-in and a later logout alike.
    auto deletion = korClient_->logout();
    korClient_->setUserSession(std::nullopt);
    deletion.subscribe({}, [](platform::rx::Error) {}).disposed(disposeBag_);
}

Observable<Unit> Auth::signOut() {
    // Everything happens on subscription: a logout nobody subscribes to stops nothing, on either
    // side. Whether the logout is under way, and what it ended, is the application-server
    // client's session: the deletion is followed to its own outcome there, whoever still listens
    // here.
    std::weak_ptr<Auth> weakSelf = weak_from_this();
    return Observable<Unit>::deferred([weakSelf] {
        const auto self = weakSelf.lock();
        if (!self) return Observable<Unit>::error(ApiClientError::clientNotReady());
        // Counted before either side is asked: a sign-in under way from here on is overtaken.
        ++self->logouts_;
        auto korLogout = self->korClient_->logout();
        auto stackLogout = self->stack_->logout();
        return platform::rx::zip(korLogout, stackLogout).map([](const std::pair<Unit, Unit>&) { return Unit{}; });
    })
        .catchError([](platform::rx::Error error) { return Observable<Unit>::error(adapt(error)); });
}

void Auth::followSessionEnds() {
    std::weak_ptr<Auth> weakSelf = weak_from_this();
    korClient_->sessionEnds()
        .subscribe([weakSelf](const KorKit::KorClient::SessionEnd& end) {
            if (const auto self = weakSelf.lock()) self->sessionEnded(end);
        })
        .disposed(disposeBag_);
}

void Auth::sessionEnded(const KorKit::KorClient::SessionEnd& end) {
    // What the ended session cached is not served to anyone after it; a later sign-in of the
    // same user fetches it again. An end found after a new sign-in took over leaves that
    // sign-in's cache alone.
    const auto current = korClient_->userSession();
    if (current && !KorKit::sameSession(current->session, end.user.session)) return;
    if (end.user.credential) ContactCache::sharedInstance().unbind(end.user.credential->korUser);
    if (end.byLogout) return;
    // The server ended the session: the user is signed out on the media side too, so that nobody
    // reaches a user the application server no longer knows.
    stack_->logout()
        .subscribe({}, [](const platform::rx::Error& error) {
            VelmoLog::sharedInstance().error(
                [&] { return "Media stack logout after the session ended failed: " + platform::describe(error); });
        })
        .disposed(disposeBag_);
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
