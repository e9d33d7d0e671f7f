/*
 * Wraps one KorKit::Chat for the application. create builds the object and then starts three event
 * subscriptions (messages, detail updates and writers), each reading the delegate under the lock
 * at every delivery. The callback operations subscribe the Reactive streams into disposeBag_, so
 * the object's lifetime bounds them. Participant changes first turn references into gateway user
 * names. File operations go through withFileSharing, which fails at once when no service was
 * given.
 */
#include "VelmoKit/Chat/VelmoChat.hpp"

#include "KorKit/Description.hpp"
#include "VelmoKit/Extensions/InOrder.hpp"
#include "VelmoKit/Chat/ParticipantNames.hpp"
#include "VelmoKit/Extensions/CompletionBridge.hpp"
#include "VelmoKit/Extensions/ResourceErrors.hpp"

namespace VelmoKit {

using KorKit::ChatMessage;
using platform::Unit;
using platform::rx::Observable;
using Names = std::vector<std::string>;

namespace {

// Used for event streams and fire-and-forget operations: their failures end the subscription with
// nothing reported.
void ignoreError(platform::rx::Error) {}

}  // namespace

std::shared_ptr<VelmoChat> VelmoChat::create(std::shared_ptr<KorKit::Chat> chat,
                                             std::shared_ptr<KorKit::FileSharingService> fileSharing,
                                             std::shared_ptr<UserResolver> userResolver) {
    // The constructor is private, so make_shared cannot reach it and the object is built with new.
    std::shared_ptr<VelmoChat> made(new VelmoChat(std::move(chat), std::move(fileSharing), std::move(userResolver)));
    // Subscribed before the object is handed out; events until a delegate is set are dropped.
    made->subscribeToEvents();
    return made;
}

VelmoChat::VelmoChat(std::shared_ptr<KorKit::Chat> chat, std::shared_ptr<KorKit::FileSharingService> fileSharing,
                     std::shared_ptr<UserResolver> userResolver)
    : chat_(std::move(chat)), fileSharing_(std::move(fileSharing)), userResolver_(std::move(userResolver)) {}

// The strong pointer is copied out under the lock, so the delegate is then called without holding
// it.
std::shared_ptr<VelmoChatDelegate> VelmoChat::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void VelmoChat::setDelegate(const std::weak_ptr<VelmoChatDelegate>& delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

double VelmoChat::createdAt() const { return chat_->chatDetail().createdAt; }
std::string VelmoChat::chatID() const { return chat_->chatDetail().chatID; }
std::string VelmoChat::topic() const { return chat_->chatDetail().topic; }

// --- Events

void VelmoChat::subscribeToEvents() {
    // Only a weak pointer is captured, because a strong one held by subscriptions in the object's
    // own disposeBag_ would keep the object alive.
    const std::weak_ptr<VelmoChat> weakSelf = weak_from_this();

    // Each sender's look-up runs at once, but the messages keep the server's order.
    flatMapInSourceOrder(chat_->newChatMessage().withUnretained(weakSelf),
            [](const std::pair<std::shared_ptr<VelmoChat>, ChatMessage>& pair) {
                return pair.first->chatMessageOwnerResolved(pair.second);
            })
        .subscribe(
            [weakSelf](const ChatMessage& message) {
                const auto self = weakSelf.lock();
                // If either the chat or its delegate is gone, the message is dropped and is not
                // kept for later.
                if (const auto delegate = self ? self->delegate() : nullptr) delegate->newChatMessage(message);
            },
            ignoreError)
        .disposed(disposeBag_);

    chat_->didChatUpdated()
        .subscribe(
            [weakSelf](const KorKit::ChatDetail&) {
                // The detail is not passed on; the delegate reads the chat's properties for the
                // new values.
                const auto self = weakSelf.lock();
                if (const auto delegate = self ? self->delegate() : nullptr) delegate->chatUpdated();
            },
            ignoreError)
        .disposed(disposeBag_);

    flatMapInSourceOrder(chat_->participantsDidStartWriting().withUnretained(weakSelf),
            [](const std::pair<std::shared_ptr<VelmoChat>, Names>& pair) { return pair.first->resolveToUsernames(pair.second); })
        .subscribe(
            [weakSelf](const Names& names) {
                const auto self = weakSelf.lock();
                if (const auto delegate = self ? self->delegate() : nullptr) delegate->participantsComposing(names);
            },
            ignoreError)
        .disposed(disposeBag_);
}

Observable<Names> VelmoChat::resolveToUsernames(const Names& references) const {
    // Duplicates are kept, and any empty name comes back as its reference.
    return ParticipantNames::usernames(userResolver_, references);
}

Observable<ChatMessage> VelmoChat::chatMessageOwnerResolved(const ChatMessage& message) const {
    // The prefix is stripped first, so an owner such as "<prefix>bob" is looked up as "bob". If
    // that name resolves empty, "bob" becomes the owner.
    return ParticipantNames::username(userResolver_, ParticipantNames::withoutAddressPrefix(message.owner))
        .map([message](const std::string& owner) { return message.withOwnerResolved(owner); });
}

// --- Operations

void VelmoChat::leave() { reactive().leave().subscribe({}, ignoreError).disposed(disposeBag_); }

// The task is bridged to the stream's outcome. Because the subscription sits in disposeBag_, it is
// dropped uncalled once this object goes.
void VelmoChat::add(const Names& participants, Task<Unit> task) {
    subscribe<VelmoResourceError>(reactive().add(participants), std::move(task)).disposed(disposeBag_);
}

// There is no completion; a failed removal is swallowed.
void VelmoChat::remove(const Names& participants) {
    reactive().remove(participants).subscribe({}, ignoreError).disposed(disposeBag_);
}

void VelmoChat::send(const std::string& message, Task<Unit> task) {
    subscribe<VelmoResourceError>(reactive().send(message), std::move(task)).disposed(disposeBag_);
}

// Without a file-sharing service, the task gets a single internal error.
void VelmoChat::send(const platform::Data& file, const std::string& named, Task<UploadPtr> task) {
    subscribe<VelmoResourceError>(reactive().send(file, named), std::move(task)).disposed(disposeBag_);
}

// This does nothing when there is no service or no upload.
void VelmoChat::cancel(const UploadPtr& fileUpload) { reactive().cancel(fileUpload); }

void VelmoChat::allSharedFiles(Task<Names> task) {
    subscribe<VelmoResourceError>(reactive().allSharedFiles(), std::move(task)).disposed(disposeBag_);
}

void VelmoChat::unshareFile(const std::string& url) {
    reactive().unshareFile(url).subscribe({}, ignoreError).disposed(disposeBag_);
}

// participants() never fails, so no error handler is given, and an empty completion is skipped.
void VelmoChat::participants(std::function<void(Names)> completion) {
    reactive()
        .participants()
        .subscribe([completion = std::move(completion)](const Names& names) {
            if (completion) completion(names);
        })
        .disposed(disposeBag_);
}

Observable<Unit> VelmoChat::changeParticipants(const Names& participants, bool adding) {
    const std::weak_ptr<VelmoChat> weakSelf = weak_from_this();
    // The failure text is built from the caller's references, not the translated names, so an
    // error names what was given.
    const auto resource = ParticipantNames::listText(participants);
    // Named as the server knows them, in the caller's order; the chat must still be there once
    // the names are known.
    return ParticipantNames::gatewayUsernames(userResolver_, participants)
        .withUnretained(weakSelf)
        .flatMap([adding, resource](const std::pair<std::shared_ptr<VelmoChat>, Names>& pair) {
            // pair.first is the strong pointer withUnretained hands over; pair.second holds the
            // gateway names in the caller's order.
            const auto& chat = pair.first->chat_;
            return resourcesupport::adapted(adding ? chat->add(pair.second) : chat->remove(pair.second), resource);
        });
}

template <class T>
Observable<T> VelmoChat::withFileSharing(
    const std::function<Observable<T>(const std::shared_ptr<KorKit::FileSharingService>&)>& operation) const {
    // The operation is never called here; the error stream fails on subscription.
    if (!fileSharing_)
        return Observable<T>::error(VelmoResourceError::internalError("File sharing is not available: the file server's URL cannot be used"));
    return operation(fileSharing_);
}

std::string VelmoChat::description() const {
    // The delegate is read once, and only whether it is set appears in the text.
    const auto current = delegate();
    return KorKit::Description("VelmoChat")
        .field("delegate", std::string(current ? "Optional(VelmoChatDelegate)" : "nil"))
        .field("chat", chat_->chatDetail())
        .field("fileSharing", std::string(fileSharing_ ? "FileSharingService" : "nil"))
        .field("userResolver", std::string("UserResolver"))
        .str();
}

// --- Reactive face

Observable<Unit> VelmoChat::Reactive::leave() const { return resourcesupport::adapted(chat_->chat_->leave(), ""); }

// Adding and removing share changeParticipants; only the flag picks the request.
Observable<Unit> VelmoChat::Reactive::add(const Names& participants) const { return chat_->changeParticipants(participants, true); }

Observable<Unit> VelmoChat::Reactive::remove(const Names& participants) const {
    return chat_->changeParticipants(participants, false);
}

// The empty resource text means a failure names no resource.
Observable<Unit> VelmoChat::Reactive::send(const std::string& message) const { return resourcesupport::adapted(chat_->chat_->send(message), ""); }

Observable<VelmoChat::UploadPtr> VelmoChat::Reactive::send(const platform::Data& file, const std::string& named) const {
    // The lambda may capture by reference because withFileSharing calls it immediately, while file
    // and named are still alive.
    return chat_->withFileSharing<UploadPtr>(
        [&](const std::shared_ptr<KorKit::FileSharingService>& service) { return resourcesupport::adapted(service->upload(file, named), ""); });
}

void VelmoChat::Reactive::cancel(const UploadPtr& fileUpload) const {
    // A null upload or a missing service is ignored, not reported.
    if (chat_->fileSharing_ && fileUpload) chat_->fileSharing_->cancel(fileUpload);
}

Observable<Names> VelmoChat::Reactive::allSharedFiles() const {
    return chat_->withFileSharing<Names>(
        [](const std::shared_ptr<KorKit::FileSharingService>& service) { return resourcesupport::adapted(service->allSharedFiles(), ""); });
}

Observable<std::string> VelmoChat::Reactive::unshareFile(const std::string& url) const {
    return chat_->withFileSharing<std::string>([&](const std::shared_ptr<KorKit::FileSharingService>& service) {
        // The reply carries nothing, so it is mapped to `url`; the url also names the resource in
        // a failure.
        return resourcesupport::adapted(service->deleteSharedFile(url).map([url](const Unit&) { return url; }), url);
    });
}

Observable<Names> VelmoChat::Reactive::participants() const {
    // The detail is read once, at call time. For invited ["c"] and participants ["a", "b"], the
    // look-ups run for c, a, b in that order.
    const auto detail = chat_->chat_->chatDetail();
    Names references = detail.invited;
    references.insert(references.end(), detail.participants.begin(), detail.participants.end());
    return chat_->resolveToUsernames(references);
}

Observable<Names> VelmoChat::Reactive::composing() const {
    // The strong copy is captured in the transform, so the chat stays alive while this stream is
    // subscribed.
    auto self = chat_;
    return flatMapInSourceOrder(self->chat_->participantsDidStartWriting(),
                   [self](const Names& references) { return self->resolveToUsernames(references); });
}

Observable<ChatMessage> VelmoChat::Reactive::newChatMessage() const {
    // Unlike composing(), this holds the chat only weakly, so the stream does not keep it alive.
    const std::weak_ptr<VelmoChat> weakSelf = chat_;
    return flatMapInSourceOrder(chat_->chat_->newChatMessage().withUnretained(weakSelf),
                   [](const std::pair<std::shared_ptr<VelmoChat>, ChatMessage>& pair) {
                       return pair.first->chatMessageOwnerResolved(pair.second);
                   });
}

Observable<std::shared_ptr<VelmoChat>> VelmoChat::Reactive::didChatUpdated() const {
    const std::weak_ptr<VelmoChat> weakSelf = chat_;
    // Each update is mapped to the chat object itself, and the detail is discarded.
    return chat_->chat_->didChatUpdated().withUnretained(
        weakSelf, [](const std::shared_ptr<VelmoChat>& self, const KorKit::ChatDetail&) { return self; });
}

}  // namespace VelmoKit
