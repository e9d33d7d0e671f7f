/*
 * Builds the application-server sockets and the upload socket, and resumes a built socket's
 * session after it reconnects. Each built socket gets its own SocketEvents wrapper around the
 * shared event handler. The builder keeps weak socket-wrapper pairs, so retire can mute a socket's
 * events and reregister can skip that socket. A new connection sends connect and stores the kapiId
 * from the answer; a resume connection, and every later reconnection, sends resume with that id.
 * The mutex guards the kapiId, the session check and the socket list.
 */
#include "KorKit/Util/SocketBuilder.hpp"

#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorKit/Client/KorLog.hpp"
#include "KorKit/Client/Model/ControlMessage.hpp"
#include "KorKit/Client/States.hpp"
#include "KorKit/Util/KorSocketMaker.hpp"
#include "PipeKit/Clients/FileSharingSocket.hpp"
#include "platform/core/Url.hpp"

#include <atomic>

namespace KorKit {

// Passes events to the shared handler until it is retired. After that, handle and
// stopListeningForEvents do nothing, while the identifier, reply matching and error lookup still
// pass through.
class SocketBuilder::SocketEvents final : public PipeKit::SocketEventHandler {
public:
    explicit SocketEvents(std::shared_ptr<KorEventHandler> handler) : handler_(std::move(handler)) {}
    std::string messageIdentifier() const override { return handler_->messageIdentifier(); }
    void handle(const nlohmann::json& event) override {
        if (!retired_.load()) handler_->handle(event);
    }
    bool isResponseToRequest(const nlohmann::json& event) const override { return handler_->isResponseToRequest(event); }
    void stopListeningForEvents() override {
        if (!retired_.load()) handler_->stopListeningForEvents();
    }
    std::optional<int> error(const nlohmann::json& reply) const override { return handler_->error(reply); }
    void retire() { retired_ = true; }
    bool retired() const { return retired_.load(); }

private:
    const std::shared_ptr<KorEventHandler> handler_;
    // This is atomic because retire sets it under the builder's mutex, while handle reads it
    // without that mutex.
    std::atomic<bool> retired_{false};
};

std::shared_ptr<SocketBuilder> SocketBuilder::create(std::string korURL, std::shared_ptr<KorEventHandler> korEventHandler,
                                                     bool allowSelfSignedCertificates, SocketMaker maker) {
    // An empty maker falls back to the transport maker with no scheduler.
    if (!maker) maker = transportSocketMaker();
    // The builder is owned by a shared_ptr because followReconnections, reregister and
    // socketForNewConnection call weak_from_this, which needs an owning shared_ptr.
    return std::shared_ptr<SocketBuilder>(
        new SocketBuilder(std::move(korURL), std::move(korEventHandler), allowSelfSignedCertificates, std::move(maker)));
}

SocketBuilder::SocketBuilder(std::string korURL, std::shared_ptr<KorEventHandler> korEventHandler,
                             bool allowSelfSignedCertificates, SocketMaker maker)
    : korURL_(std::move(korURL)),
      korEventHandler_(std::move(korEventHandler)),
      allowSelfSignedCertificates_(allowSelfSignedCertificates),
      maker_(std::move(maker)) {}

std::optional<std::string> SocketBuilder::kapiId() const {
    std::lock_guard lock(mutex_);
    return kapiId_;
}

void SocketBuilder::setKapiId(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    kapiId_ = std::move(id);
}

std::optional<KorSocketOptions> SocketBuilder::optionsFor(const std::string& serverUrl, bool allowSelfSignedCertificates) {
    const auto components = platform::UrlComponents::parse(serverUrl);
    if (!components) return std::nullopt;
    KorSocketOptions options;
    options.selfSigned = allowSelfSignedCertificates;
    // The Socket.IO endpoint sits under the URL's own path, so a path of "/kor" gives
    // "/kor/socket.io" and an empty path gives "/socket.io".
    options.path = components->path + "/socket.io";
    return options;
}

void SocketBuilder::setSessionCheck(std::function<bool()> signedIn) {
    std::lock_guard lock(mutex_);
    sessionCheck_ = std::move(signedIn);
}

SocketBuilder::SocketPtr SocketBuilder::createSocket(const std::string& serverUrl, ConnectionAction action) {
    const auto options = optionsFor(serverUrl, allowSelfSignedCertificates_);
    if (!options) return nullptr;
    // Each socket gets a fresh wrapper, so retiring one socket leaves the handler live for the
    // others.
    auto events = std::make_shared<SocketEvents>(korEventHandler_);
    auto socket = maker_(serverUrl, *options, events, std::move(action));
    if (socket) {
        std::lock_guard lock(mutex_);
        // Pairs whose socket is gone are pruned each time a new socket is added, so dead entries
        // do not pile up.
        std::erase_if(events_, [](const auto& entry) { return entry.first.expired(); });
        events_.emplace_back(socket, events);
    }
    // Before the socket is handed out: its first connection events must reach the state.
    if (socket) {
        States::sharedInstance().setSocketEvents(socket->socketConnectionEventChannel());
        followReconnections(socket);
    } else {
        // A failed build clears the state's socket events.
        States::sharedInstance().setSocketEvents(std::nullopt);
    }
    return socket;
}

void SocketBuilder::followReconnections(const SocketPtr& socket) {
    // The weak references keep this subscription from holding the builder or the socket alive; a
    // reconnection that arrives after either is gone does nothing.
    std::weak_ptr<SocketBuilder> weakSelf = weak_from_this();
    std::weak_ptr<PipeKit::SocketClient> weakSocket = socket;
    // The first connection runs the socket's own connection action; the stream ends when the
    // socket is stopped.
    socket->socketConnectionEventChannel()
        .filter([](const PipeKit::SocketConnectionEvent& event) { return event == PipeKit::SocketConnectionEvent::connected(); })
        .skip(1)
        .subscribe([weakSelf, weakSocket](const PipeKit::SocketConnectionEvent&) {
            const auto self = weakSelf.lock();
            const auto socket = weakSocket.lock();
            if (self && socket) self->reregister(socket);
        })
        .disposed(reconnections_);
}

// Marks every wrapper built for this socket. The socket keeps running, but its events no longer
// reach the handler, and reregister ignores its reconnections.
void SocketBuilder::retire(const SocketPtr& socket) {
    std::lock_guard lock(mutex_);
    for (const auto& [built, events] : events_)
        if (built.lock() == socket) events->retire();
}

void SocketBuilder::reregister(const SocketPtr& socket) {
    // The session check is copied under the lock and called only after the lock has been released.
    std::function<bool()> signedIn;
    {
        std::lock_guard lock(mutex_);
        signedIn = sessionCheck_;
        for (const auto& [built, events] : events_)
            if (built.lock() == socket && events->retired()) return;
    }
    // With no session check set, the resume goes ahead; a check that returns false means nothing
    // is sent.
    if (signedIn && !signedIn()) return;
    // kapiId locks the mutex itself, so it is read outside the scope above.
    const auto id = kapiId();
    if (!id) {
        KorLog::sharedInstance().error([] { return "Trying to resume without kapiId"; });
        return;
    }
    KorLog::sharedInstance().info([] { return "Connection back: resuming the session on it"; });
    std::weak_ptr<SocketBuilder> weakSelf = weak_from_this();
    // The answer text is ignored; its arrival alone restores the link and, while the builder
    // exists, notifies reregistered_.
    socket->send(ControlMessage::resume(*id), ControlMessage::event, [weakSelf](const std::string&) {
        // The drop set disconnected, which ends here unless the signalling side is still out;
        // anything else set since stands.
        States::sharedInstance().linkRestored(States::Link::applicationServer);
        if (const auto self = weakSelf.lock()) self->reregistered_.onNext(platform::Unit{});
    });
}

SocketBuilder::SocketPtr SocketBuilder::socketForNewConnection(std::function<void()> onAnswer) {
    std::weak_ptr<SocketBuilder> weakSelf = weak_from_this();
    // The connection action runs with the socket once the factory calls it, and only then is
    // connect sent.
    return createSocket(korURL_, [weakSelf, onAnswer = std::move(onAnswer)](const SocketPtr& socket) {
        socket->send(ControlMessage::connect(), ControlMessage::event, [weakSelf, onAnswer](const std::string& answer) {
            // An outage of an earlier connection is over; the sign-in sets the state.
            States::sharedInstance().forgetLinkOutage(States::Link::applicationServer);
            // Whatever ControlMessage::kapiId reads from the answer replaces the stored id before
            // onAnswer runs, so onAnswer already sees the new id.
            if (auto self = weakSelf.lock()) self->setKapiId(ControlMessage::kapiId(answer));
            if (onAnswer) onAnswer();
        });
    });
}

SocketBuilder::SocketPtr SocketBuilder::socketForResumeConnection(AnswerGate gate) {
    // The id is read once, here, and copied into the action, so a later setKapiId does not change
    // what this socket resumes with.
    const auto id = kapiId();
    if (!id) {
        KorLog::sharedInstance().error([] { return "Trying to resume without kapiId"; });
        return nullptr;
    }
    return createSocket(korURL_, [id = *id, gate = std::move(gate)](const SocketPtr& socket) {
        socket->send(ControlMessage::resume(id), ControlMessage::event, [gate](const std::string&) {
            // A gate that returns false drops the answer, and resumeAnswered is not called; an
            // empty gate lets every answer through.
            if (gate && !gate()) return;
            States::sharedInstance().resumeAnswered();
        });
    });
}

std::shared_ptr<PipeKit::FileSharingSocket> SocketBuilder::createUploadFileSocket(
    const std::string& fileServerUrl, const std::map<std::string, std::string>& tokenHeader) {
    // A file-server URL that does not parse gives null and creates no socket; the token header is
    // passed on as given.
    auto options = uploadSocketOptions(fileServerUrl);
    if (!options) return nullptr;
    return PipeKit::FileSharingSocket::create(fileServerUrl, std::move(*options), tokenHeader);
}

}  // namespace KorKit
