#include "KorKit/Client/KorClient.hpp"

#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorKit/Client/KorLog.hpp"
#include "KorKit/Register/RegisterService.hpp"
#include "KorKit/ServiceProvider.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "platform/rx/SharedRun.hpp"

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
    switch (apiError->kind()) {
        case ApiClientError::Case::timeout:
        case ApiClientError::Case::other:
        case ApiClientError::Case::clientNotReady:  // no connection at the moment (suspended, dropped)
            return RenewalFailure::passing;
        case ApiClientError::Case::badStatus:
            if (apiError->status() == 401 || apiError->status() == 403) return RenewalFailure::refused;
            if (apiError->status() >= 500 && apiError->status() <= 599) return RenewalFailure::passing;
            return RenewalFailure::final;
        default:
            return RenewalFailure::final;
    }
}

const char* consequence(RenewalFailure failure) {
    switch (failure) {
        case RenewalFailure::passing: return "; trying again at the next tick";
        case RenewalFailure::refused: return "; the session was refused, the client is disconnected";
        case RenewalFailure::final: return "; renewal ends until the next sign-in";
    }
    return "";
}

bool isTrue(bool value) { return value; }

}  // namespace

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
    return sessionActive_;
}

Observable<User> KorClient::connect(const Authentication& authentication) {
    {
        std::lock_guard lock(mutex_);
        ++connects_;
    }
    const auto old = socketClient_.value();
    // Set once the new socket's handshake is answered: the server then takes requests on it.
    platform::rx::BehaviorRelay<bool> handshake(false);
    auto socket = socketBuilder_->socketForNewConnection([handshake] { handshake.accept(true); });
    if (!socket) {
        if (old) old->stop();
        return Observable<User>::error(ApiClientError::invalidUrl(korURL_));
    }
    // The new socket is in place before the old one stops: a request that the stop ends without
    // an answer (a logout's deletion) finds where to go again.
    socketClient_.accept(socket);
    socketReplaced_.onNext(Unit{});
    if (old) old->stop();
    // The old session's events stopped with its socket; the new socket carries only this one's.
    korEventHandler_->releaseEvents();
    const auto service = ServiceProvider::registerService(socketClient_).createAs<RegisterService>(std::nullopt);
    // Built now, so that it goes out on this socket whenever it is subscribed.
    auto signIn = service->registerUser(authentication, korURL_);
    // An unreachable or refusing server, or an answer that cannot be read, never completes the
    // handshake: the sign-in gives up after the request time-out instead of waiting for ever.
    // A newer connect stops this socket, whose handshake then never comes: the sign-in is over.
    // Told through the client's own subject, not the holder, which the sign-in itself holds.
    std::weak_ptr<KorClient> weakClient = weak_from_this();
    const std::weak_ptr<PipeKit::SocketClient> weakSocket = socket;
    auto replaced = Observable<Unit>::deferred([weakClient, weakSocket] {
                        const auto self = weakClient.lock();
                        if (!self || self->socketClient_.value() != weakSocket.lock())
                            return Observable<Unit>::just(Unit{});
                        return self->socketReplaced_.asObservable().take(1);
                    })
                        .flatMap([](Unit) { return Observable<Unit>::error(ApiClientError::clientNotReady()); });
    auto handshaken = Observable<Unit>::amb(
        {handshake.asObservable().filter(isTrue).take(1).map([](bool) { return Unit{}; }), std::move(replaced),
         Observable<Unit>::error(ApiClientError::timeout()).delaySubscription(controlTimeout, timeoutScheduler_)});
    std::weak_ptr<KorClient> weakSelf = weak_from_this();
    return handshaken.take(1)
        .flatMap([signIn](Unit) { return signIn; })
        // Its socket stopped while the login or the credentials awaited their answers.
        .ifEmpty(Observable<User>::error(ApiClientError::clientNotReady()))
        .debug("Kor connect")
        .map([weakSelf](const User& user) {
            if (auto self = weakSelf.lock()) self->signedIn(user);
            // Whatever suspension or resume was under way belonged to the session this one replaces.
            States::sharedInstance().clearPendingState();
            States::sharedInstance().setState(State::connected);
            return user;
        });
}

void KorClient::signedIn(const User& user) {
    {
        std::lock_guard lock(mutex_);
        userSession_ = user;
        capabilityValidator_ = CapabilityValidator{user.capabilities};
        sessionActive_ = true;
    }
    renewal_.set(renewSession().subscribe({}, [](const platform::rx::Error&) {}));
}

