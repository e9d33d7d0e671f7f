#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "PipeKit/Resource.hpp"
#include "platform/log/Log.hpp"
#include "platform/rx/Observer.hpp"

namespace PipeKit {

// A request id: an integer (application server) or text (signalling and media servers).
using RequestIdentifier = std::variant<std::int64_t, std::string>;

// The text under which a request is filed: the decimal form of an integer id, or the text id.
std::string requestIDText(const RequestIdentifier& id);

// An outgoing request.
//
// Threads: the kit's requests are immutable once made and handed over as pointers to const: read
// them from any thread.
class Requestable {
public:
    virtual ~Requestable() = default;

    virtual RequestIdentifier requestID() const = 0;
    // The Socket.IO event the request goes out on (ignored by the signalling socket).
    virtual std::optional<std::string> event() const = 0;
    // The level at which the Socket.IO sockets log the outgoing request.
    virtual platform::log::Level logLevel() const = 0;
    // The request body as it goes on the wire.
    virtual nlohmann::json toDictionary() const = 0;
};

// An outgoing answer to a request the signalling server started.
//
// Threads: the kit's answers are immutable once made: read them from any thread.
class Response {
public:
    virtual ~Response() = default;
    virtual nlohmann::json toJSON() const = 0;
};

// What a server client's event dispatcher offers to its socket.
//
// Threads: a socket calls its handler on the socket's callback thread, one message at a time; an
// implementation guards whatever it shares with other threads.
class SocketEventHandler {
public:
    virtual ~SocketEventHandler() = default;

    // The key under which a message carries the id of the request it answers.
    virtual std::string messageIdentifier() const = 0;
    // A message that answers no pending request. Called on the socket's callback thread.
    virtual void handle(const nlohmann::json& event) = 0;
    virtual bool isResponseToRequest(const nlohmann::json& event) const = 0;
    virtual void stopListeningForEvents() = 0;
    // The error code a reply carries, or nothing for a successful reply.
    virtual std::optional<int> error(const nlohmann::json& reply) const = 0;
};

// Ends `observer` with badStatus when `handler` finds an error code in `reply`, and says whether
// it did. A handler that throws is logged and taken to find none.
bool failOnErrorStatus(const SocketEventHandler& handler, const nlohmann::json& reply,
                       const platform::rx::Observer<Resource>& observer);

}  // namespace PipeKit
