/*
 * Uploads files over a socket.io connection to a file server that speaks the socket.io-file event
 * family. After create() connects, the handlers run a fixed sequence: on connect the
 * authentication map is sent, on authenticated the settings are requested, and on receiving them
 * the socket is marked ready. upload() records the file and its per-id event handlers, waits for
 * readiness, then records the observer and announces the file. The server pulls chunks one request
 * at a time, signals completion, and a final "file" event carries the key. fileUploads_ and
 * subscribers_, each keyed by upload id under its own mutex, hold pending uploads and their
 * observers; takeUpload() removes both together, so an upload's stream ends only once.
 */
#include "PipeKit/Clients/FileSharingSocket.hpp"

#include <atomic>
#include <utility>

#include <nlohmann/json.hpp>

#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Clients/SocketIOSupport.hpp"
#include "PipeKit/SocketLog.hpp"
#include "platform/core/Url.hpp"
#include "platform/json/Json.hpp"
#include "platform/socketio/Manager.hpp"
#include "platform/socketio/Socket.hpp"

namespace PipeKit {

using platform::rx::Disposable;
using platform::rx::Observable;
using platform::rx::Observer;
using Items = platform::socketio::Socket::Items;

namespace {

// The socket.io-file event family, as the file server names it.
namespace FileEvents {
// Names ending in "::" are prefixes that eventFor completes with an upload id, e.g. requestChunk
// with id "a1" becomes "socket.io-file::request::a1"; the others are whole event names.
constexpr const char* requestChunk = "socket.io-file::request::";
constexpr const char* complete = "socket.io-file::complete::";
constexpr const char* done = "socket.io-file::done::";
constexpr const char* createFile = "socket.io-file::createFile";
constexpr const char* abort = "socket.io-file::abort::";
constexpr const char* error = "socket.io-file::error::";
constexpr const char* sendChunk = "socket.io-file::stream::";
constexpr const char* requestSettings = "socket.io-file::reqSync";
constexpr const char* settingsReceived = "socket.io-file::recvSync";
constexpr const char* disconnectedByServer = "socket.io-file::disconnectByServer";
constexpr const char* file = "file";
constexpr const char* authenticated = "authenticated";
constexpr const char* authentication = "authentication";
}  // namespace FileEvents

// The name of a per-upload event: its prefix followed directly by the upload id.
std::string eventFor(const char* prefix, const std::string& id) { return prefix + id; }

}  // namespace

std::shared_ptr<FileSharingSocket> FileSharingSocket::create(const std::string& serverUrl,
                                                             platform::socketio::Options options,
                                                             Authentication authentication,
                                                             platform::rx::SchedulerPtr scheduler, Duration requestTimeout) {
    // Parsed once: the manager reads the scheme, host and port of these components.
    const auto components = platform::UrlComponents::parse(serverUrl);
    // Returns null when the URL does not parse or the manager cannot be made.
    if (!components) return nullptr;
    auto manager = platform::socketio::Manager::create(*components, std::move(options));
    if (!manager) return nullptr;
    auto socket = std::shared_ptr<FileSharingSocket>(new FileSharingSocket(
        std::move(manager), std::move(authentication), std::move(scheduler), requestTimeout));
    // Handlers are registered before connect() is called, so the first connect event already
    // reaches onConnect.
    socket->addConnectionHandlers();
    socket->socket_->connect();
    return socket;
}

FileSharingSocket::FileSharingSocket(std::shared_ptr<platform::socketio::Manager> manager, Authentication authentication,
                                     platform::rx::SchedulerPtr scheduler, Duration requestTimeout)
    : socketManager_(std::move(manager)),
      socket_(socketManager_->defaultSocket()),
      authentication_(std::move(authentication)),
      scheduler_(std::make_unique<socketio_support::DeliveryScheduler>(std::move(scheduler))),
      requestTimeout_(requestTimeout) {}

FileSharingSocket::~FileSharingSocket() = default;

// --- Connection handlers

void FileSharingSocket::addConnectionHandlers() {
    // The handlers hold only a weak reference, so they keep nothing alive and do nothing once the
    // object is gone.
    std::weak_ptr<FileSharingSocket> weak = weak_from_this();
    socket_->on(FileEvents::file, [weak](const Items& items) {
        if (auto self = weak.lock()) self->onFile(items);
    });
    socket_->on(FileEvents::authenticated, [weak](const Items&) {
        if (auto self = weak.lock()) self->onAuthenticated();
    });
    socket_->on(FileEvents::settingsReceived, [weak](const Items& items) {
        if (auto self = weak.lock()) self->onSettings(items);
    });
    socket_->on(FileEvents::disconnectedByServer, [weak](const Items&) {
        if (auto self = weak.lock()) self->onDisconnectByServer();
    });
    socket_->on("disconnect", [weak](const Items&) {
        if (auto self = weak.lock()) self->onDisconnect();
    });
    socket_->on("connect", [weak](const Items&) {
        if (auto self = weak.lock()) self->onConnect();
    });
}

void FileSharingSocket::onConnect() {
    nlohmann::json map = nlohmann::json::object();
    // Each authentication entry becomes one key of a single JSON object sent as the only item.
    for (const auto& [key, value] : authentication_) map[key] = value;
    socket_->emit(FileEvents::authentication, {std::move(map)});
}

void FileSharingSocket::onAuthenticated() { socket_->emit(FileEvents::requestSettings, {nlohmann::json::object()}); }

void FileSharingSocket::onSettings(const std::vector<nlohmann::json>& items) {
    // Settings arrive as binary JSON in the first item; anything else is ignored and the settings
    // held so far are kept.
    if (!items.empty() && items.front().is_binary()) {
        const auto& bytes = items.front().get_binary();
        try {
            auto decoded = platform::json::decode<FileSettings>(platform::Data(bytes.begin(), bytes.end()));
            std::lock_guard lock(settingsMutex_);
            settings_ = std::move(decoded);
        } catch (...) {
            const auto reason = platform::describe(std::current_exception());
            SocketLog::sharedInstance().error([&] { return "File server settings not understood: " + reason; });
        }
    }
    // Ready in every case, with the settings held so far.
    socketReady_.accept(true);
}

void FileSharingSocket::onDisconnectByServer() {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(subscribersMutex_);
        // Only uploads with an observer are collected, i.e. those whose stream started; ids are
        // gathered under the lock and failed outside it because failing takes both locks and calls
        // observers.
        for (const auto& [id, observer] : subscribers_) ids.push_back(id);
    }
    failUploads(ids);
    SocketLog::sharedInstance().debug([] { return std::string("Socket connection closed by server"); });
}