Observable<Unit> KorClient::renewSession() {
    std::weak_ptr<KorClient> weakSelf = weak_from_this();
    return platform::rx::interval(renewalPeriod, renewalScheduler_)
        .withUnretained(weakSelf, [](const std::shared_ptr<KorClient>& self, std::int64_t) { return std::weak_ptr<KorClient>(self); })
        .flatMap([](const std::weak_ptr<KorClient>& weakClient) {
            const auto self = weakClient.lock();
            const auto user = self ? self->userSession() : std::nullopt;
            if (!user) return Observable<Unit>::empty();
            const auto service = ServiceProvider::registerService(self->socketClient_).createAs<RegisterService>(std::nullopt);
            std::weak_ptr<KorClient> weakOwner = self;
            // A user without credential or session id can never renew: renewal ends at once.
            const bool renewable = user->credential.has_value() && !user->session.sessionID.empty();
            return service->renewSession(*user).catchError([weakOwner, renewable](const platform::rx::Error& error) {
                const auto failure = renewable ? classify(error) : RenewalFailure::final;
                KorLog::sharedInstance().error(
                    [&] { return "Session renewal failed: " + platform::describe(error) + consequence(failure); });
                if (failure == RenewalFailure::passing) return Observable<Unit>::empty();
                if (failure == RenewalFailure::refused)
                    if (auto owner = weakOwner.lock()) owner->sessionRefused();
                return Observable<Unit>::error(error);
            });
        });
}

void KorClient::sessionRefused() {
    {
        std::lock_guard lock(mutex_);
        sessionActive_ = false;
    }
    // Ended here rather than when the failure reaches the subscription: whoever learns of the
    // disconnection sees no renewal after it.
    stopRenewal();
    States::sharedInstance().setState(State::disconnected);
}

// The renewal ticks on a scheduler that may outlive the client and holds the tick alive: end it
// with the client, or nothing would free it.
KorClient::~KorClient() { renewal_.dispose(); }

void KorClient::stopRenewal() { renewal_.set(platform::rx::Disposable()); }

void KorClient::suspend() {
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
    const auto service = ServiceProvider::registerService(socketClient_).createAs<RegisterService>(std::nullopt);
    const auto builder = socketBuilder_;
    const auto deadline = makeDeadline();
    const auto factory = [builder, deadline] {
        return builder->socketForResumeConnection([deadline] { return deadline->answer(); });
    };
    if (auto socket = service->resume(factory, deadline)) socketClient_.accept(socket);
}

Observable<Unit> KorClient::logout() {
    const auto user = userSession();
    if (!user) return Observable<Unit>::error(ApiClientError::clientNotReady());
    stopRenewal();
    const auto sessionID = user->session.sessionID;
    std::uint64_t connects = 0;
    {
        std::lock_guard lock(mutex_);
        // Two logouts back to back: the second deletion would be refused as unauthorised.
        if (deletion_ && deletion_->sessionID == sessionID) return deletion_->run;
        connects = connects_;
    }
    const auto service = ServiceProvider::registerService(socketClient_).createAs<RegisterService>(std::nullopt);
    std::weak_ptr<KorClient> weakSelf = weak_from_this();
    // A failed deletion is not shared any more: the next logout tries again.
    const auto failed = [weakSelf, sessionID](const platform::rx::Error&) {
        const auto self = weakSelf.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        if (self->deletion_ && self->deletion_->sessionID == sessionID) self->deletion_.reset();
    };
    auto deletion = std::make_shared<platform::rx::SharedRun<Unit>>(deleteSession(service->unregister(*user), connects).doOnError(failed))
                        ->stream();
    std::lock_guard lock(mutex_);
    if (deletion_ && deletion_->sessionID == sessionID) return deletion_->run;
    deletion_ = Deletion{sessionID, deletion};
    return deletion;
}

Observable<Unit> KorClient::deleteSession(Observable<Unit> unregister, std::uint64_t connects) {
    std::weak_ptr<KorClient> weakSelf = weak_from_this();
    return unregister.map([weakSelf, connects](Unit) {
        if (auto self = weakSelf.lock()) {
            {
                std::lock_guard lock(self->mutex_);
                // A sign-in begun since owns the session flag and the events from its start.
                if (self->connects_ != connects) return Unit{};
                self->sessionActive_ = false;
            }
            // Held back rather than ended: the handlers, the new-chat stream and whoever
            // subscribed to them serve the next sign-in on this client too.
            self->korEventHandler_->holdEvents();
        }
        return Unit{};
    });
}

std::optional<User> KorClient::userSession() const {
    std::lock_guard lock(mutex_);
    return userSession_;
}

void KorClient::setUserSession(std::optional<User> user) {
    std::lock_guard lock(mutex_);
    userSession_ = std::move(user);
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
            states.setState(State::connected);
    } else if (state == State::disconnected) {
        // A lost connection ends whatever suspension or resume was under way: nothing may wait
        // behind it, and its background task has nothing left to cover.
        states.clearPendingState();
        if (const auto task = suspendTask()) backgroundTasks_->end(*task);
    }
}

}  // namespace KorKit
