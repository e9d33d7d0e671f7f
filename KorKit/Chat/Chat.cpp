/*
 * Keeps one chat's detail and message ledgers under a private mutex and turns the chat's
 * operations into socket requests. Adding, removing and leaving go through sendRequest, which
 * appends an action query to the chat's path and decodes the answered ChatDetail. Their map steps
 * then store that detail through setChatDetail, which also publishes a changed set of writers.
 * send records the text as pending under its request id, and messageAnswered moves it to the sent
 * list when the reply comes. Event streams are narrowed to this chat by id, either at construction
 * or lazily in didChatUpdated.
 */
#include "KorKit/Chat/Chat.hpp"

#include <algorithm>

#include "KorKit/Chat/Model/ChatApiField.hpp"
#include "KorKit/Util/FeatureRequest.hpp"
#include "KorKit/Chat/Service/KorChatService.hpp"
#include "KorKit/Client/KorLog.hpp"
#include "KorKit/Client/Model/KorRequest.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"
#include "KorKit/Util/PathRepresentable.hpp"
#include "KorKit/Util/QueryBuilder.hpp"

namespace KorKit {

using platform::Unit;
using platform::rx::Observable;
using PipeKit::ApiClientError;

namespace {

// "?action=<name>", to follow a path whose id is already encoded (building the whole pathname
// with QueryBuilder would encode the id's escapes a second time).
std::string actionQuery(const char* action) {
    // QueryBuilder gets an empty path, so its output holds only the encoded query.
    return QueryBuilder(std::string(), {{ChatApiField::action, QueryBuilder::Value(std::string(action))}}).build();
}

// Takes a copy, so the caller's vector keeps its order.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Built only through a shared_ptr because add, remove, leave, send and didChatUpdated rely on
// shared_from_this or weak_from_this.
std::shared_ptr<Chat> Chat::create(SocketHolder socketClient, ChatDetail chatDetail, TokenHeader tokenHeader,
                                   std::shared_ptr<ChatEventHandler> chatEvents) {
    return std::shared_ptr<Chat>(
        new Chat(std::move(socketClient), std::move(chatDetail), std::move(tokenHeader), std::move(chatEvents)));
}

// The message filter captures chatDetail.chatID from the parameter before chatDetail_'s
// initializer moves it away; this holds only because newChatMessage_ is declared before
// chatDetail_.
Chat::Chat(SocketHolder socketClient, ChatDetail chatDetail, TokenHeader tokenHeader,
           std::shared_ptr<ChatEventHandler> chatEvents)
    : socketClient_(std::move(socketClient)),
      tokenHeader_(std::move(tokenHeader)),
      chatEvents_(std::move(chatEvents)),
      // The id the chat was built with: a later detail does not move the message stream.
      newChatMessage_(chatEvents_->newMessageEvent().filter(
          [chatID = chatDetail.chatID](const ChatMessage& message) { return message.chatID == chatID; })),
      chatDetail_(std::move(chatDetail)) {}

std::map<std::int64_t, std::string> Chat::pendingMessages() const {
    std::lock_guard lock(mutex_);
    return pendingMessages_;
}

void Chat::setPendingMessages(std::map<std::int64_t, std::string> messages) {
    std::lock_guard lock(mutex_);
    pendingMessages_ = std::move(messages);
}

std::vector<std::string> Chat::sentMessages() const {
    std::lock_guard lock(mutex_);
    return sentMessages_;
}

void Chat::setSentMessages(std::vector<std::string> messages) {
    std::lock_guard lock(mutex_);
    sentMessages_ = std::move(messages);
}

Observable<std::vector<std::string>> Chat::participantsDidStartWriting() const {
    return participantsDidStartWritingSubject_.asObservable();
}

ChatDetail Chat::chatDetail() const {
    std::lock_guard lock(mutex_);
    return chatDetail_;
}

void Chat::setChatDetail(ChatDetail detail) {
    // For example, writers ["bob","ann"] followed by ["ann","bob"] sort equal and publish nothing,
    // while ["ann"] followed by ["bob"] publishes ["bob"].
    bool changed = false;
    // Copied before detail is moved into chatDetail_, so the emission after the lock still has the
    // names.
    std::vector<std::string> composing = detail.composing;
    {
        std::lock_guard lock(mutex_);
        // The set of names decides, not their number: one writer taking over from another is
        // a change as well.
        changed = sorted(chatDetail_.composing) != sorted(detail.composing);
        chatDetail_ = std::move(detail);
    }
    // Emitting outside the lock lets a subscriber call chatDetail() without blocking on mutex_,
    // which is not recursive.
    if (changed) participantsDidStartWritingSubject_.onNext(composing);
}

Observable<ChatDetail> Chat::didChatUpdated() {
    std::lock_guard lock(mutex_);
    // Built once and cached under the lock, so every caller gets the same stream object.
    if (!didChatUpdated_) {
        std::weak_ptr<Chat> weakSelf = weak_from_this();
        didChatUpdated_ = chatEvents_->updatedChatEvent().compactMap([weakSelf](const ChatDetail& detail) -> std::optional<ChatDetail> {
            const auto self = weakSelf.lock();
            // Drops details of other chats and any that arrive after the chat is gone; it compares
            // against the current id, not the id at construction.
            if (!self || detail.chatID != self->chatDetail().chatID) return std::nullopt;
            self->setChatDetail(detail);
            return detail;
        });
    }
    return *didChatUpdated_;
}

Observable<Unit> Chat::join() {
    const auto chatID = chatDetail().chatID;
    // The id goes in the body and not the path, so only its emptiness is checked; an empty id
    // leaves pathname empty and nothing is sent.
    const auto pathname = chatID.empty() ? std::nullopt
                                         : std::optional<std::string>(std::string(rawValue(KorChatService::Path::chat)) +
                                                                      actionQuery(KorChatService::Action::joinChat));
    return feature::send(socketClient_, pathname, APIMethod::put, tokenHeader_, {{ChatApiField::chatID, chatID}})
        .map([](const PipeKit::Resource&) { return Unit{}; });
}

Observable<Unit> Chat::add(const std::vector<std::string>& participants) {
    // A strong reference keeps the chat alive until the answered detail has been stored.
    auto self = shared_from_this();
    return sendRequest(KorChatService::Action::addParticipants, chatDetail().chatID,
                       {{ChatApiField::participants, participants}})
        .map([self](const ChatDetail& detail) {
            self->setChatDetail(detail);
            return Unit{};
        });
}

Observable<Unit> Chat::remove(const std::vector<std::string>& participants) {
    auto self = shared_from_this();
    return sendRequest(KorChatService::Action::removeParticipants, chatDetail().chatID,
                       {{ChatApiField::participants, participants}})
        .map([self](const ChatDetail& detail) {
            self->setChatDetail(detail);
            return Unit{};
        });
}

Observable<Unit> Chat::leave() {
    participantsDidStartWritingSubject_.onCompleted();
    auto self = shared_from_this();
    return sendRequest(KorChatService::Action::leaveChat, chatDetail().chatID, nlohmann::json::object())
        .map([self](const ChatDetail& detail) {
            self->setChatDetail(detail);
            return Unit{};
        });
}

Observable<Unit> Chat::send(const std::string& message) {
    // Both checks happen when send() is called; a missing socket or id fails at once and records
    // nothing as pending.
    const auto socket = socketClient_.value();
    const auto path = pathWith(KorChatService::Path::chat, chatDetail().chatID);
    if (!socket || !path) return Observable<Unit>::error(ApiClientError::clientNotReady());
    auto request = KorRequest::create({*path, APIMethod::post, tokenHeader_, nlohmann::json{{ChatApiField::text, message}}});
    // The id is taken before sending, so the pending entry exists before any reply can arrive; it
    // is recorded even if the stream is never subscribed.
    const auto requestId = request->id();
    {
        std::lock_guard lock(mutex_);
        pendingMessages_[requestId] = message;
    }
    std::weak_ptr<Chat> weakSelf = weak_from_this();
    // The chat is held weakly, so a reply that comes after the chat is gone is only logged.
    return socket->send(std::move(request)).map([weakSelf, requestId](const PipeKit::Resource&) {
        if (const auto self = weakSelf.lock())
            self->messageAnswered(requestId);
        else
            KorLog::sharedInstance().error([&] { return "No message found for requestID: " + std::to_string(requestId); },
                                           platform::log::SourceLocation::current(__builtin_FILE(), "send"));
        return Unit{};
    });
}

void Chat::messageAnswered(std::int64_t requestId) {
    bool found = false;
    {
        std::lock_guard lock(mutex_);
        // The text moves from pending to sent before its entry is erased, so a second reply for
        // the same id finds nothing and is logged.
        const auto pending = pendingMessages_.find(requestId);
        if (pending != pendingMessages_.end()) {
            sentMessages_.push_back(std::move(pending->second));
            pendingMessages_.erase(pending);
            found = true;
        }
    }
    // Reported under the operation whose reply it is.
    if (!found)
        KorLog::sharedInstance().error([&] { return "No message found for requestID: " + std::to_string(requestId); },
                                       platform::log::SourceLocation::current(__builtin_FILE(), "send"));
}

Observable<ChatDetail> Chat::sendRequest(const char* action, const std::string& chatId, nlohmann::json body) {
    // An id that gives no path leaves pathname empty, as in join, so the action query is never
    // appended.
    const auto path = pathWith(KorChatService::Path::chat, chatId);
    const auto pathname = path ? std::optional<std::string>(*path + actionQuery(action)) : std::nullopt;
    return feature::send(socketClient_, pathname, APIMethod::put, tokenHeader_, std::move(body))
        .map([](const PipeKit::Resource& resource) { return feature::decode<ChatDetail>(resource.data); });
}

}  // namespace KorKit