void FileSharingSocket::failUploads(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        // takeUpload() returns nothing for an upload already ended, so an id that ended meanwhile
        // is skipped.
        auto taken = takeUpload(id);
        if (!taken) continue;
        auto& [upload, observer] = *taken;
        unsubscribeForEvents(id);
        // The error state is sent with onNext before onError, so observers see the final state of
        // the upload.
        upload->setUploadState(FileUpload::State::error);
        observer.onNext(upload);
        observer.onError(std::make_exception_ptr(FileUploadError::serverDisconnected()));
    }
}

void FileSharingSocket::onDisconnect() {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(uploadsMutex_);
        // All recorded uploads are collected, including those still waiting for readiness.
        for (const auto& [id, upload] : fileUploads_) ids.push_back(id);
    }
    for (const auto& id : ids) emitAbort(id);
    // The next connection must authenticate and receive the settings again before anything is
    // announced on it.
    socketReady_.accept(false);
    // The server forgot these uploads with the connection: their streams end here rather than wait
    // for a connection that may never come, or resume into a file the server no longer knows.
    failUploads(ids);
}

void FileSharingSocket::onFile(const std::vector<nlohmann::json>& items) {
    std::optional<FileEvent> event;
    // A first item that is missing, not an object or not decodable leaves event empty, and only
    // the stop check below runs.
    if (!items.empty() && items.front().is_object()) {
        try {
            event = platform::json::decode<FileEvent>(items.front());
        } catch (...) {
            const auto reason = platform::describe(std::current_exception());
            SocketLog::sharedInstance().error([&] { return "File event not understood: " + reason; });
        }
    }
    if (event) {
        if (auto taken = takeUpload(event->uploadId)) {
            auto& [upload, observer] = *taken;
            // Either way the upload is over: its handlers, which hold the whole file, go now.
            unsubscribeForEvents(event->uploadId);
            // A non-positive size counts as a server failure.
            if (event->size <= 0) {
                observer.onError(std::make_exception_ptr(FileUploadError::serverError()));
            } else {
                upload->setKey(event->key);
                upload->setUploadState(FileUpload::State::shared);
                observer.onNext(upload);
                observer.onCompleted();
            }
        }
    }
    // Runs after every "file" event; once no upload is recorded the connection is dropped, and the
    // next upload() reconnects because the socket is then disconnected.
    if (nothingPending()) stop();
}

