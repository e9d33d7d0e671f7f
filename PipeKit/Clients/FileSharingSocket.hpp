#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "PipeKit/Model/FileEvent.hpp"
#include "PipeKit/Model/FileUpload.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Scheduler.hpp"
#include "platform/rx/Subjects.hpp"
#include "platform/socketio/Options.hpp"
#include "platform/socketio/Socket.hpp"

namespace platform::socketio {
class Manager;
}  // namespace platform::socketio

namespace PipeKit {

namespace socketio_support {
class DeliveryScheduler;
}  // namespace socketio_support

// Uploads files to the file server over one Socket.IO connection, with the socket.io-file event
// family. The socket connects when created and authenticates on every connection; the server
// asks for each chunk; several uploads may run at once. After the server's "file" event, when no
// upload is left pending, the socket closes itself.
//
// A connection that closes ends every upload whose stream is live with
// FileUploadError::serverDisconnected: the server forgets an upload with its connection, so such
// an upload could never finish. An upload whose announcement or chunk the connection refuses (a
// message over the server's frame limit) fails with FileUploadError::serverError; the connection
// stays for the others. An upload whose stream waits longer than the request time-out for the
// socket to become ready (connected, authenticated, settings received) fails with
// ApiClientError::timeout, after a last element in the error state: an unreachable file server
// never leaves an upload waiting for ever. Once started, the server sets the pace.
//
// Threads: every member may be called from any thread; upload streams deliver on the Socket.IO
// client's callback queue, and a time-out on the scheduler given at creation.
class FileSharingSocket final : public std::enable_shared_from_this<FileSharingSocket> {
public:
    using Authentication = std::map<std::string, std::string>;
    using UploadPtr = std::shared_ptr<FileUpload>;
    using Duration = platform::rx::Scheduler::Duration;

    // How long an upload waits for the socket to become ready: the other sockets' request time-out.
    static constexpr Duration defaultRequestTimeout = std::chrono::seconds(15);

    // A socket connected at once to the root of `serverUrl` (the server's own path goes in
    // `options.path`); nothing when the URL cannot be used. `authentication` is sent as the only
    // item of "authentication" on every connection. Time-outs run on `scheduler` (by default a
    // concurrent scheduler over the global queue of utility quality of service).
    static std::shared_ptr<FileSharingSocket> create(const std::string& serverUrl,
                                                     platform::socketio::Options options = {},
                                                     Authentication authentication = {},
                                                     platform::rx::SchedulerPtr scheduler = nullptr,
                                                     Duration requestTimeout = defaultRequestTimeout);

    ~FileSharingSocket();
    FileSharingSocket(const FileSharingSocket&) = delete;
    FileSharingSocket& operator=(const FileSharingSocket&) = delete;

    // Records the upload (connecting again when the socket is disconnected) and returns its cold
    // stream: once subscribed and the socket is ready, the upload is announced; the stream then
    // delivers the same FileUpload object at every change, completes after the emission in state
    // shared or aborted, and fails with FileUploadError otherwise. Disposing the stream of an
    // active upload asks the server to abort it.
    platform::rx::Observable<UploadPtr> upload(UploadPtr file);

    // Asks the server to abandon the upload; its stream ends when the server confirms.
    void cancel(const UploadPtr& fileUpload);

    // Closes the connection and clears the ready state.
    void stop();

private:
    FileSharingSocket(std::shared_ptr<platform::socketio::Manager> manager, Authentication authentication,
                      platform::rx::SchedulerPtr scheduler, Duration requestTimeout);

    void addConnectionHandlers();
    void addFileHandlers(const UploadPtr& file);
    void unsubscribeForEvents(const std::string& id);
    void announce(const std::string& id, nlohmann::json announcement);
    void startStream(const UploadPtr& file, const platform::rx::Observer<UploadPtr>& observer);
    void disposed(const UploadPtr& file);

    void onConnect();
    void onAuthenticated();
    void onSettings(const std::vector<nlohmann::json>& items);
    void onDisconnectByServer();
    void onDisconnect();
    // Ends the streams of these uploads with serverDisconnected, each after a last element in the error state.
    void failUploads(const std::vector<std::string>& ids);
    void onFile(const std::vector<nlohmann::json>& items);
    void onChunkRequest(const std::string& id);
    void onComplete(const std::string& id);
    void onAbortOrError(const std::string& id, bool failed);

    std::optional<platform::rx::Observer<UploadPtr>> observerFor(const std::string& id);
    UploadPtr pendingUpload(const std::string& id);
    // Both entries of an upload that has both, removed together; nothing otherwise.
    std::optional<std::pair<UploadPtr, platform::rx::Observer<UploadPtr>>> takeUpload(const std::string& id);
    bool nothingPending();
    void emitAbort(const std::string& id);
    // Fails the upload when the connection refuses a message of it for good.
    platform::socketio::Socket::EmitFailure refusalHandler(const std::string& id);
    void failUpload(const std::string& id);
    // Ends an upload whose stream waited too long for the socket to become ready.
    void timedOut(const UploadPtr& file, const platform::rx::Observer<UploadPtr>& observer);

    const std::shared_ptr<platform::socketio::Manager> socketManager_;
    const std::shared_ptr<platform::socketio::Socket> socket_;
    const Authentication authentication_;
    const std::unique_ptr<socketio_support::DeliveryScheduler> scheduler_;
    const Duration requestTimeout_;
    platform::rx::BehaviorRelay<bool> socketReady_{false};

    std::mutex settingsMutex_;
    FileSettings settings_;

    std::mutex subscribersMutex_;
    std::map<std::string, platform::rx::Observer<UploadPtr>> subscribers_;

    std::mutex uploadsMutex_;
    std::map<std::string, UploadPtr> fileUploads_;
};

}  // namespace PipeKit
