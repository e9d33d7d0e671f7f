/*
 * Carries out the chat operations as requests on the held socket, each sent with the service's
 * token header. Each reply is decoded into ChatDetail and turned into a Chat through makeChat,
 * which hands every chat the same socket holder, token header and event handler. The lambdas that
 * decode replies capture a shared pointer to the service, so it stays alive until the reply is
 * mapped. userChats also starts a join for each listed chat the signed-in user is not a
 * participant of.
 */
#include "KorKit/Chat/Service/KorChatService.hpp"

#include <algorithm>

#include "KorKit/Chat/Chat.hpp"
#include "KorKit/Chat/Model/ChatApiField.hpp"
#include "KorKit/Util/FeatureRequest.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"
#include "KorKit/Util/PathRepresentable.hpp"
#include "PipeKit/Decodable.hpp"

namespace KorKit {

using platform::Unit;
using platform::rx::Observable;
using ChatPtr = std::shared_ptr<Chat>;

// Path::chat is the only case; the empty fallback is reached only for a value outside the enum.
std::string_view rawValue(KorChatService::Path path) {
    switch (path) {
        case KorChatService::Path::chat: return "/chat";
    }
    return "";
}

// The constructor is private, so every instance is owned by a shared_ptr; createChat, retrieve and
// userChats call shared_from_this, which needs that ownership.
std::shared_ptr<KorChatService> KorChatService::create(SocketHolder socketClient, TokenHeader tokenHeader,
                                                       std::shared_ptr<ChatEventHandler> chatEventHandler,
                                                       std::string userId) {
    return std::shared_ptr<KorChatService>(
        new KorChatService(std::move(socketClient), std::move(tokenHeader), std::move(chatEventHandler), std::move(userId)));
}

KorChatService::KorChatService(SocketHolder socketClient, TokenHeader tokenHeader,
                               std::shared_ptr<ChatEventHandler> chatEventHandler, std::string userId)
    : socketClient_(std::move(socketClient)),
      tokenHeader_(std::move(tokenHeader)),
      chatEventHandler_(std::move(chatEventHandler)),
      userId_(std::move(userId)) {}

// Chats built here by any operation share the service's connection, credentials and event handler.
ChatPtr KorChatService::makeChat(ChatDetail detail) const {
    return Chat::create(socketClient_, std::move(detail), tokenHeader_, chatEventHandler_);
}

Observable<ChatPtr> KorChatService::createChat(const std::vector<std::string>& participants, const std::string& topic,
                                               ChatType type) {
    // With participants {"a","b"}, topic "Team" and ChatType::group, the body holds "Team", the
    // two ids as an array and the raw type "group-chat".
    nlohmann::json body = {
        {ChatApiField::name, topic},
        {ChatApiField::participants, participants},
        {ChatApiField::type, std::string(rawValue(type))},
    };
    // Captured by value in the map below, so the service outlives the caller's own pointer until
    // the reply is decoded.
    auto self = shared_from_this();
    return feature::send(socketClient_, std::string(rawValue(Path::chat)), APIMethod::post, tokenHeader_, std::move(body))
        .map([self](const PipeKit::Resource& resource) { return self->makeChat(feature::decode<ChatDetail>(resource.data)); });
}

Observable<Unit> KorChatService::deleteChat(const std::string& chatId) {
    // The reply resource is discarded: success means only that the request got a reply without
    // failing.
    return feature::send(socketClient_, pathWith(Path::chat, chatId), APIMethod::delete_, tokenHeader_,
                         nlohmann::json::object())
        .map([](const PipeKit::Resource&) { return Unit{}; });
}

Observable<ChatPtr> KorChatService::retrieve(const std::string& chatId) {
    auto self = shared_from_this();
    // Decoded the same way as createChat's reply, into a single chat.
    return feature::send(socketClient_, pathWith(Path::chat, chatId), APIMethod::get, tokenHeader_, nlohmann::json::object())
        .map([self](const PipeKit::Resource& resource) { return self->makeChat(feature::decode<ChatDetail>(resource.data)); });
}

Observable<std::vector<ChatPtr>> KorChatService::userChats() {
    auto self = shared_from_this();
    return feature::send(socketClient_, std::string(rawValue(Path::chat)), APIMethod::get, tokenHeader_,
                         nlohmann::json::object())
        .map([self](const PipeKit::Resource& resource) {
            // All chats are built first, then the missing memberships are joined, so the list
            // keeps reply order.
            std::vector<ChatPtr> chats;
            for (auto& detail : PipeKit::fromArray<std::vector<ChatDetail>>(resource.data)) chats.push_back(self->makeChat(std::move(detail)));
            for (const auto& chat : chats) {
                // The membership test compares ids exactly: with userId_ "u1", a chat with
                // participants ["u1","u2"] is left alone, while one with ["u2","u3"] is joined.
                const auto participants = chat->chatDetail().participants;
                if (std::find(participants.begin(), participants.end(), self->userId_) != participants.end()) continue;
                // The join is stored in the chat's own dispose bag, so it ends with that chat; its
                // result and any error are ignored, and the list below does not wait for it.
                chat->disposeBag().insert(chat->join().subscribe([](const Unit&) {}, [](platform::rx::Error) {}));
            }
            return chats;
        });
}

}  // namespace KorKit
