#include "VelmoKit/Client/VelmoClient.hpp"

#include <atomic>

#include "KorKit/User/CapabilityError.hpp"
#include "VelmoKit/Conference/ConferencePackage.hpp"
#include "VelmoKit/Conference/Conferences.hpp"
#include "VelmoKit/Invitation/InvitationPackage.hpp"
#include "VelmoKit/Invitation/Invitations.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"
#include "VelmoKit/Stack/Nimbo/NimboStack.hpp"
#include "VelmoKit/VelmoLog.hpp"
#include "platform/webrtc/GlobalSetup.hpp"

namespace VelmoKit {

using platform::Unit;
using platform::rx::Observable;

namespace {
std::mutex& slotMutex() {
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<VelmoClient>& slot() {
    static std::shared_ptr<VelmoClient> instance;
    return instance;
}
}  // namespace

VelmoClient::VelmoClient(Options options, Environment environment)
    : clientOptions_(std::move(options)),
      korClient_(environment.korClient ? std::move(environment.korClient)
                                       : KorKit::KorClient::create(clientOptions_.korUrl,
                                                                   clientOptions_.acceptsSelfSignedCertificates)),
      stack_(environment.stack ? std::move(environment.stack)
                               : NimboStack::create(clientOptions_.acceptsSelfSignedCertificates)),
      backgroundTasks_(environment.backgroundTasks ? std::move(environment.backgroundTasks)
                                                   : platform::device::BackgroundTasks::shared()) {
    VelmoLog::change(clientOptions_.logLevel);
}

std::shared_ptr<VelmoClient> VelmoClient::client() {
    std::lock_guard lock(slotMutex());
    auto& instance = slot();
    if (!instance) instance = std::shared_ptr<VelmoClient>(new VelmoClient(Options{}, {}));
    return instance;
}

void VelmoClient::configure(const Options& options, Environment environment) {
    std::shared_ptr<VelmoClient> made(new VelmoClient(options, std::move(environment)));
    std::shared_ptr<VelmoClient> previous;
    {
        std::lock_guard lock(slotMutex());
        previous = std::exchange(slot(), std::move(made));
    }
    // `previous` is released here, outside the lock: its destruction may reach other threads.
}

void VelmoClient::configureRTC() {
    platform::webrtc::initFieldTrials({{platform::webrtc::kFieldTrialH264HighProfileKey,
                                        platform::webrtc::kFieldTrialEnabledValue}});
    platform::webrtc::initializeSSL();
    platform::webrtc::setupInternalTracer();
}

std::shared_ptr<ClientStateDelegate> VelmoClient::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void VelmoClient::setDelegate(const std::shared_ptr<ClientStateDelegate>& delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

std::shared_ptr<MediaInfo> VelmoClient::mediaInfo() {
    std::lock_guard lock(mutex_);
    if (!mediaInfo_) mediaInfo_ = MediaInfo::create();
    return mediaInfo_;
}

void VelmoClient::setMediaInfo(std::shared_ptr<MediaInfo> mediaInfo) {
    std::lock_guard lock(mutex_);
    mediaInfo_ = std::move(mediaInfo);
}

std::shared_ptr<Auth> VelmoClient::auth() {
    std::lock_guard lock(mutex_);
    if (!auth_) auth_ = Auth::create(korClient_, stack_, delegate_);
    return auth_;
}

void VelmoClient::setAuth(std::shared_ptr<Auth> auth) {
    std::lock_guard lock(mutex_);
    auth_ = std::move(auth);
}

std::shared_ptr<UserResolver> VelmoClient::userResolver() {
    std::lock_guard lock(mutex_);
    if (!userResolver_) userResolver_ = UserResolver::create(korClient_->resolverService());
    return userResolver_;
}

std::shared_ptr<Invitations> VelmoClient::invitations() {
    return invitations_.get(
        signedInUser(),
        [&]() -> std::shared_ptr<Invitations> {
            const auto package = std::dynamic_pointer_cast<InvitationPackage>(stack_->package(PackageType::invitation));
            if (!package) return nullptr;
            return package->invitations(userResolver());
        },
        [](const std::shared_ptr<Invitations>& service) { return service != nullptr; });
}

void VelmoClient::setInvitations(std::shared_ptr<Invitations> invitations) { invitations_.set(signedInUser(), std::move(invitations)); }

std::shared_ptr<Conferences> VelmoClient::conferences() {
    return conferences_.get(
        signedInUser(),
        [&]() -> std::shared_ptr<Conferences> {
            const auto package = std::dynamic_pointer_cast<ConferencePackage>(stack_->package(PackageType::conference));
            if (!package) return nullptr;
            ConferenceLog conferenceLog;
            try {
                conferenceLog.service = korClient_->conferenceLogService();
            } catch (const KorKit::CapabilityError&) {
                // Built without it: the service refuses the log itself when asked.
            }
            conferenceLog.events = korClient_->conferenceLogEventHandler();
            return package->conferences(userResolver(), conferenceLog);
        },
        [](const std::shared_ptr<Conferences>& service) { return service != nullptr; });
}

void VelmoClient::setConferences(std::shared_ptr<Conferences> conferences) { conferences_.set(signedInUser(), std::move(conferences)); }

std::optional<std::string> VelmoClient::signedInUser() const {
    const auto user = korClient_->userSession();
    if (!user) return std::nullopt;
    return user->session.userDetail.userId;
}

void VelmoClient::suspend() {
    korClient_->suspend();
    const auto tasks = backgroundTasks_;
    const auto identifier = tasks->begin("Suspend session");
    // Every begun task must end, exactly once: on the logout's element, its failure, its
    // completion, or the disposal of the subscription with this instance.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto endTask = [tasks, identifier, ended] {
        if (!ended->exchange(true)) tasks->end(identifier);
    };
    stack_->logout()
        .doOnDispose(endTask)
        .subscribe([endTask](Unit) { endTask(); }, [endTask](platform::rx::Error) { endTask(); }, endTask)
        .disposed(disposeBag_);
}

void VelmoClient::resume() {
    korClient_->resume();
    stack_->resume().subscribe({}, [](platform::rx::Error) {}).disposed(disposeBag_);
}

Observable<KorKit::States::State> VelmoClient::Reactive::state() const { return client_->korClient_->states().skip(1); }

}  // namespace VelmoKit
