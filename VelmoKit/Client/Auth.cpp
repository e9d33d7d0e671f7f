#include "VelmoKit/Client/Auth.hpp"

#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Contact/ContactCache.hpp"
#include "VelmoKit/Extensions/CompletionBridge.hpp"
#include "VelmoKit/VelmoLog.hpp"
#include "platform/rx/SharedRun.hpp"

namespace VelmoKit {

using platform::Unit;
using platform::rx::Observable;
using PipeKit::ApiClientError;

namespace {
constexpr int kUnauthorized = 401;
constexpr int kForbidden = 403;
}  // namespace

std::shared_ptr<Auth> Auth::create(std::shared_ptr<KorKit::KorClient> korClient, std::shared_ptr<SessionSides> sides,
                                   std::weak_ptr<ClientStateDelegate> delegate) {
    std::shared_ptr<Auth> auth(new Auth(std::move(korClient), std::move(sides), std::move(delegate)));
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

bool Auth::overtaken(std::uint64_t attempt) const { return overtakenUpTo_.load() >= attempt; }

void Auth::logoutBegins(std::uint64_t madeAt) {
    // Every sign-in begun up to the logout's making is overtaken; one begun after it is not.
    auto seen = overtakenUpTo_.load();
    while (seen < madeAt && !overtakenUpTo_.compare_exchange_weak(seen, madeAt)) {
    }
}

Observable<Unit> Auth::signIn(const KorKit::Authentication& authentication) {
    std::weak_ptr<Auth> weakSelf = weak_from_this();
    const auto attempt = ++attempts_;
    return korClient_->connect(authentication)
        .withUnretained(weakSelf)
        .flatMap([attempt](const std::pair<std::shared_ptr<Auth>, KorKit::User>& pair) {
            const auto& [self, user] = pair;
            if (self->overtaken(attempt)) {
                // The logout ended the session this sign-in replaces, not this one, and reached
                // no media client of it: end what this sign-in made and register nothing.
                self->undoSignIn(user);
                return Observable<Unit>::error(overtakenByLogout());
            }
            std::weak_ptr<Auth> weakAuth = self;
            const KorKit::User signedIn = user;
            return self->media_->registerFor(user)
                .debug("Register Stack")
                .flatMap([weakAuth, attempt, signedIn](Unit) {
                    // A logout begun during the registration: reporting success would hand the
                    // application a session that is going. One of this session ends it on both
                    // sides; one of the session this one replaced leaves it to be undone here.
                    const auto auth = weakAuth.lock();
                    if (auth && auth->overtaken(attempt)) {
                        auth->undoSignIn(signedIn);
                        return Observable<Unit>::error(overtakenByLogout());
                    }
                    return Observable<Unit>::just(Unit{});
                })
                .catchError([weakAuth, attempt, signedIn](platform::rx::Error error) {
                    const auto auth = weakAuth.lock();
                    // After a logout began, that logout ends the session; undoing it again would
                    // only send a second deletion.
                    if (auth && !auth->overtaken(attempt)) auth->undoSignIn(signedIn);
                    return Observable<Unit>::error(std::move(error));
                });
        })
        .map([](Unit) { return Unit{}; })
        .catchError([weakSelf, attempt](platform::rx::Error error) {
            // The sign-in's socket was stopped under it (a new sign-in after the logout took
            // its place), or its registration found the session on its way out: what ended it
            // is the logout.
            const auto self = weakSelf.lock();
            const auto* transport = platform::errorAs<ApiClientError>(error);
            if (self && self->overtaken(attempt) && transport && transport->kind() == ApiClientError::Case::clientNotReady)
                return Observable<Unit>::error(overtakenByLogout());
            return Observable<Unit>::error(adapt(error));
        })
        .debug("Register Kor");
}

void Auth::undoSignIn(const KorKit::User& user) {
    // Only this sign-in's own session, and only while it is the client's signed-in one: a logout
    // of it under way (or its end) already ends it, and a newer session in its place deleted it
    // when it was taken in. Signed out at once, whatever sign-in begins meanwhile; the media side
    // follows the session's change by itself.
    korClient_->abandonSession(user);
}

Observable<Unit> Auth::signOut() {
    // Made now: the logout belongs to the sign-in of this moment (its user, and the latest sign-in
    // begun), whenever it is subscribed. Everything else happens on subscription: a logout nobody
    // subscribes to stops nothing, on either side. Whether the logout is under way, and what it
    // ended, is the application-server client's session: the deletion is followed to its own
    // outcome there, whoever still listens here.
    const auto madeAt = attempts_.load();
    const auto user = korClient_->userSession();
    auto korLogout = korClient_->logout();
    // Nobody signed in: the logout fails as the application server's does, and touches nothing on
    // either side (no sign-in overtaken, the media side not asked).
    if (!user) return korLogout.catchError([](platform::rx::Error error) { return Observable<Unit>::error(adapt(error)); });
    const auto of = user->session;
    std::weak_ptr<Auth> weakSelf = weak_from_this();
    return Observable<Unit>::create([weakSelf, madeAt, of, korLogout](const platform::rx::Observer<Unit>& observer) {
               const auto self = weakSelf.lock();
               if (!self) {
                   observer.onError(std::make_exception_ptr(ApiClientError::clientNotReady()));
                   return platform::rx::Disposable();
               }
               // Counted before either side is asked: a sign-in under way from here on is overtaken,
               // and a suspend or resume asked from here on is later than this logout.
               self->logoutBegins(madeAt);
               const auto begun = self->media_->logoutBegins();
               // The application-server side first: its subscription records the logout in the
               // session before the media side hears of it, so whatever looks at the session from
               // here on (a resume, the media side's next step) finds it under way.
               const auto korRun = std::make_shared<platform::rx::SharedRun<Unit>>(korLogout);
               platform::rx::CompositeDisposable group;
               group.add(korRun->stream().subscribe({}, [](platform::rx::Error) {}));
               group.add(platform::rx::zip(self->media_->logout(of, begun), korRun->stream())
                             .map([](const std::pair<Unit, Unit>&) { return Unit{}; })
                             .subscribe(observer));
               return platform::rx::Disposable(group);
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
    // The media side follows the end by itself (SessionSides).
    if (end.user.credential) ContactCache::sharedInstance().unbind(end.user.credential->korUser);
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
