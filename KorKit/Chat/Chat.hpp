#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KorKit/Chat/Event/ChatEventHandler.hpp"
#include "KorKit/Chat/Model/ChatDetail.hpp"
#include "KorKit/Chat/Model/ChatMessage.hpp"
#include "KorKit/Client/SocketHolder.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Subjects.hpp"

namespace KorKit {

// The live object of one application-server chat: its current detail, its own requests (join,
// participants, leave, messages) and the chat event streams narrowed to it.
//
// Each request operation reads the socket holder and builds its envelope when it is called; the
// returned stream sends that envelope on that socket at each subscription. An operation on a
// chat without id fails with ApiClientError::clientNotReady and sends nothing.
//
// Threads: every operation may be called from any thread; the detail and the two message ledgers
// are guarded by a lock of the chat's own, never held while sending, emitting or logging. Request
// streams deliver on the scheduler of the socket they were built on (a failure found before
// sending, on the subscribing thread). newChatMessage and didChatUpdated deliver on the thread that
// publishes the server event (the socket's callback thread); participantsDidStartWriting on the
// thread that stores a detail with a changed set of writers (an update event's or a reply's).
class Chat : public std::enable_shared_from_this<Chat> {
public:
    static std::shared_ptr<Chat> create(SocketHolder socketClient, ChatDetail chatDetail, TokenHeader tokenHeader,
                                        std::shared_ptr<ChatEventHandler> chatEvents);

    Chat(const Chat&) = delete;
    Chat& operator=(const Chat&) = delete;

    // Messages posted in the chat whose id the chat was built with.
    platform::rx::Observable<ChatMessage> newChatMessage() const { return newChatMessage_; }

    // Messages sent and not yet answered, by request id.
    std::map<std::int64_t, std::string> pendingMessages() const;
    void setPendingMessages(std::map<std::int64_t, std::string> messages);
    // Texts of the answered messages, in the order of the answers.
    std::vector<std::string> sentMessages() const;
    void setSentMessages(std::vector<std::string> messages);

    // The users writing in the chat, each time that set changes; completes at leave().
    platform::rx::Observable<std::vector<std::string>> participantsDidStartWriting() const;

    ChatDetail chatDetail() const;
    // Stores the detail; when the set of writing users changed, publishes the new one.
    void setChatDetail(ChatDetail detail);

    // This chat's updates: each one is stored as the chat's detail before it is delivered.
    // Holds the chat weakly.
    platform::rx::Observable<ChatDetail> didChatUpdated();

    // Subscriptions living as long as the chat (the joins the chat service starts).
    platform::rx::DisposeBag& disposeBag() { return disposeBag_; }

    // PUT "/chat?action=joinChat" with {"id": chat id}.
    platform::rx::Observable<platform::Unit> join();
    // PUT "/chat/<id>?action=addParticipants" with {"participants": [...]}; the answered detail
    // becomes the chat's.
    platform::rx::Observable<platform::Unit> add(const std::vector<std::string>& participants);
    // PUT "/chat/<id>?action=removeParticipants" with {"participants": [...]}.
    platform::rx::Observable<platform::Unit> remove(const std::vector<std::string>& participants);
    // Completes participantsDidStartWriting at once, then PUT "/chat/<id>?action=leaveChat" with {}.
    platform::rx::Observable<platform::Unit> leave();
    // POST "/chat/<id>" with {"text": message}; pending under the request id until answered.
    platform::rx::Observable<platform::Unit> send(const std::string& message);

private:
    Chat(SocketHolder socketClient, ChatDetail chatDetail, TokenHeader tokenHeader,
         std::shared_ptr<ChatEventHandler> chatEvents);

    platform::rx::Observable<ChatDetail> sendRequest(const char* action, const std::string& chatId, nlohmann::json body);
    void messageAnswered(std::int64_t requestId);

    const SocketHolder socketClient_;
    const TokenHeader tokenHeader_;
    const std::shared_ptr<ChatEventHandler> chatEvents_;
    const platform::rx::PublishSubject<std::vector<std::string>> participantsDidStartWritingSubject_;
    platform::rx::Observable<ChatMessage> newChatMessage_;

    // Guards the detail and the two ledgers; never held while sending, emitting or logging.
    mutable std::mutex mutex_;
    ChatDetail chatDetail_;
    std::map<std::int64_t, std::string> pendingMessages_;
    std::vector<std::string> sentMessages_;
    std::optional<platform::rx::Observable<ChatDetail>> didChatUpdated_;

    platform::rx::DisposeBag disposeBag_;
};

}  // namespace KorKit
