#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KorKit/Chat/Chat.hpp"
#include "KorKit/Chat/Model/ChatType.hpp"
#include "KorKit/Chat/Service/ChatService.hpp"
#include "KorKit/Filesharing/FileSharingService.hpp"
#include "VelmoKit/Chat/VelmoChat.hpp"
#include "VelmoKit/Client/Model/VelmoTask.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"
#include "VelmoKit/VelmoResourceError.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

// Told of the chats the server announces to the user.
class ChatsDelegate {
public:
    virtual ~ChatsDelegate() = default;
    virtual void newChat(const std::shared_ptr<VelmoChat>& chat) = 0;
};

// The user's chats: creates, retrieves, lists and deletes them, and hands on the chats the server
// announces. Every chat it hands out is a new VelmoChat, already following its events; none is
// kept here. Letting the service go abandons the completions still outstanding.
//
// Threads: every operation may be called from any thread; the delegate is guarded by a lock of its
// own and read afresh for each announcement, and the subscription bag takes additions from any
// thread. Completions and stream elements arrive on the thread that delivered the reply (the
// application-server client's reply scheduler) or, for the delegate and the new-chat stream, the
// announcement.
class Chats : public std::enable_shared_from_this<Chats> {
public:
    template <class T>
    using Task = std::function<void(VelmoTask<T, VelmoResourceError>)>;
    using ChatPtr = std::shared_ptr<VelmoChat>;

    // The stream forms: cold, one request per subscription, failing with VelmoResourceError.
    class Reactive {
    public:
        explicit Reactive(std::shared_ptr<Chats> chats) : chats_(std::move(chats)) {}

        // The participants go to the server as their addresses, in the caller's order (a
        // reference that does not resolve as given). Holds the service until it ends.
        platform::rx::Observable<ChatPtr> createChat(const std::vector<std::string>& participants, const std::string& topic = {},
                                                     KorKit::ChatType type = KorKit::ChatType::group) const;
        // Fails with resourceNotFound(chatId) when the server names no chat; completes empty when
        // the service is gone before the answer.
        platform::rx::Observable<ChatPtr> retrieve(const std::string& chatId) const;
        // In the server's order; completes empty when the service is gone before the answer.
        platform::rx::Observable<std::vector<ChatPtr>> userChats() const;
        platform::rx::Observable<platform::Unit> deleteChat(const std::string& chatId) const;
        // A new VelmoChat for each announcement while subscribed, apart from the delegate's.
        platform::rx::Observable<ChatPtr> newChatEvent() const;

    private:
        std::shared_ptr<Chats> chats_;
    };

    static std::shared_ptr<Chats> create(platform::rx::Observable<std::shared_ptr<KorKit::Chat>> newChatEvent,
                                         std::shared_ptr<UserResolver> userResolver,
                                         std::shared_ptr<KorKit::ChatService> chatService,
                                         std::shared_ptr<KorKit::FileSharingService> fileSharingService);

    Chats(const Chats&) = delete;
    Chats& operator=(const Chats&) = delete;

    std::shared_ptr<ChatsDelegate> delegate() const;
    // Held weakly; an announcement while none is set is dropped, and nothing is replayed later.
    void setDelegate(const std::weak_ptr<ChatsDelegate>& delegate);

    // Each task is called once.
    void createChat(const std::vector<std::string>& participants, Task<ChatPtr> task);
    void createChat(const std::vector<std::string>& participants, const std::string& topic, KorKit::ChatType type,
                    Task<ChatPtr> task);
    void retrieve(const std::string& chatId, Task<ChatPtr> task);
    void userChats(Task<std::vector<ChatPtr>> task);
    // No completion: a failure is written to the kit's log.
    void deleteChat(const std::string& chatId);

    Reactive reactive() { return Reactive(shared_from_this()); }

private:
    Chats(platform::rx::Observable<std::shared_ptr<KorKit::Chat>> newChatEvent, std::shared_ptr<UserResolver> userResolver,
          std::shared_ptr<KorKit::ChatService> chatService, std::shared_ptr<KorKit::FileSharingService> fileSharingService);

    void manageChatEvents();
    ChatPtr wrap(const std::shared_ptr<KorKit::Chat>& chat) const;

    const platform::rx::Observable<std::shared_ptr<KorKit::Chat>> newChatEvent_;
    const std::shared_ptr<UserResolver> userResolver_;
    const std::shared_ptr<KorKit::ChatService> chatService_;
    const std::shared_ptr<KorKit::FileSharingService> fileSharingService_;  // null when the file server is unusable

    mutable std::mutex mutex_;  // guards delegate_
    std::weak_ptr<ChatsDelegate> delegate_;

    platform::rx::DisposeBag disposeBag_;
};

}  // namespace VelmoKit
