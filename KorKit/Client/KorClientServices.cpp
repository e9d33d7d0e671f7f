// The feature side of KorClient: the service getters, the event handlers and the new-chat stream.

#include "KorKit/Call/Event/CallEventHandler.hpp"
#include "KorKit/Call/Service/CallService.hpp"
#include "KorKit/Chat/Chat.hpp"
#include "KorKit/Chat/Event/ChatEventHandler.hpp"
#include "KorKit/Chat/Service/ChatService.hpp"
#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorKit/Client/KorClient.hpp"
#include "KorKit/Client/KorLog.hpp"
#include "KorKit/ConferenceLog/Event/ConferenceLogEventHandler.hpp"
#include "KorKit/ConferenceLog/Service/ConferenceLogService.hpp"
#include "KorKit/Contact/Event/ContactEventHandler.hpp"
#include "KorKit/Contact/Service/ContactService.hpp"
#include "KorKit/Filesharing/FileSharingService.hpp"
#include "KorKit/Group/Event/GroupEventHandler.hpp"
#include "KorKit/Group/Service/GroupService.hpp"
#include "KorKit/Presence/Event/PresenceEventHandler.hpp"
#include "KorKit/Presence/Service/PresenceService.hpp"
#include "KorKit/Resolver/Service/ResolverService.hpp"
#include "KorKit/ServiceProvider.hpp"
#include "KorKit/User/CapabilityError.hpp"
#include "KorKit/Util/SocketBuilder.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Clients/FileSharingSocket.hpp"
#include "platform/core/Error.hpp"

