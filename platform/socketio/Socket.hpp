#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/Error.hpp"
#include "platform/socketio/Status.hpp"

namespace platform::socketio {

using Json = nlohmann::json;
class Manager;

// Why an emit was dropped instead of sent.
class EmitError : public Error {
public:
    enum class Kind {
        // The namespace was not connected when the emit came to be sent.
        notConnected,
        // A frame of it exceeds the limit the server announced (the server would close the
        // connection on it).
        tooLarge,
        // An item cannot be written as JSON text (text that is not UTF-8).
        unwritable
    };

    EmitError(Kind kind, std::string event, std::string reason)
        : kind_(kind), event_(std::move(event)), reason_(std::move(reason)) {}

    Kind kind() const { return kind_; }
    const std::string& event() const { return event_; }
    std::string domain() const override { return "platform.socketio.EmitError"; }
    int code() const override { return static_cast<int>(kind_); }
    std::string description() const override { return "emit of \"" + event_ + "\" dropped: " + reason_; }

private:
    Kind kind_;
    std::string event_;
    std::string reason_;
};

// One namespace of a Manager's connection.
//
// Handlers receive the event's items, binary attachments as nlohmann binary values, and run on the
// manager's callback queue (on the network thread: keep them short, see Manager), one at a time. Besides the server's events a socket delivers its own:
//   "connect"           namespace joined; items: [namespace]
//   "disconnect"        a connected namespace was left; items: [reason] ("io client disconnect",
//                       "io server disconnect", or what ended the connection)
//   "error"             a connection attempt failed, the server refused the namespace (items: [the
//                       server's error]) or an emit given no failure handler could not be sent;
//                       items: [description]. None of these ends a connected namespace: that is
//                       always reported by "disconnect".
//   "reconnect"         reconnection begins after a drop; items: [reason]
//   "reconnectAttempt"  a reconnection attempt starts; items: [attempt number, from 1]
//
// Every method may be called from any thread, handlers included.
class Socket : public std::enable_shared_from_this<Socket> {
public:
    using Items = std::vector<Json>;
    using Handler = std::function<void(const Items& items)>;
    using HandlerId = std::uint64_t;
    using EmitFailure = std::function<void(const EmitError& error)>;

    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    HandlerId on(std::string event, Handler handler);
    // Runs at most once: removed before it is called.
    HandlerId once(std::string event, Handler handler);
    // Removes every handler of the event.
    void off(const std::string& event);
    void off(HandlerId id);

    // Sends the event with its items (binary items as nlohmann binary values, at any depth). An
    // emit that cannot be sent (the namespace not connected, a frame over the server's limit, an
    // item that cannot be written) is dropped and reported to `onFailure` on the callback queue,
    // or by an "error" event when no `onFailure` is given. The connection is left as it is.
    void emit(std::string event, Items items = {}, EmitFailure onFailure = {});

    // Joins the namespace, connecting the manager when needed; `auth` goes with every join, also
    // after a reconnection. Does nothing while connecting or connected.
    void connect(std::optional<Json> auth = std::nullopt);
    // Leaves the namespace and stops any reconnection for it. The manager's connection closes
    // when no namespace uses it any more.
    void disconnect();

    Status status() const;
    const std::string& nsp() const { return nsp_; }
    const std::shared_ptr<Manager>& manager() const { return manager_; }

private:
    friend class Manager;
    Socket(std::shared_ptr<Manager> manager, std::string nsp);

    struct Entry {
        HandlerId id;
        std::string event;
        // Shared so that an event takes its handlers out from under the lock without copying them.
        std::shared_ptr<const Handler> handler;
        bool once;
    };

    // On the manager's queue.
    void dispatch(const std::string& event, const Items& items);
    bool transition(Status from, Status to);
    bool wantsConnection() const;
    std::optional<Json> auth() const;

    const std::shared_ptr<Manager> manager_;
    const std::string nsp_;

    mutable std::mutex mutex_;
    Status status_ = Status::notConnected;
    std::optional<Json> auth_;
    std::vector<Entry> handlers_;
    HandlerId nextId_ = 1;
};

}  // namespace platform::socketio
