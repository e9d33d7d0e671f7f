/*
 * Implements the shared Socket.IO helpers: masked log text for JSON values and item lists, server
 * URL parsing and password masking, extraction of a leading object, and pretty-printed JSON bytes
 * that refuse binary content. DeliveryScheduler builds its fallback scheduler lazily, exactly
 * once. followConnection wires the channel's "connect" and "disconnect" handlers to a relay and a
 * subject through a weak owner, and logs "error" events.
 */
#include "PipeKit/Clients/SocketIOSupport.hpp"

#include <algorithm>
#include <cctype>

#include "PipeKit/SocketLog.hpp"
#include "platform/core/Url.hpp"
#include "platform/json/Json.hpp"
#include "platform/log/Redact.hpp"

namespace PipeKit::socketio_support {
namespace {

// Recurses through arrays and objects, so binary at any depth counts: {"a":[1,<binary>]} gives
// true, while a plain scalar gives false.
bool holdsBinary(const nlohmann::json& value) {
    if (value.is_binary()) return true;
    if (value.is_structured())
        return std::any_of(value.begin(), value.end(), [](const nlohmann::json& member) { return holdsBinary(member); });
    return false;
}

}  // namespace

// Items are masked as any value of a line is (binary at any depth shows as its size), as one
// line: they share its budget of text in text. None is copied for the line.
std::string logText(const nlohmann::json& value) { return platform::log::redactedDump(value); }

std::string logText(const SocketIOChannel::Items& items) { return platform::log::redactedArrayDump(items); }

std::optional<platform::UrlComponents> serverUrlComponents(const std::string& serverUrl) {
    auto components = platform::UrlComponents::parse(serverUrl);
    // A URL that parses but cannot be written back as a string is refused as well.
    if (!components || !components->string()) return std::nullopt;
    return components;
}

std::string loggableUrl(const platform::UrlComponents& url) {
    // Works on a copy, so the caller's components keep their password; a URL that cannot be
    // written out shows as empty text.
    auto shown = url;
    if (shown.password) shown.password = std::string(platform::log::kRedacted);
    return shown.string().value_or(std::string());
}

nlohmann::json firstObject(const SocketIOChannel::Items& items) {
    if (!items.empty() && items.front().is_object()) return items.front();
    return nlohmann::json::object();
}

platform::Data prettyData(const nlohmann::json& value) {
    // Scalars and any value holding binary give empty data before any writing is tried; a throw
    // from the serializer also gives empty data.
    if (!value.is_structured() || holdsBinary(value)) return {};
    try {
        return platform::json::serializeData(value, true);
    } catch (const std::exception&) {
        return {};
    }
}

platform::rx::SchedulerPtr DeliveryScheduler::get() {
    // call_once makes the fallback once even when several threads race into get(); an injected
    // scheduler is never replaced.
    std::call_once(once_, [this] {
        if (!scheduler_) scheduler_ = platform::rx::ConcurrentDispatchQueueScheduler::create(platform::dispatch::QoS::utility);
    });
    return scheduler_;
}

void followConnection(SocketIOChannel& channel, std::weak_ptr<const void> owner, platform::rx::BehaviorRelay<bool> connected,
                      platform::rx::PublishSubject<SocketConnectionEvent> events) {
    channel.on("connect", [owner, connected, events](const SocketIOChannel::Items&) {
        // Locking the owner keeps it alive while the flag and the event change, and silently drops
        // the event once it is gone.
        if (const auto alive = owner.lock()) {
            connected.accept(true);
            events.onNext(SocketConnectionEvent::connected());
        }
    });
    channel.on("disconnect", [owner, connected, events](const SocketIOChannel::Items&) {
        if (const auto alive = owner.lock()) {
            connected.accept(false);
            events.onNext(SocketConnectionEvent::disconnected());
        }
    });
    // Logs only, with no owner check, so the connected flag is left unchanged.
    channel.on("error", [](const SocketIOChannel::Items& items) {
        SocketLog::sharedInstance().error([&] { return "Socket error: " + logText(items); });
    });
}

}  // namespace PipeKit::socketio_support
