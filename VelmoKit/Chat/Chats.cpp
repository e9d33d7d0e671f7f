/*
 * Turns application-server chats into the kit's chat objects and offers creating, retrieving,
 * listing and deleting chats in two forms: the reactive face returns observables, and the task
 * methods subscribe to them, adapt failures to resource errors and keep the subscription in the
 * object's dispose bag. Every chat handed out passes through wrap, which pairs it with the
 * file-sharing service and the user resolver. The new-chat stream given at creation is subscribed
 * once, and each event goes to the delegate read under the mutex at that moment.
 */
#include "VelmoKit/Chat/Chats.hpp"

#include "VelmoKit/Chat/ParticipantNames.hpp"
#include "VelmoKit/Extensions/CompletionBridge.hpp"
#include "VelmoKit/Extensions/ResourceErrors.hpp"
#include "VelmoKit/VelmoLog.hpp"

namespace VelmoKit {

using platform::Unit;
using platform::rx::Observable;
using KorChatPtr = std::shared_ptr<KorKit::Chat>;
using ChatPtr = Chats::ChatPtr;

std::shared_ptr<Chats> Chats::create(Observable<KorChatPtr> newChatEvent, std::shared_ptr<UserResolver> userResolver,
                                     std::shared_ptr<KorKit::ChatService> chatService,
                                     std::shared_ptr<KorKit::FileSharingService> fileSharingService) {
    std::shared_ptr<Chats> made(
        new Chats(std::move(newChatEvent), std::move(userResolver), std::move(chatService), std::move(fileSharingService)));
    // Subscribing needs weak_from_this, which works only once a shared_ptr owns the object, so it
    // happens here and not in the constructor.
    made->manageChatEvents();
    return made;
}

Chats::Chats(Observable<KorChatPtr> newChatEvent, std::shared_ptr<UserResolver> userResolver,
             std::shared_ptr<KorKit::ChatService> chatService, std::shared_ptr<KorKit::FileSharingService> fileSharingService)
    : newChatEvent_(std::move(newChatEvent)),
      userResolver_(std::move(userResolver)),
      chatService_(std::move(chatService)),
      fileSharingService_(std::move(fileSharingService)) {}

std::shared_ptr<ChatsDelegate> Chats::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void Chats::setDelegate(const std::weak_ptr<ChatsDelegate>& delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

ChatPtr Chats::wrap(const KorChatPtr& chat) const { return VelmoChat::create(chat, fileSharingService_, userResolver_); }

void Chats::manageChatEvents() {
    // The object is passed weakly, since the subscription lives in the object's own dispose bag.
    newChatEvent_.withUnretained(weak_from_this())
        .subscribe(
            [](const std::pair<std::shared_ptr<Chats>, KorChatPtr>& pair) {
                // No chat is built for nobody: a delegate set later learns nothing of this one.
                if (const auto delegate = pair.first->delegate()) delegate->newChat(pair.first->wrap(pair.second));
            },
            [](platform::rx::Error error) {
                VelmoLog::sharedInstance().error([&] { return platform::describe(error); }, platform::log::SourceLocation::current(__builtin_FILE(), "manageChatEvents()"));
            })
        .disposed(disposeBag_);
}

void Chats::createChat(const std::vector<std::string>& participants, Task<ChatPtr> task) {
    // A group chat with an empty topic.
    createChat(participants, "", KorKit::ChatType::group, std::move(task));
}

void Chats::createChat(const std::vector<std::string>& participants, const std::string& topic, KorKit::ChatType type,
                       Task<ChatPtr> task) {
    // The task hears the wrapped chat or the adapted error; the subscription stays in the dispose
    // bag.
    subscribe<VelmoResourceError>(reactive().createChat(participants, topic, type), std::move(task)).disposed(disposeBag_);
}

void Chats::retrieve(const std::string& chatId, Task<ChatPtr> task) {
    subscribe<VelmoResourceError>(reactive().retrieve(chatId), std::move(task)).disposed(disposeBag_);
}

void Chats::userChats(Task<std::vector<ChatPtr>> task) {
    subscribe<VelmoResourceError>(reactive().userChats(), std::move(task)).disposed(disposeBag_);
}

void Chats::deleteChat(const std::string& chatId) {
    reactive()
        .deleteChat(chatId)
        .subscribe({}, [](platform::rx::Error error) {
            // Deletion has no caller to answer, so a failure is only logged, adapted without a
            // resource name.
            VelmoLog::sharedInstance().error([&] { return VelmoResourceError::adapt(error, "").description(); },
                                             platform::log::SourceLocation::current(__builtin_FILE(), "delete(chat:)"));
        })
        .disposed(disposeBag_);
}

// --- Reactive face

Observable<ChatPtr> Chats::Reactive::createChat(const std::vector<std::string>& participants, const std::string& topic,
                                                KorKit::ChatType type) const {
    // A strong copy, captured by both inner closures, keeps the object alive until the created
    // chat is wrapped.
    auto self = chats_;
    // The participants as text name the resource in adapted errors; the service gets the resolved
    // addresses instead.
    const auto resource = ParticipantNames::listText(participants);
    // The chat is created only after the participants resolve, once for each resolved list.
    return ParticipantNames::korUris(self->userResolver_, participants).flatMap([self, topic, type, resource](const std::vector<std::string>& addresses) {
        return resourcesupport::adapted(self->chatService_->createChat(addresses, topic, type), resource).map([self](const KorChatPtr& chat) {
            return self->wrap(chat);
        });
    });
}

Observable<ChatPtr> Chats::Reactive::retrieve(const std::string& chatId) const {
    // Unlike createChat, wrapping here goes through a weak reference rather than a strong capture.
    const std::weak_ptr<Chats> weakSelf = chats_;
    // A server that names no chat is answered as one that does not know it: the caller always
    // hears back.
    return resourcesupport::adapted(chats_->chatService_->retrieve(chatId).ifEmpty(
                       Observable<KorChatPtr>::error(VelmoResourceError::resourceNotFound(chatId))),
                   chatId)
        .withUnretained(weakSelf, [](const std::shared_ptr<Chats>& self, const KorChatPtr& chat) { return self->wrap(chat); });
}

Observable<std::vector<ChatPtr>> Chats::Reactive::userChats() const {
    const std::weak_ptr<Chats> weakSelf = chats_;
    // Failures are adapted without a resource name.
    return resourcesupport::adapted(chats_->chatService_->userChats(), "")
        .withUnretained(weakSelf, [](const std::shared_ptr<Chats>& self, const std::vector<KorChatPtr>& chats) {
            std::vector<ChatPtr> wrapped;
            wrapped.reserve(chats.size());
            // Chats are wrapped one by one, keeping the service's order.
            for (const auto& chat : chats) wrapped.push_back(self->wrap(chat));
            return wrapped;
        });
}

Observable<Unit> Chats::Reactive::deleteChat(const std::string& chatId) const {
    // Only adapts errors to the chat id; the unit value passes through unchanged.
    return resourcesupport::adapted(chats_->chatService_->deleteChat(chatId), chatId);
}

Observable<ChatPtr> Chats::Reactive::newChatEvent() const {
    auto self = chats_;
    // Each chat is wrapped as it arrives, and the closure holds the object strongly for as long as
    // the observable lives.
    return self->newChatEvent_.map([self](const KorChatPtr& chat) { return self->wrap(chat); });
}

}  // namespace VelmoKit
