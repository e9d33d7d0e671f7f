#include "VelmoKit/Client/VelmoClient.hpp"

#include <atomic>

#include "KorKit/Chat/Service/ChatService.hpp"
#include "KorKit/Contact/Service/ContactService.hpp"
#include "KorKit/Filesharing/FileSharingService.hpp"
#include "KorKit/Presence/Service/PresenceService.hpp"
#include "KorKit/Resolver/Service/ResolverService.hpp"
#include "KorKit/User/CapabilityError.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Chat/Chats.hpp"
#include "VelmoKit/Conference/ConferencePackage.hpp"
#include "VelmoKit/Conference/Conferences.hpp"
#include "VelmoKit/Contact/ContactCache.hpp"
#include "VelmoKit/Contact/LocalContact.hpp"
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
                                                   : platform::device::BackgroundTasks::shared()),
      // Contact and presence events pushed while suspended were lost: read both again when the
      // application server resumes.
      sides_(SessionSides::create(korClient_, stack_, [] { ContactCache::sharedInstance().removeStaleAfterResume(); })) {
    VelmoLog::change(clientOptions_.logLevel);
    // The application-server socket came back by itself: the contact and presence events pushed
    // while it was away were lost, as across a suspension, so both are read again.
    korClient_->socketBuilder()
        ->reregistered()
        .subscribe([](Unit) { ContactCache::sharedInstance().removeStaleAfterResume(); })
        .disposed(disposeBag_);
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
    if (!auth_) auth_ = Auth::create(korClient_, sides_, delegate_);
    return auth_;
}

void VelmoClient::setAuth(std::shared_ptr<Auth> auth) {
    std::lock_guard lock(mutex_);
    auth_ = std::move(auth);
}

VelmoService<Groups> VelmoClient::groups() {
    return groups_.get(
        signedInUser(),
        [&] {
            try {
                requireLiveSession("groups");
                return VelmoService<Groups>::success(
                    Groups::create(korClient_->groupsService(), korClient_->groupEventHandler(), userResolver()));
            } catch (const KorKit::CapabilityError& error) {
                return VelmoService<Groups>::error(error);
            }
        },
        [](const VelmoService<Groups>& service) { return service.kind() == VelmoService<Groups>::Case::success; });
}

void VelmoClient::setGroups(VelmoService<Groups> groups) { groups_.set(signedInUser(), std::move(groups)); }

