#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PipeKit/Clients/SocketClient.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Subjects.hpp"

namespace PipeKit {
class FileSharingSocket;
}

namespace KorKit {

class KorEventHandler;

// The Socket.IO options of an application-server socket.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct KorSocketOptions {
    bool forceNew = true;
    bool selfSigned = false;
    bool forceWebsockets = true;
    bool secure = true;
    bool reconnects = true;
    std::chrono::seconds reconnectWait{5};
    std::string path;  // the server URL's path followed by "/socket.io"

    friend bool operator==(const KorSocketOptions&, const KorSocketOptions&) = default;
};

// Builds the application-server sockets of one KorClient, each with the connection action that
// runs the control handshake after its first connection, and makes each new socket the
// connection-event source of the client state. A socket that comes back by itself after a drop
// presents the kept connection id with "resume" again, as a resume socket does, so the server
// knows whose connection it is; its answer sets the state resume (and so connected).
//
// Threads: the methods may be called from any thread; connection actions, answers and the
// callbacks given here run on the socket's callback thread.
class SocketBuilder : public std::enable_shared_from_this<SocketBuilder> {
public:
    using SocketPtr = std::shared_ptr<PipeKit::SocketClient>;
    // Called when a control answer arrives: false when the exchange has already given up (its
    // time limit passed), so the answer counts for nothing.
    using AnswerGate = std::function<bool()>;
    // Receives the new socket once, after its first connection.
    using ConnectionAction = std::function<void(const SocketPtr& socket)>;
    // Makes the transport's socket; nothing when it refuses the URL.
    using SocketMaker = std::function<SocketPtr(const std::string& serverUrl, const KorSocketOptions& options,
                                                std::shared_ptr<PipeKit::SocketEventHandler> eventHandler,
                                                ConnectionAction connectionAction)>;

    // Without a maker the transport's application-server socket is built.
    static std::shared_ptr<SocketBuilder> create(std::string korURL, std::shared_ptr<KorEventHandler> korEventHandler,
                                                 bool allowSelfSignedCertificates = false, SocketMaker maker = {});

    const std::string& korURL() const { return korURL_; }
    bool allowSelfSignedCertificates() const { return allowSelfSignedCertificates_; }
    // The connection id of the latest "connect" answer.
    std::optional<std::string> kapiId() const;

    // A new socket that announces itself with "connect" and keeps the answered id, then calls
    // `onAnswer` (the sign-in waits for it); nothing for an unusable URL.
    SocketPtr socketForNewConnection(std::function<void()> onAnswer = {});
    // A new socket that presents the kept id with "resume" and sets the state resume on the
    // answer, unless `gate` says the resume has given up; nothing (and an error line) when no id
    // is kept, nothing for an unusable URL.
    SocketPtr socketForResumeConnection(AnswerGate gate = {});

    // A socket that a newer one replaced: what the server pushes on it is dropped from here on,
    // and it never re-registers, so nothing of it reaches the session of the socket in its place.
    void retire(const SocketPtr& socket);

    // Whether a session is signed in: a socket that reconnects by itself re-registers only then.
    // Without one, it always does.
    void setSessionCheck(std::function<bool()> signedIn);
    // One element each time a socket that came back by itself is answered on its re-registration:
    // what the server pushed while it was away is lost. Hot; on the socket's callback thread.
    platform::rx::Observable<platform::Unit> reregistered() const { return reregistered_.asObservable(); }

    // The upload socket of a file server, presenting `tokenHeader` on every connection (the
    // client passes {"bearer": access token}); it connects at once. Nothing for an unusable URL.
    static std::shared_ptr<PipeKit::FileSharingSocket> createUploadFileSocket(const std::string& fileServerUrl,
                                                                             const std::map<std::string, std::string>& tokenHeader);

    // The options for a server URL; nothing when the URL does not parse.
    static std::optional<KorSocketOptions> optionsFor(const std::string& serverUrl, bool allowSelfSignedCertificates);

private:
    // Hands a socket's server events to the client's handler until the socket is retired.
    class SocketEvents;

    SocketBuilder(std::string korURL, std::shared_ptr<KorEventHandler> korEventHandler, bool allowSelfSignedCertificates,
                  SocketMaker maker);

    SocketPtr createSocket(const std::string& serverUrl, ConnectionAction action);
    void setKapiId(std::optional<std::string> id);
    // Every connection of `socket` after its first one re-registers it.
    void followReconnections(const SocketPtr& socket);
    void reregister(const SocketPtr& socket);

    const std::string korURL_;
    const std::shared_ptr<KorEventHandler> korEventHandler_;
    const bool allowSelfSignedCertificates_;
    const SocketMaker maker_;

    mutable std::mutex mutex_;  // guards the members below; never held while calling out
    std::optional<std::string> kapiId_;
    std::function<bool()> sessionCheck_;
    std::vector<std::pair<std::weak_ptr<PipeKit::SocketClient>, std::shared_ptr<SocketEvents>>> events_;

    const platform::rx::PublishSubject<platform::Unit> reregistered_;
    platform::rx::DisposeBag reconnections_;
};

}  // namespace KorKit
