/*
 * Classifies each JSON message the server sends on its own by the action named under "request" or
 * "cancel", serialises it, and publishes it on the subject that the room and invite handlers
 * filter. The socket uses isResponseToRequest to tell replies apart and error to read a reply's
 * failure code. After stopListeningForEvents completes the subject, later events reach no
 * observer.
 */
#include "ZimKit/ZimEventHandler.hpp"

#include <cmath>
#include <limits>

#include "ZimKit/ZimRequest.hpp"
#include "platform/json/Json.hpp"

namespace ZimKit {

// Both room actions share one domain and "ping" maps to register_. Any other text, including
// "unknown", yields unknown, which makes handle drop the message.
ZimEventDomain ZimEventHandler::domainFor(const std::string& action) {
    if (action == ZimAction::roomUpdate || action == ZimAction::roomDestroyed) return ZimEventDomain::room;
    if (action == ZimAction::invitation) return ZimEventDomain::invitation;
    if (action == ZimAction::invitationRequest) return ZimEventDomain::invitationRequest;
    if (action == ZimAction::ping) return ZimEventDomain::register_;
    return ZimEventDomain::unknown;
}

void ZimEventHandler::handle(const nlohmann::json& event) {
    if (!event.is_object()) return;

    ZimEvent classified;
    // Keys are read in order, so a string "cancel" overwrites what "request" set, even when its
    // action is unknown. A message with neither string key keeps domain unknown and is dropped
    // below.
    classified.action = ZimAction::unknown;
    // A cancel outranks a request when a message carries both.
    for (const char* key : {ZimRequest::RequestType::request, "cancel"}) {
        const auto it = event.find(key);
        if (it == event.end() || !it->is_string()) continue;
        classified.requestType = key;
        classified.action = it->get<std::string>();
        classified.domain = domainFor(classified.action);
    }
    if (classified.domain == ZimEventDomain::unknown) return;

    // If either serialisation throws EncodingError, the whole message is dropped, so no event is
    // published with only one of message and payload filled.
    try {
        classified.message = platform::json::serializeData(event, true);
        const auto payload = event.find(ZimRequest::ApiField::payload);
        classified.payload =
            platform::json::serializeData(payload == event.end() ? nlohmann::json::object() : *payload, true);
    } catch (const platform::json::EncodingError&) {
        return;
    }
    eventPublisher_.onNext(classified);
}

bool ZimEventHandler::isResponseToRequest(const nlohmann::json& event) const {
    return event.is_object() && event.contains(ZimRequest::ApiField::requestID);
}

void ZimEventHandler::stopListeningForEvents() { eventPublisher_.onCompleted(); }

std::optional<int> ZimEventHandler::error(const nlohmann::json& reply) const {
    if (!reply.is_object()) return std::nullopt;
    const auto it = reply.find("error");
    if (it == reply.end() || !it->is_number()) return std::nullopt;
    constexpr auto lowest = static_cast<double>(std::numeric_limits<int>::min());
    constexpr auto highest = static_cast<double>(std::numeric_limits<int>::max());
    // A code too large for an int still marks the reply as failed.
    if (it->is_number_unsigned()) {
        const auto n = it->get<std::uint64_t>();
        return n > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                 : static_cast<int>(n);
    }
    if (it->is_number_integer()) {
        const auto n = it->get<std::int64_t>();
        if (n < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
        if (n > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
        return static_cast<int>(n);
    }
    // A float counts only when it is whole: 404.0 gives 404, 404.5 and NaN give nothing, and 1e12
    // clamps to INT_MAX.
    const double d = it->get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    if (d < lowest) return std::numeric_limits<int>::min();
    if (d > highest) return std::numeric_limits<int>::max();
    return static_cast<int>(d);
}

}  // namespace ZimKit
