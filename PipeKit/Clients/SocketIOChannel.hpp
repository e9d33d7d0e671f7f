#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {
struct UrlComponents;
namespace socketio {
struct Options;
}
}  // namespace platform

namespace PipeKit {

// The part of one namespaced Socket.IO socket that the request clients use. Production code runs
// it over the platform Socket.IO client; tests drive a client through a fake one, with no server.
//
// Items are JSON values; binary attachments arrive as JSON binary values. Besides server events,
// `on` accepts the client events "connect", "disconnect" and "error" ("error" never means that a
// connected channel was lost: "disconnect" says that). Handlers run on the channel's callback
// thread; every operation may be called from any thread.
class SocketIOChannel {
public:
    using Items = std::vector<nlohmann::json>;
    using Handler = std::function<void(const Items& items)>;
    // Receives why an emit was dropped (a platform::socketio::EmitError over the platform client).
    using EmitFailure = std::function<void(std::exception_ptr error)>;

    virtual ~SocketIOChannel() = default;

    virtual void on(const std::string& event, Handler handler) = 0;
    // A handler that runs for the next message of `event` only.
    virtual void once(const std::string& event, Handler handler) = 0;
    // Removes every handler of `event`.
    virtual void off(const std::string& event) = 0;
    // An emit that cannot be sent goes to `onFailure` on the callback thread (to the "error"
    // handlers when none is given); the connection is left as it is.
    virtual void emit(const std::string& event, Items items, EmitFailure onFailure = {}) = 0;
    virtual void connect() = 0;
    virtual void disconnect() = 0;
    // Whether the namespace is connected at this moment. It turns false at disconnect(), and
    // before the "disconnect" handlers run when the connection goes: a client that judged by
    // those handlers alone would still take the channel for connected in between.
    virtual bool isConnected() const = 0;
};

// A channel on the namespace `nsp` of a new Socket.IO manager for `url` (its scheme, host and
// port) built with `options`, unchanged; nothing when the manager refuses them.
std::shared_ptr<SocketIOChannel> makeSocketIOChannel(const platform::UrlComponents& url,
                                                     const platform::socketio::Options& options, const std::string& nsp);

}  // namespace PipeKit