std::shared_ptr<Invitations> VelmoClient::invitations() {
    return invitations_.get(
        signedInUser(),
        [&]() -> std::shared_ptr<Invitations> {
            if (!liveUser()) return nullptr;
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
            if (!liveUser()) return nullptr;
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

std::optional<KorKit::User> VelmoClient::liveUser() const {
    // The client keeps the user of a session that ended: nothing may be built for it.
    auto session = korClient_->session();
    if (!session.live()) return std::nullopt;
    return session.user;
}

void VelmoClient::requireLiveSession(const char* capability) const {
    // The same refusal as the application-server client's while nobody is signed in.
    if (!liveUser()) throw KorKit::CapabilityError::requiredCapabilityNotGranted(capability);
}

std::optional<std::string> VelmoClient::signedInUser() const {
    const auto user = liveUser();
    if (!user) return std::nullopt;
    // The session too: the services carry the authorisation of the sign-in they were built
    // under, so the same user signing in again gets services that speak for the new session.
    return user->session.userDetail.userId + "\n" + user->session.sessionID;
}

std::shared_ptr<UserResolver> VelmoClient::userResolver() {
    return userResolver_.get(signedInUser(), [&] { return UserResolver::create(korClient_->resolverService()); },
                             [](const std::shared_ptr<UserResolver>& resolver) { return resolver != nullptr; });
}

VelmoService<Chats> VelmoClient::chats() {
    return chats_.get(
        signedInUser(),
        [&] {
            try {
                requireLiveSession("chat");
                auto chatService = korClient_->chatService();
                if (!chatService) throw KorKit::CapabilityError::requiredCapabilityNotGranted("chat");
                std::shared_ptr<KorKit::FileSharingService> fileSharing;
                try {
                    fileSharing = korClient_->fileSharingService(clientOptions_.fileSharingUrl);
                } catch (const PipeKit::ApiClientError& error) {
                    // A file-server URL that cannot be used costs the chats their files only:
                    // those operations fail with an internal error, the rest works.
                    VelmoLog::sharedInstance().error([&] { return "File sharing unavailable: " + error.localizedDescription(); });
                }
                return VelmoService<Chats>::success(
                    Chats::create(korClient_->newChatEvent(), userResolver(), std::move(chatService), std::move(fileSharing)));
            } catch (const KorKit::CapabilityError& error) {
                return VelmoService<Chats>::error(error);
            }
        },
        [](const VelmoService<Chats>& service) { return service.kind() == VelmoService<Chats>::Case::success; });
}

void VelmoClient::setChats(VelmoService<Chats> chats) { chats_.set(signedInUser(), std::move(chats)); }

VelmoService<Contacts> VelmoClient::contacts() {
    return contacts_.get(
        signedInUser(),
        [&] {
            try {
                requireLiveSession("contact");
                const auto contactService = korClient_->contactService();
                const auto user = korClient_->userSession();
                // Without the user's credential the owner of the contacts is not known.
                if (!user || !user->credential)
                    return VelmoService<Contacts>::error(KorKit::CapabilityError::requiredCapabilityNotGranted("contact"));
                const auto& userID = user->credential->korUser;
                const auto synchronizer = ContactSynchronizer::create(std::make_shared<LocalContact>(), contactService,
                                                                      user->capabilities, userID);
                return VelmoService<Contacts>::success(Contacts::create(contactService, userResolver(), synchronizer,
                                                                        std::make_shared<LocalContact>(),
                                                                        korClient_->contactEventHandler(), userID));
            } catch (const KorKit::CapabilityError& error) {
                return VelmoService<Contacts>::error(error);
            }
        },
        [](const VelmoService<Contacts>& service) { return service.kind() == VelmoService<Contacts>::Case::success; });
}

void VelmoClient::setContacts(VelmoService<Contacts> contacts) { contacts_.set(signedInUser(), std::move(contacts)); }

VelmoService<Presences> VelmoClient::presences() {
    return presences_.get(
        signedInUser(),
        [&] {
            try {
                requireLiveSession("presence");
                const auto presenceService = korClient_->presenceService();
                const auto user = korClient_->userSession();
                if (!user || !user->credential)
                    return VelmoService<Presences>::error(KorKit::CapabilityError::requiredCapabilityNotGranted("presence"));
                return VelmoService<Presences>::success(Presences::create(
                    presenceService, korClient_->presenceEventHandler(), user->capabilities, user->credential->korUser));
            } catch (const KorKit::CapabilityError& error) {
                return VelmoService<Presences>::error(error);
            }
        },
        [](const VelmoService<Presences>& service) { return service.kind() == VelmoService<Presences>::Case::success; });
}

void VelmoClient::setPresences(VelmoService<Presences> presences) { presences_.set(signedInUser(), std::move(presences)); }

void VelmoClient::suspend() {
    // The server-side contacts may change while the session sleeps: the next list fetches them.
    ContactCache::sharedInstance().removeRemoteContacts();
    const auto tasks = backgroundTasks_;
    const auto identifier = tasks->begin("Suspend session");
    // Every begun task must end, exactly once: on the logout's element, its failure, its
    // completion, or the disposal of the subscription with this instance.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto endTask = [tasks, identifier, ended] {
        if (!ended->exchange(true)) tasks->end(identifier);
    };
    // Both sides, in one step ordered with every other suspend, resume and change of the session.
    sides_->suspend()
        .doOnDispose(endTask)
        .subscribe([endTask](Unit) { endTask(); },
                   [endTask](const platform::rx::Error& error) {
                       // Nobody waits for this outcome: a signalling session left open behind a
                       // suspension must at least leave a trace.
                       VelmoLog::sharedInstance().error(
                           [&] { return "Media stack logout during suspend failed: " + platform::describe(error); });
                       endTask();
                   },
                   endTask)
        .disposed(disposeBag_);
}

void VelmoClient::resume() {
    // Whether anything resumes, now or once a logout under way has failed, is the sides' to decide.
    sides_->resume();
}

Observable<KorKit::States::State> VelmoClient::Reactive::state() const { return client_->korClient_->states().skip(1); }

}  // namespace VelmoKit
