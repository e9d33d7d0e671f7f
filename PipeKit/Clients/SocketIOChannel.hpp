#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::socketio {
struct Options;
}

namespace PipeKit {

// The part of one namespaced Socket.IO socket that the request clients use. Production code runs
// it over the platform Socket.IO client; tests drive a client through a fake one, with no server.
//
// Items are JSON values; binary attachments arrive as JSON binary values. Besides server events,
// `on` accepts the client events "connect", "disconnect" and "error". Handlers run on the
// channel's callback thread; every operation may be called from any thread.
class SocketIOChannel {
public:
    using Items = std::vector<nlohmann::json>;
    using Handler = std::function<void(const Items& items)>;

    virtual ~SocketIOChannel() = default;

    virtual void on(const std::string& event, Handler handler) = 0;
    // A handler that runs for the next message of `event` only.
    virtual void once(const std::string& event, Handler handler) = 0;
    // Removes every handler of `event`.
    virtual void off(const std::string& event) = 0;
    virtual void emit(const std::string& event, Items items) = 0;
    virtual void connect() = 0;
    virtual void disconnect() = 0;
};

// A channel on the namespace `nsp` of a new Socket.IO manager for `url` built with `options`,
// unchanged.
std::shared_ptr<SocketIOChannel> makeSocketIOChannel(const std::string& url, const platform::socketio::Options& options,
                                                     const std::string& nsp);

}  // namespace PipeKit
