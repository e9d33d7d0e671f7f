#pragma once

#include <memory>

#include "KorKit/Chat/Model/ChatDetail.hpp"
#include "KorKit/Chat/Model/ChatMessage.hpp"
#include "platform/rx/Observable.hpp"

namespace KorKit {

class KorEventHandler;

// The chat events the server pushes, as typed hot streams.
//
// Threads: the streams may be subscribed and disposed from any thread; they deliver on the thread
// the implementation names (the application server's: the thread that publishes the server event,
// the socket's callback thread).
class ChatEventHandler {
public:
    virtual ~ChatEventHandler() = default;

    // Chats the server announces to the user.
    virtual platform::rx::Observable<ChatDetail> newChatEvent() const = 0;
    // New details of a chat.
    virtual platform::rx::Observable<ChatDetail> updatedChatEvent() const = 0;
    // Messages posted in a chat.
    virtual platform::rx::Observable<ChatMessage> newMessageEvent() const = 0;
};

// Filters the client's server events of the chat domain. Every subscription filters and decodes
// for itself, on the thread that publishes the event; a body that does not decode is logged and
// skipped, so the stream goes on with later events.
//
// Threads: the streams may be subscribed and disposed from any thread; the handler keeps only what
// it was built with.
class KorChatEventHandler final : public ChatEventHandler {
public:
    static std::shared_ptr<KorChatEventHandler> create(std::shared_ptr<KorEventHandler> korEventHandler);

    const std::shared_ptr<KorEventHandler>& korEventHandler() const { return korEventHandler_; }

    // "/chat" without a path parameter, any method but a deletion: the server announces a chat
    // that was removed on the same pathname, and it must not come back as a new chat.
    platform::rx::Observable<ChatDetail> newChatEvent() const override { return newChatEvent_; }
    // "/chat/<id>" with "put".
    platform::rx::Observable<ChatDetail> updatedChatEvent() const override { return updatedChatEvent_; }
    // "/chat/<id>" with "post".
    platform::rx::Observable<ChatMessage> newMessageEvent() const override { return newMessageEvent_; }

private:
    explicit KorChatEventHandler(std::shared_ptr<KorEventHandler> korEventHandler);

    std::shared_ptr<KorEventHandler> korEventHandler_;
    platform::rx::Observable<ChatDetail> newChatEvent_;
    platform::rx::Observable<ChatDetail> updatedChatEvent_;
    platform::rx::Observable<ChatMessage> newMessageEvent_;
};

}  // namespace KorKit