namespace KorKit {

using platform::rx::Observable;
using ChatPtr = std::shared_ptr<Chat>;

// One slot per event handler plus the new-chat stream. features() creates the struct once, and
// each slot is then read or written only under featuresMutex_. An empty slot means "build the
// default on next read".
struct KorClient::Features {
    std::shared_ptr<ChatEventHandler> chatEventHandler;
    std::shared_ptr<ContactEventHandler> contactEventHandler;
    std::shared_ptr<PresenceEventHandler> presenceEventHandler;
    std::shared_ptr<ConferenceLogEventHandler> conferenceLogEventHandler;
    std::shared_ptr<GroupEventHandler> groupEventHandler;
    std::shared_ptr<CallEventHandler> callEventHandler;
    std::optional<Observable<ChatPtr>> newChatEvent;
};

namespace {

// The capability texts of the services that name none of their own.
constexpr const char* kGroupsCapability = "groups";
constexpr const char* kFileSharingCapability = "fileSharing";

// The signed-in user, or the refusal naming `capability`.
User requireUser(const std::optional<User>& user, const char* capability) {
    // Throws before any service is built, naming the capability the caller asked for. For example,
    // contactService() with nobody signed in throws requiredCapabilityNotGranted("contact"). The
    // user is returned by value, so a sign-out during the build does not change the header used.
    if (!user) throw CapabilityError::requiredCapabilityNotGranted(capability);
    return *user;
}

// The validator kept at sign-in, or one over the user's own capabilities for a user set directly.
CapabilityValidator validatorFor(const std::optional<CapabilityValidator>& kept, const User& user) {
    // The fallback validator is constructed before value_or runs, so it is built on every call
    // even when a kept one is returned.
    return kept.value_or(CapabilityValidator{user.capabilities});
}

// With nobody signed in this yields an empty header rather than throwing, which is why
// callService() and resolverService() never refuse.
TokenHeader headerOf(const std::optional<User>& user) { return user ? user->authorizationHeader() : TokenHeader{}; }

// The check and the build happen under one lock, so two threads reading an empty slot at once get
// the same handler. `make` runs with featuresMutex_ held and must not take that mutex itself,
// because std::mutex is not recursive.
template <class T, class Make>
std::shared_ptr<T> keptOrBuilt(std::mutex& mutex, std::shared_ptr<T>& slot, Make make) {
    std::lock_guard lock(mutex);
    if (!slot) slot = make();
    return slot;
}

// Callers already holding the old handler keep it. Assigning nullptr empties the slot, so the next
// getter builds a fresh default.
template <class T>
void replace(std::mutex& mutex, std::shared_ptr<T>& slot, std::shared_ptr<T> value) {
    std::lock_guard lock(mutex);
    slot = std::move(value);
}

}  // namespace

// Takes and releases featuresMutex_ on its own, so it must be called before the caller locks that
// mutex again to touch a slot. Nesting the two would deadlock.
std::shared_ptr<KorClient::Features> KorClient::features() {
    std::lock_guard lock(featuresMutex_);
    if (!features_) features_ = std::make_shared<Features>();
    return features_;
}

// --- Services

std::shared_ptr<CallService> KorClient::callService() {
    // The user is read once, so the header matches one moment's session. A nullopt validator means
    // no capability check is made.
    return ServiceProvider(ServiceProvider::Call{socketClient_, headerOf(userSession())}).createAs<CallService>(std::nullopt);
}

std::shared_ptr<ResolverService> KorClient::resolverService() {
    return ServiceProvider(ServiceProvider::User{socketClient_, headerOf(userSession())}).createAs<ResolverService>(std::nullopt);
}

std::shared_ptr<ChatService> KorClient::chatService() {
    // chatEventHandler() locks featuresMutex_ by itself and is called here without that lock held.
    // The chat service shares the client's one kept chat handler.
    const auto user = requireUser(userSession(), "chat");
    return ServiceProvider(ServiceProvider::Chat{socketClient_, user.authorizationHeader(), chatEventHandler(),
                                                 user.session.userDetail.userId})
        .createAs<ChatService>(validatorFor(capabilityValidator(), user));
}

std::shared_ptr<ContactService> KorClient::contactService() {
    const auto user = requireUser(userSession(), "contact");
    return ServiceProvider(ServiceProvider::Contact{socketClient_, user.authorizationHeader()})
        .createAs<ContactService>(validatorFor(capabilityValidator(), user));
}

std::shared_ptr<PresenceService> KorClient::presenceService() {
    const auto user = requireUser(userSession(), "presence");
    return ServiceProvider(ServiceProvider::Presence{socketClient_, user.authorizationHeader()})
        .createAs<PresenceService>(validatorFor(capabilityValidator(), user));
}

std::shared_ptr<ConferenceLogService> KorClient::conferenceLogService() {
    const auto user = requireUser(userSession(), "+call-history");
    return ServiceProvider(ServiceProvider::ConferenceLog{socketClient_, user.authorizationHeader()})
        .createAs<ConferenceLogService>(validatorFor(capabilityValidator(), user));
}

std::shared_ptr<GroupService> KorClient::groupsService() {
    const auto user = requireUser(userSession(), kGroupsCapability);
    return ServiceProvider(ServiceProvider::Groups{socketClient_, user.authorizationHeader()})
        .createAs<GroupService>(validatorFor(capabilityValidator(), user));
}

std::shared_ptr<FileSharingService> KorClient::fileSharingService(const std::string& uploadFileUrl) {
    const auto user = requireUser(userSession(), kFileSharingCapability);
    // The access token alone, without its type: what the file server's handshake expects.
    auto socket = SocketBuilder::createUploadFileSocket(uploadFileUrl, {{"bearer", user.token}});
    // A URL the socket builder rejects ends here with invalidUrl, before any service exists.
    // Otherwise the upload socket is moved into the new service, alongside the shared control
    // socket.
    if (!socket) throw PipeKit::ApiClientError::invalidUrl(uploadFileUrl);
    return ServiceProvider(ServiceProvider::FileSharing{std::move(socket), socketClient_, user.authorizationHeader()})
        .createAs<FileSharingService>(std::nullopt);
}

// --- Event handlers

std::shared_ptr<ChatEventHandler> KorClient::chatEventHandler() {
    // The slots are fetched first because features() and keptOrBuilt each take featuresMutex_;
    // calling one inside the other would deadlock.
    const auto slots = features();
    return keptOrBuilt(featuresMutex_, slots->chatEventHandler, [&] { return KorChatEventHandler::create(korEventHandler_); });
}

std::shared_ptr<ContactEventHandler> KorClient::contactEventHandler() {
    const auto slots = features();
    return keptOrBuilt(featuresMutex_, slots->contactEventHandler,
                       [&]() -> std::shared_ptr<ContactEventHandler> { return KorContactEventHandler::create(korEventHandler_); });
}

void KorClient::setContactEventHandler(std::shared_ptr<ContactEventHandler> handler) {
    // The argument features()->contactEventHandler is evaluated, and its lock released, before
    // replace() takes the lock, so the two locks never nest.
    replace(featuresMutex_, features()->contactEventHandler, std::move(handler));
}

std::shared_ptr<PresenceEventHandler> KorClient::presenceEventHandler() {
    const auto slots = features();
    return keptOrBuilt(featuresMutex_, slots->presenceEventHandler, [&] { return PresenceEventHandler::create(korEventHandler_); });
}

void KorClient::setPresenceEventHandler(std::shared_ptr<PresenceEventHandler> handler) {
    replace(featuresMutex_, features()->presenceEventHandler, std::move(handler));
}

std::shared_ptr<ConferenceLogEventHandler> KorClient::conferenceLogEventHandler() {
    const auto slots = features();
    return keptOrBuilt(featuresMutex_, slots->conferenceLogEventHandler, [&]() -> std::shared_ptr<ConferenceLogEventHandler> {
        return KorConferenceLogEventHandler::create(korEventHandler_);
    });
}

void KorClient::setConferenceLogEventHandler(std::shared_ptr<ConferenceLogEventHandler> handler) {
    replace(featuresMutex_, features()->conferenceLogEventHandler, std::move(handler));
}

std::shared_ptr<GroupEventHandler> KorClient::groupEventHandler() {
    const auto slots = features();
    return keptOrBuilt(featuresMutex_, slots->groupEventHandler,
                       [&]() -> std::shared_ptr<GroupEventHandler> { return KorGroupEventHandler::create(korEventHandler_); });
}

void KorClient::setGroupEventHandler(std::shared_ptr<GroupEventHandler> handler) {
    replace(featuresMutex_, features()->groupEventHandler, std::move(handler));
}

std::shared_ptr<CallEventHandler> KorClient::callEventHandler() {
    const auto slots = features();
    return keptOrBuilt(featuresMutex_, slots->callEventHandler, [&] { return CallEventHandler::create(korEventHandler_); });
}

void KorClient::setCallEventHandler(std::shared_ptr<CallEventHandler> handler) {
    replace(featuresMutex_, features()->callEventHandler, std::move(handler));
}

// --- New chats

Observable<ChatPtr> KorClient::newChatEvent() {
    // Fetched before taking the lock for the same reason as in the getters: chatEventHandler()
    // locks featuresMutex_ itself.
    const auto handler = chatEventHandler();
    const auto slots = features();
    std::lock_guard lock(featuresMutex_);
    // Built on the first call only. Later calls return the same stream, until setNewChatEvent()
    // puts another in its place.
    if (!slots->newChatEvent) {
        // Weak, because the stream is stored in features_, which the client owns. A strong capture
        // would keep the client alive through its own member.
        std::weak_ptr<KorClient> weakSelf = weak_from_this();
        slots->newChatEvent =
            handler->newChatEvent()
                .withUnretained(weakSelf,
                                [handler](const std::shared_ptr<KorClient>& self, const ChatDetail& detail) -> std::optional<ChatPtr> {
                                    // Read per announcement, so each chat joins with the header of
                                    // whoever is signed in when it arrives, not when the stream
                                    // was built.
                                    const auto user = self->userSession();
                                    if (!user) {
                                        // Without a user there is no header to join with; later
                                        // announcements still come through.
                                        KorLog::sharedInstance().error([] { return std::string("Ignored a new chat: no user is signed in"); });
                                        return std::nullopt;
                                    }
                                    // The chat is returned at once, without waiting for the join.
                                    // The join's subscription is held in the client's disposeBag_,
                                    // so it is not cancelled when the chat goes out of this
                                    // lambda.
                                    auto chat = Chat::create(self->socketClient_, detail, user->authorizationHeader(), handler);
                                    // Successful join values are ignored; only a failure is acted
                                    // on, and only by logging it.
                                    self->disposeBag_.insert(chat->join().subscribe({}, [](platform::rx::Error error) {
                                        // The error is described right away, so the log closure
                                        // needs only the resulting text.
                                        const auto reason = platform::describe(error);
                                        // Named after the stream: inside the lambda the
                                        // builtin would only say "operator()".
                                        KorLog::sharedInstance().error([&] { return reason; },
                                                                       platform::log::SourceLocation::current(__builtin_FILE(), "newChatEvent"));
                                    }));
                                    return chat;
                                })
                .compactMap([](const std::optional<ChatPtr>& chat) { return chat; });
    }
    // Returns a copy of the stored stream. Because a new Chat is made and joined per subscriber,
    // two subscribers to one announcement make two chats and two joins.
    return *slots->newChatEvent;
}

void KorClient::setNewChatEvent(Observable<ChatPtr> stream) {
    const auto slots = features();
    std::lock_guard lock(featuresMutex_);
    // Only later calls to newChatEvent() get the new stream; subscriptions already made to the
    // previous one keep running.
    slots->newChatEvent = std::move(stream);
}

}  // namespace KorKit