// --- Uploads

platform::rx::Observable<FileSharingSocket::UploadPtr> FileSharingSocket::upload(UploadPtr file) {
    // A null file gives a stream that completes at once.
    if (!file) return Observable<UploadPtr>::empty();
    if (socket_->status() == platform::socketio::Status::disconnected) socket_->connect();
    {
        std::lock_guard lock(uploadsMutex_);
        // The same id recorded again replaces the earlier file object.
        fileUploads_.insert_or_assign(file->fileId(), file);
    }
    // Handlers are set before the stream is subscribed, so they are in place before the file is
    // announced.
    addFileHandlers(file);

    std::weak_ptr<FileSharingSocket> weak = weak_from_this();
    auto ready = socketReady_.asObservable();
    auto scheduler = scheduler_->get();
    const auto timeout = requestTimeout_;
    // The work runs per subscription; the captured copies keep this only weakly.
    return Observable<UploadPtr>::create([weak, ready, file, scheduler, timeout](const Observer<UploadPtr>& observer) {
               // Per subscription: the first ready value and the time-out race; whichever comes
               // first decides, so the stream either starts or fails, never both.
               enum Phase : int { waiting, started, timedOut };
               auto phase = std::make_shared<std::atomic<int>>(waiting);
               auto deadline = platform::rx::SerialDisposable();
               // Every ready value while the stream is live starts it (again) on that connection.
               auto readiness = ready.withUnretained(weak).subscribe(
                   [file, observer, phase, deadline](const std::pair<std::shared_ptr<FileSharingSocket>, bool>& pair) {
                       // A false value, a lost or not yet ready connection, is ignored.
                       if (!pair.second) return;
                       int expected = waiting;
                       // First true value: waiting becomes started and the stream starts. A later
                       // true value after a reconnect fails the exchange with expected == started
                       // and starts it again on the new connection. After a time-out expected ==
                       // timedOut and nothing happens.
                       if (!phase->compare_exchange_strong(expected, started) && expected == timedOut) return;
                       deadline.dispose();
                       // The announcement is read before the stream takes the server's chunk size,
                       // and sent after the stream is recorded, so that a refusal finds it.
                       auto announcement = file->toDictionary();
                       pair.first->startStream(file, observer);
                       pair.first->announce(file->fileId(), std::move(announcement));
                   },
                   [observer](platform::rx::Error error) { observer.onError(std::move(error)); },
                   [observer] { observer.onCompleted(); });
               // If the readiness subscription already started the stream inside subscribe(), no
               // deadline is scheduled.
               if (phase->load() == waiting) {
                   deadline.set(scheduler->scheduleAfter(timeout, [weak, file, observer, phase, readiness] {
                       int expected = waiting;
                       // Loses to a start that came first, and then does nothing.
                       if (!phase->compare_exchange_strong(expected, timedOut)) return;
                       readiness.dispose();
                       if (auto self = weak.lock()) self->timedOut(file, observer);
                   }));
               }
               // Disposal stops the timer and the readiness listening, then lets disposed() abort
               // an upload the server is still receiving.
               return Disposable::create([readiness, deadline, weak, file] {
                   deadline.dispose();
                   readiness.dispose();
                   if (auto self = weak.lock()) self->disposed(file);
               });
           })
        .debug("Filesocket");
}

void FileSharingSocket::announce(const std::string& id, nlohmann::json announcement) {
    // A refusal of the announcement fails the upload through refusalHandler.
    socket_->emit(FileEvents::createFile, {std::move(announcement)}, refusalHandler(id));
}

platform::socketio::Socket::EmitFailure FileSharingSocket::refusalHandler(const std::string& id) {
    std::weak_ptr<FileSharingSocket> weak = weak_from_this();
    return [weak, id](const platform::socketio::EmitError& error) {
        // A message refused because the connection just went: the disconnection ends the upload.
        if (error.kind() == platform::socketio::EmitError::Kind::notConnected) return;
        SocketLog::sharedInstance().error([&] { return "Upload " + id + " failed: " + error.description(); });
        // The weak lock means a refusal arriving after the socket is gone only logs.
        if (auto self = weak.lock()) self->failUpload(id);
    };
}

