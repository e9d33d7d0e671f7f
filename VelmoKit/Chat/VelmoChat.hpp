#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KorKit/Chat/Chat.hpp"
#include "KorKit/Chat/Model/ChatMessage.hpp"
#include "KorKit/Filesharing/FileSharingService.hpp"
#include "PipeKit/Model/FileUpload.hpp"
#include "VelmoKit/Client/Model/VelmoTask.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"
#include "VelmoKit/VelmoResourceError.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"

namespace VelmoKit {

// What the application hears of one chat. None of the calls passes the chat itself.
class VelmoChatDelegate {
public:
    virtual ~VelmoChatDelegate() = default;
    // A message posted in the chat, its owner the sender's user name.
    virtual void newChatMessage(const KorKit::ChatMessage& message) = 0;
    // The server changed the chat; read its properties for the new values.
    virtual void chatUpdated() = 0;
    // The users now writing, by user name.
    virtual void participantsComposing(const std::vector<std::string>& participants) = 0;
};

// One group chat handed to the application: its messages, participants, writers and shared files.
// Built only by Chats, with its event subscriptions already running; the application owns it, and
// letting it go ends those subscriptions and abandons the callbacks of operations still under way
// (no leave request is sent).
//
// Senders and writers reach the application by user name, in the order the server sent them,
// whatever their name look-ups take. A reference that cannot be resolved, or resolves to an empty
// name, stands for itself. Failed requests reach completions as VelmoResourceError.
//
// Threads: every operation may be called from any thread; the delegate is guarded by a lock of its
// own and read afresh for each delivery. Delegate calls and stream elements arrive on the thread
// that delivered the event or the last name look-up (the application-server socket's or its
// reply scheduler's), completions on the thread that delivered the reply or the upload step.
// Calls of one kind never overlap; calls of different kinds may run at the same time.
class VelmoChat : public std::enable_shared_from_this<VelmoChat> {
public:
    template <class T>
    using Task = std::function<void(VelmoTask<T, VelmoResourceError>)>;
    using UploadPtr = std::shared_ptr<PipeKit::FileUpload>;

    // The stream forms. Each operation that sends a request fails with VelmoResourceError.
    class Reactive {
    public:
        explicit Reactive(std::shared_ptr<VelmoChat> chat) : chat_(std::move(chat)) {}

        // Completes the chat's writers stream at once; the request goes out on subscription.
        platform::rx::Observable<platform::Unit> leave() const;
        // The references as the server knows them (gateway user names, in the caller's order);
        // completes empty, sending nothing, when the chat object is gone once they are known.
        platform::rx::Observable<platform::Unit> add(const std::vector<std::string>& participants) const;
        platform::rx::Observable<platform::Unit> remove(const std::vector<std::string>& participants) const;
        platform::rx::Observable<platform::Unit> send(const std::string& message) const;
        // The one upload object at every step of its transfer; fails after delivering state error.
        platform::rx::Observable<UploadPtr> send(const platform::Data& file, const std::string& named) const;
        void cancel(const UploadPtr& fileUpload) const;
        platform::rx::Observable<std::vector<std::string>> allSharedFiles() const;
        // Delivers `url` once the file is withdrawn.
        platform::rx::Observable<std::string> unshareFile(const std::string& url) const;

        // Invited users then participants, as read now, by user name. Never fails.
        platform::rx::Observable<std::vector<std::string>> participants() const;
        // The writers at each change, by user name. Holds the chat; completes when it is left.
        platform::rx::Observable<std::vector<std::string>> composing() const;
        // Each message, owner resolved. Completes once the chat object is gone.
        platform::rx::Observable<KorKit::ChatMessage> newChatMessage() const;
        // The chat itself at each server update. Completes once the chat object is gone.
        platform::rx::Observable<std::shared_ptr<VelmoChat>> didChatUpdated() const;

    private:
        std::shared_ptr<VelmoChat> chat_;
    };

    static std::shared_ptr<VelmoChat> create(std::shared_ptr<KorKit::Chat> chat,
                                             std::shared_ptr<KorKit::FileSharingService> fileSharing,
                                             std::shared_ptr<UserResolver> userResolver);

    VelmoChat(const VelmoChat&) = delete;
    VelmoChat& operator=(const VelmoChat&) = delete;

    std::shared_ptr<VelmoChatDelegate> delegate() const;
    // Held weakly; takes effect from the next event on.
    void setDelegate(const std::weak_ptr<VelmoChatDelegate>& delegate);

    // The chat's current detail, read at every call.
    double createdAt() const;
    std::string chatID() const;
    std::string topic() const;

    // No completion: the outcome shows only on the stream form.
    void leave();
    void add(const std::vector<std::string>& participants, Task<platform::Unit> task);
    void remove(const std::vector<std::string>& participants);
    void send(const std::string& message, Task<platform::Unit> task);
    // The task is called at every step of the upload, always with the same object, and once more
    // with the error when the upload fails.
    void send(const platform::Data& file, const std::string& named, Task<UploadPtr> task);
    void cancel(const UploadPtr& fileUpload);
    void allSharedFiles(Task<std::vector<std::string>> task);
    void unshareFile(const std::string& url);
    // Called once with the user names of the invited users and the participants.
    void participants(std::function<void(std::vector<std::string>)> completion);

    Reactive reactive() { return Reactive(shared_from_this()); }

    std::string description() const;

private:
    VelmoChat(std::shared_ptr<KorKit::Chat> chat, std::shared_ptr<KorKit::FileSharingService> fileSharing,
              std::shared_ptr<UserResolver> userResolver);

    void subscribeToEvents();
    platform::rx::Observable<std::vector<std::string>> resolveToUsernames(const std::vector<std::string>& references) const;
    platform::rx::Observable<KorKit::ChatMessage> chatMessageOwnerResolved(const KorKit::ChatMessage& message) const;
    platform::rx::Observable<platform::Unit> changeParticipants(const std::vector<std::string>& participants, bool adding);
    // The file-sharing service, or the failure of an operation without one.
    template <class T>
    platform::rx::Observable<T> withFileSharing(
        const std::function<platform::rx::Observable<T>(const std::shared_ptr<KorKit::FileSharingService>&)>& operation) const;

    const std::shared_ptr<KorKit::Chat> chat_;
    const std::shared_ptr<KorKit::FileSharingService> fileSharing_;  // null when the file server is unusable
    const std::shared_ptr<UserResolver> userResolver_;

    mutable std::mutex mutex_;  // guards delegate_
    std::weak_ptr<VelmoChatDelegate> delegate_;

    platform::rx::DisposeBag disposeBag_;
};

}  // namespace VelmoKit
