#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KorKit/Chat/Event/ChatEventHandler.hpp"
#include "KorKit/Chat/Service/ChatService.hpp"
#include "KorKit/Client/SocketHolder.hpp"

namespace KorKit {

// The chat service over the client's application-server socket. Each operation reads the holder
// and builds its request when called; an empty chat id fails with clientNotReady and sends
// nothing.
//
// Threads: every operation may be called from any thread: the service keeps only what it was built
// with and never changes it. A stream delivers the reply, or the request's time-out, on the
// scheduler of the socket it was built on (by default a concurrent utility queue); a failure found
// before anything is sent (no socket, an empty id) reaches the subscriber on the subscribing
// thread. The joins userChats() starts run on the same scheduler and report nothing.
class KorChatService final : public ChatService, public std::enable_shared_from_this<KorChatService> {
public:
    enum class Path { chat };

    // The actions a chat sends under the "action" query key.
    struct Action {
        static constexpr const char* joinChat = "joinChat";
        static constexpr const char* leaveChat = "leaveChat";
        static constexpr const char* addParticipants = "addParticipants";
        static constexpr const char* removeParticipants = "removeParticipants";
    };

    static std::shared_ptr<KorChatService> create(SocketHolder socketClient, TokenHeader tokenHeader,
                                                  std::shared_ptr<ChatEventHandler> chatEventHandler, std::string userId);

    const SocketHolder& socketClient() const { return socketClient_; }
    const TokenHeader& tokenHeader() const { return tokenHeader_; }
    const std::shared_ptr<ChatEventHandler>& chatEventHandler() const { return chatEventHandler_; }
    const std::string& userId() const { return userId_; }

    // POST "/chat" with {"name": topic, "participants": [...], "type": "group-chat"}.
    platform::rx::Observable<std::shared_ptr<Chat>> createChat(const std::vector<std::string>& participants,
                                                               const std::string& topic, ChatType type) override;
    // DELETE "/chat/<id>"; the reply is not read.
    platform::rx::Observable<platform::Unit> deleteChat(const std::string& chatId) override;
    // GET "/chat/<id>".
    platform::rx::Observable<std::shared_ptr<Chat>> retrieve(const std::string& chatId) override;
    // GET "/chat". Every listed chat whose participants lack the user is joined (without waiting,
    // failures dropped; the join lives as long as its chat) before the list is delivered.
    platform::rx::Observable<std::vector<std::shared_ptr<Chat>>> userChats() override;

private:
    KorChatService(SocketHolder socketClient, TokenHeader tokenHeader, std::shared_ptr<ChatEventHandler> chatEventHandler,
                   std::string userId);

    std::shared_ptr<Chat> makeChat(ChatDetail detail) const;

    const SocketHolder socketClient_;
    const TokenHeader tokenHeader_;
    const std::shared_ptr<ChatEventHandler> chatEventHandler_;
    const std::string userId_;
};

std::string_view rawValue(KorChatService::Path path);

}  // namespace KorKit