// Ends the stream with the error state and serverError, once, because takeUpload() removes the
// records.
void FileSharingSocket::failUpload(const std::string& id) {
    auto taken = takeUpload(id);
    if (!taken) return;
    auto& [upload, observer] = *taken;
    unsubscribeForEvents(id);
    upload->setUploadState(FileUpload::State::error);
    observer.onNext(upload);
    observer.onError(std::make_exception_ptr(FileUploadError::serverError()));
}

void FileSharingSocket::timedOut(const UploadPtr& file, const Observer<UploadPtr>& observer) {
    const auto id = file->fileId();
    {
        // Never announced, so the server knows nothing of it: forgetting it here is enough. The
        // same id recorded again by a later call is that call's upload, and stays.
        std::lock_guard lock(uploadsMutex_);
        if (const auto it = fileUploads_.find(id); it != fileUploads_.end() && it->second == file) fileUploads_.erase(it);
    }
    // Handlers are keyed by id, so they are removed only when no upload with this id remains; a
    // later call's upload with the same id keeps them.
    if (!pendingUpload(id)) unsubscribeForEvents(id);
    SocketLog::sharedInstance().error([&] { return "Upload " + id + " failed: the file server was not ready in time"; });
    file->setUploadState(FileUpload::State::error);
    observer.onNext(file);
    // The error state is emitted before the timeout error, as in the other failure paths.
    observer.onError(std::make_exception_ptr(ApiClientError::timeout()));
}

void FileSharingSocket::startStream(const UploadPtr& file, const Observer<UploadPtr>& observer) {
    std::int64_t chunkSize = 0;
    {
        std::lock_guard lock(settingsMutex_);
        // Read under settingsMutex_ because onSettings may replace the settings at any time.
        chunkSize = settings_.chunkSize;
    }
    // A non-positive size is kept as announced by the server; FileUpload sends default-sized
    // chunks for it rather than never finishing.
    file->setChunkSize(chunkSize);
    {
        std::lock_guard lock(subscribersMutex_);
        // A restart after a reconnect replaces the observer recorded for this id.
        subscribers_.insert_or_assign(file->fileId(), observer);
    }
    // Only an upload still recorded becomes active, so one that timed out or ended meanwhile is
    // not revived.
    if (pendingUpload(file->fileId())) file->setUploadState(FileUpload::State::active);
}

void FileSharingSocket::disposed(const UploadPtr& file) {
    // Sends an abort only for an upload still recorded and active, so one not yet started, or
    // already taken, sends nothing.
    if (pendingUpload(file->fileId()) && file->uploadState() == FileUpload::State::active) emitAbort(file->fileId());
}

void FileSharingSocket::cancel(const UploadPtr& fileUpload) {
    // Only sends the abort; the stream ends when the server answers with its abort event for this
    // id.
    if (fileUpload) emitAbort(fileUpload->fileId());
}

void FileSharingSocket::emitAbort(const std::string& id) {
    socket_->emit(eventFor(FileEvents::abort, id), {nlohmann::json::object()});
}

void FileSharingSocket::addFileHandlers(const UploadPtr& file) {
    const auto id = file->fileId();
    // Recording the same upload again must not double its handlers.
    unsubscribeForEvents(id);
    std::weak_ptr<FileSharingSocket> weak = weak_from_this();
    // The handlers capture the file and act by its id through the records, so an upload already
    // taken is ignored.
    socket_->on(eventFor(FileEvents::requestChunk, id), [weak, file](const Items&) {
        if (auto self = weak.lock()) self->onChunkRequest(file->fileId());
    });
    socket_->on(eventFor(FileEvents::abort, id), [weak, file](const Items&) {
        if (auto self = weak.lock()) self->onAbortOrError(file->fileId(), false);
    });
    socket_->on(eventFor(FileEvents::error, id), [weak, file](const Items&) {
        if (auto self = weak.lock()) self->onAbortOrError(file->fileId(), true);
    });
    socket_->on(eventFor(FileEvents::complete, id), [weak, file](const Items&) {
        if (auto self = weak.lock()) self->onComplete(file->fileId());
    });
}

