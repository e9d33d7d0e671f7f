#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KorKit/Chat/Model/ChatType.hpp"
#include "KorKit/Service.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Observable.hpp"

namespace KorKit {

class Chat;

// The chats of the signed-in user. Every stream is cold: subscribing sends the request.
//
// Threads: every operation may be called from any thread. Each stream delivers on the thread its
// implementation names (the application-server one: the scheduler of the socket it was built on).
class ChatService : public Service {
public:
    // A new chat with these participants; the topic is its name.
    virtual platform::rx::Observable<std::shared_ptr<Chat>> createChat(const std::vector<std::string>& participants,
                                                                       const std::string& topic, ChatType type) = 0;
    virtual platform::rx::Observable<platform::Unit> deleteChat(const std::string& chatId) = 0;
    virtual platform::rx::Observable<std::shared_ptr<Chat>> retrieve(const std::string& chatId) = 0;
    // Every chat of the user, in reply order.
    virtual platform::rx::Observable<std::vector<std::shared_ptr<Chat>>> userChats() = 0;
};

}  // namespace KorKit
