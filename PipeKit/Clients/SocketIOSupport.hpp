#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "PipeKit/Clients/SocketIOChannel.hpp"
#include "PipeKit/SocketConnectionEvent.hpp"
#include "platform/core/Types.hpp"
#include "platform/core/Url.hpp"
#include "platform/rx/Scheduler.hpp"
#include "platform/rx/Subjects.hpp"

// Helpers shared by the Socket.IO request clients.
namespace PipeKit::socketio_support {

// A message, items or action as they may appear in a log line: masked by the rule every line
// follows (platform::log::redactedDump), binary data at any depth shown as its size. A message's
// items are one line: they share its budget of text in text (platform::log::redactedArrayDump).
std::string logText(const nlohmann::json& value);
std::string logText(const SocketIOChannel::Items& items);

// The server URL of a request client, parsed once for the client's whole life; nothing when it
// cannot be used. The Socket.IO manager reads its scheme, host and port only.
std::optional<platform::UrlComponents> serverUrlComponents(const std::string& serverUrl);

// A URL as a log line may show it: a password in it is masked.
std::string loggableUrl(const platform::UrlComponents& url);

// The first item when it is a JSON object, else an empty object.
nlohmann::json firstObject(const SocketIOChannel::Items& items);

// `value` as pretty-printed JSON bytes; empty when it is neither an object nor an array or
// cannot be written (binary content, text that is not UTF-8).
platform::Data prettyData(const nlohmann::json& value);

// Keeps a request client's connected flag and connection-event stream in step with the
// channel's "connect" and "disconnect" events, and logs its "error" events. An error leaves the
// flag alone: a failed connection attempt was never connected, and a refused emit does not end
// the connection. Nothing is updated once `owner` is gone.
void followConnection(SocketIOChannel& channel, std::weak_ptr<const void> owner, platform::rx::BehaviorRelay<bool> connected,
                      platform::rx::PublishSubject<SocketConnectionEvent> events);

// The scheduler a client delivers its results on: the injected one, or a concurrent scheduler
// over the global queue of utility quality of service made on first use.
//
// Threads: get() may be called from any thread; the scheduler is made once, on the first call's
// thread.
class DeliveryScheduler {
public:
    explicit DeliveryScheduler(platform::rx::SchedulerPtr injected) : scheduler_(std::move(injected)) {}
    platform::rx::SchedulerPtr get();

private:
    std::once_flag once_;
    platform::rx::SchedulerPtr scheduler_;
};

}  // namespace PipeKit::socketio_support