void FileSharingSocket::unsubscribeForEvents(const std::string& id) {
    // Removes all four handlers for the id at once.
    for (const char* prefix : {FileEvents::requestChunk, FileEvents::abort, FileEvents::error, FileEvents::complete})
        socket_->off(eventFor(prefix, id));
}

void FileSharingSocket::onChunkRequest(const std::string& id) {
    // Each request from the server pulls one chunk; an upload no longer recorded ignores it.
    auto upload = pendingUpload(id);
    if (!upload) return;
    if (auto chunk = upload->nextChunk()) {
        socket_->emit(eventFor(FileEvents::sendChunk, id), {nlohmann::json::binary(std::move(*chunk))}, refusalHandler(id));
        // After each chunk the observer, if one is recorded, gets the upload again as progress.
        if (auto observer = observerFor(id)) observer->onNext(upload);
    } else {
        // With no chunk left the server is told the file is done.
        socket_->emit(eventFor(FileEvents::done, id), {nlohmann::json::object()}, refusalHandler(id));
    }
}

void FileSharingSocket::onComplete(const std::string& id) {
    auto observer = observerFor(id);
    auto upload = pendingUpload(id);
    // Needs both records, so an upload not started or already taken is ignored.
    if (!observer || !upload) return;
    // Still pending: the upload ends with its "file" event.
    upload->setUploadState(FileUpload::State::completed);
    observer->onNext(upload);
}

void FileSharingSocket::onAbortOrError(const std::string& id, bool failed) {
    auto taken = takeUpload(id);
    if (!taken) return;
    auto& [upload, observer] = *taken;
    // A server abort ends the stream normally after the aborted state; a server error ends it with
    // serverError after the error state.
    upload->setUploadState(failed ? FileUpload::State::error : FileUpload::State::aborted);
    unsubscribeForEvents(id);
    observer.onNext(upload);
    if (failed)
        observer.onError(std::make_exception_ptr(FileUploadError::serverError()));
    else
        observer.onCompleted();
}

void FileSharingSocket::stop() {
    std::string list;
    {
        std::lock_guard lock(uploadsMutex_);
        for (const auto& [id, upload] : fileUploads_) {
            if (!list.empty()) list += ", ";
            list += upload->description();
        }
    }
    // Lists the descriptions of uploads still recorded, joined with ", ".
    SocketLog::sharedInstance().debug([&] { return "File Socket disconnected, pending uploads: [" + list + "]"; });
    socket_->disconnect();
    // Set to false so a later upload waits for authentication and settings on the next connection.
    socketReady_.accept(false);
}

// --- Records

std::optional<Observer<FileSharingSocket::UploadPtr>> FileSharingSocket::observerFor(const std::string& id) {
    std::lock_guard lock(subscribersMutex_);
    const auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return std::nullopt;
    // Returns a copy so the caller calls the observer outside the lock.
    return it->second;
}

FileSharingSocket::UploadPtr FileSharingSocket::pendingUpload(const std::string& id) {
    std::lock_guard lock(uploadsMutex_);
    const auto it = fileUploads_.find(id);
    return it == fileUploads_.end() ? nullptr : it->second;
}

std::optional<std::pair<FileSharingSocket::UploadPtr, Observer<FileSharingSocket::UploadPtr>>>
FileSharingSocket::takeUpload(const std::string& id) {
    // Locks both mutexes together, which keeps other lock orders from deadlocking with it.
    std::scoped_lock lock(subscribersMutex_, uploadsMutex_);
    const auto observer = subscribers_.find(id);
    const auto upload = fileUploads_.find(id);
    // Takes nothing unless both records exist, so for any id a second call returns nothing; this
    // makes every ending path run at most once per upload.
    if (observer == subscribers_.end() || upload == fileUploads_.end()) return std::nullopt;
    std::pair<UploadPtr, Observer<UploadPtr>> taken(std::move(upload->second), std::move(observer->second));
    subscribers_.erase(observer);
    fileUploads_.erase(upload);
    return taken;
}

bool FileSharingSocket::nothingPending() {
    std::lock_guard lock(uploadsMutex_);
    // Only fileUploads_ counts, so an upload recorded but not yet started still keeps the
    // connection.
    return fileUploads_.empty();
}

}  // namespace PipeKit
