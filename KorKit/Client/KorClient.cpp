#include "KorKit/Client/KorClient.hpp"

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

// A renewal that timed out, or failed below the request layer, may succeed at the next tick; a
// refused or impossible one will not.
bool worthRetrying(const platform::rx::Error& error) {
    const auto* apiError = platform::errorAs<ApiClientError>(error);
    return apiError &&
           (apiError->kind() == ApiClientError::Case::timeout || apiError->kind() == ApiClientError::Case::other);
}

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
    listenForStateChanges();
}

Observable<User> KorClient::connect(const Authentication& authentication) {
    if (const auto old = socketClient_.value()) old->stop();
    auto socket = socketBuilder_->socketForNewConnection();
    if (!socket) return Observable<User>::error(ApiClientError::invalidUrl(korURL_));
    socketClient_.accept(socket);
    const auto service = ServiceProvider::registerService(socketClient_).createAs<RegisterService>(std::nullopt);
    std::weak_ptr<KorClient> weakSelf = weak_from_this();
    return service->registerUser(authentication, korURL_).debug("Kor connect").map([weakSelf](const User& user) {
        if (auto self = weakSelf.lock()) self->signedIn(user);
        States::sharedInstance().setState(State::connected);
        return user;
    });
}

void KorClient::signedIn(const User& user) {
    {
        std::lock_guard lock(mutex_);
        userSession_ = user;
        capabilityValidator_ = CapabilityValidator{user.capabilities};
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
            return service->renewSession(*user).catchError([](const platform::rx::Error& error) {
                const bool retry = worthRetrying(error);
                KorLog::sharedInstance().error([&] {
                    return "Session renewal failed: " + platform::describe(error) +
                           (retry ? "; trying again at the next tick" : "; renewal ends until the next sign-in");
                });
                return retry ? Observable<Unit>::empty() : Observable<Unit>::error(error);
            });
        });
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
    if (!service->suspend()) backgroundTasks_->end(task);
}

void KorClient::resume() {
    const auto service = ServiceProvider::registerService(socketClient_).createAs<RegisterService>(std::nullopt);
    const auto builder = socketBuilder_;
    if (auto socket = service->resume([builder] { return builder->socketForResumeConnection(); })) socketClient_.accept(socket);
}

Observable<Unit> KorClient::logout() {
    const auto user = userSession();
    if (!user) return Observable<Unit>::error(ApiClientError::clientNotReady());
    stopRenewal();
    const auto service = ServiceProvider::registerService(socketClient_).createAs<RegisterService>(std::nullopt);
    std::weak_ptr<KorClient> weakSelf = weak_from_this();
    return service->unregister(*user).map([weakSelf](Unit) {
        if (auto self = weakSelf.lock()) self->korEventHandler_->stopListeningForEvents();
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
    }
}

}  // namespace KorKit
