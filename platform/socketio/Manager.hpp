#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Url.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/socketio/Options.hpp"
#include "platform/socketio/Socket.hpp"
#include "platform/socketio/Status.hpp"

namespace platform::socketio {

// A Socket.IO client connection (Engine.IO 4, Socket.IO 5, WebSocket transport) to one server,
// shared by the namespaces opened on it.
//
// The server drives the heartbeat: the client answers each ping and takes the connection for dead
// when no ping comes within the ping interval plus the ping time-out the server announced. After
// an unexpected drop the manager connects again (when the options say so) after the reconnection
// wait, until connected or until every socket has been disconnected by the user. Destroying the
// manager (with its last socket) closes the connection without waiting and calls nothing back.
//
// Threads: the engine and every handler run on the manager's queue (handleQueue()), a serial queue
// on the kit's network thread (dispatch::ioQueue()): an event reaches its handlers where it was
// read, and an emit from a handler goes out from there, without a thread change. Handlers must
// therefore be short and never wait for another thread: one that blocks holds up every
// connection. Hand longer work to another queue. Every public method may be called from any thread.
class Manager : public std::enable_shared_from_this<Manager> {
public:
    // A manager for `url` (http, https, ws or wss with a host; only scheme, host and port are
    // used); nothing when the URL is unusable.
    static std::shared_ptr<Manager> create(const std::string& url, Options options = {});
    // The same for a URL already parsed.
    static std::shared_ptr<Manager> create(const UrlComponents& url, Options options = {});
    ~Manager();

    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The socket of a namespace ("/" when empty; a "/" is put in front when missing); the same
    // object while anyone holds it.
    std::shared_ptr<Socket> socket(const std::string& nsp);
    std::shared_ptr<Socket> defaultSocket() { return socket("/"); }

    // Disconnects every socket.
    void disconnect();

    // The connection's own status.
    Status status() const;
    const std::string& url() const { return url_; }
    const Options& options() const { return options_; }
    // The queue every handler runs on.
    const dispatch::QueuePtr& handleQueue() const { return queue_; }

private:
    friend class Socket;
    struct Engine;
    class Delegate;

    Manager(std::string url, UrlComponents endpointUrl, std::string endpoint, Options options);
    static std::shared_ptr<Manager> make(std::string text, const UrlComponents& url, Options options);

    // From sockets, any thread.
    void socketConnect(std::shared_ptr<Socket> socket);
    void socketDisconnect(std::shared_ptr<Socket> socket, Status previous);
    void socketEmit(std::shared_ptr<Socket> socket, std::string event, std::vector<Json> items,
                    Socket::EmitFailure onFailure);
    void socketGone(const std::string& nsp);

    // On the queue.
    std::vector<std::shared_ptr<Socket>> liveSockets();
    bool anySocketWantsConnection();
    void run(std::function<void(Manager&)> work);

    const std::string url_;
    // The Engine.IO endpoint, parsed once: every connection opens a WebSocket on it.
    const UrlComponents endpointUrl_;
    // ws(s)://host:port/path/?EIO=4&transport=websocket: no user name, password or query of the
    // URL, so log lines may show it.
    const std::string endpoint_;
    const Options options_;
    const dispatch::QueuePtr queue_;
    const rx::SchedulerPtr scheduler_;

    mutable std::mutex mutex_;
    std::map<std::string, std::weak_ptr<Socket>> sockets_;
    Status status_ = Status::notConnected;

    std::unique_ptr<Engine> engine_;  // touched on the queue only
};

}  // namespace platform::socketio
