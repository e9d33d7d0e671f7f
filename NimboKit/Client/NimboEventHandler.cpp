/*
 * Reads the media server's JSON. handle sorts pushed events by their incoming-event name: it
 * publishes feed, destroyed and unknown events on eventPublisher_, and only logs webrtc events.
 * isResponseToRequest tells request replies, those carrying a text request id, apart from pushed
 * events. error pulls a failure code out of a reply's payload. stopListeningForEvents completes
 * the publisher.
 */
#include "NimboKit/Client/NimboEventHandler.hpp"

#include <limits>

#include "NimboKit/Client/NBLog.hpp"
#include "NimboKit/Client/NimboRequest.hpp"
#include "platform/log/Redact.hpp"

namespace NimboKit {

using Json = nlohmann::json;

namespace {

// Null unless `object` is a JSON object holding a string at `key`, so callers may get_ref the
// string without their own type check.
const Json* textMember(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

NimboEventHandler::NimboEventHandler(std::string messageIdentifier)
    : NimboEventHandler(std::move(messageIdentifier), NBLog::sharedInstance()) {}

NimboEventHandler::NimboEventHandler(std::string messageIdentifier, platform::log::Logger& log)
    : messageIdentifier_(std::move(messageIdentifier)), log_(log) {}

void NimboEventHandler::handle(const Json& event) {
    const auto* incoming = textMember(event, EventField::incomingEvent);
    if (!incoming) return;
    const auto& name = incoming->get_ref<const std::string&>();

    if (name == EventType::feed) {
        const auto* action = textMember(event, EventField::event);
        const auto feedObject = event.find(EventType::feed);
        const Json* feed = nullptr;
        const Json* medium = nullptr;
        // The feed name and the medium both sit inside the "feed" member. A missing action, a
        // missing or non-object member, or either string missing drops the event with a debug
        // line.
        if (action && feedObject != event.end() && feedObject->is_object()) {
            feed = textMember(*feedObject, EventType::feed);
            medium = textMember(*feedObject, EventField::medium);
        }
        if (!feed || !medium) {
            log_.debug([&] { return "Nimbo Feed not send: " + platform::log::redactedDump(event); });
            return;
        }
        const auto& actionText = action->get_ref<const std::string&>();
        const auto parsed = nimboEventActionFromString(actionText);
        // An action text that nimboEventActionFromString does not know is logged as an error, and
        // nothing is published.
        if (!parsed) {
            log_.error([&] { return "Invalid action " + actionText; });
            return;
        }
        eventPublisher_.onNext(NimboEvent::feed(*parsed, feed->get<std::string>(), medium->get<std::string>()));
    } else if (name == EventType::webrtc) {
        log_.debug([&] { return "Webrtc event: " + platform::log::redactedDump(event); });
    } else if (name == EventType::destroyed) {
        eventPublisher_.onNext(NimboEvent::destroyed());
    } else {
        log_.debug([&] { return "Unknown event -> " + platform::log::redactedDump(event); });
        // Any other name still publishes an unknown event, so subscribers learn that something
        // arrived.
        eventPublisher_.onNext(NimboEvent::unknown());
    }
}

bool NimboEventHandler::isResponseToRequest(const Json& event) const {
    return textMember(event, NimboRequest::ApiField::requestID) != nullptr;
}

void NimboEventHandler::stopListeningForEvents() { eventPublisher_.onCompleted(); }

std::optional<int> NimboEventHandler::error(const Json& reply) const {
    if (!reply.is_object()) return std::nullopt;
    const auto payload = reply.find(NimboRequest::ApiField::payload);
    if (payload == reply.end() || !payload->is_object()) return std::nullopt;
    const auto code = payload->find(EventField::code);
    if (code == payload->end() || !code->is_number_integer()) return std::nullopt;
    std::int64_t value = 0;
    // Unsigned codes above INT_MAX are clamped before the int64 conversion, e.g. 5000000000
    // becomes 2147483647.
    if (code->is_number_unsigned()) {
        const auto u = code->get<std::uint64_t>();
        value = u > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                : static_cast<std::int64_t>(u);
    } else {
        value = code->get<std::int64_t>();
    }
    // Servers that confirm success with a status code must not fail their own successful replies.
    if (value == 0 || value == 200) return std::nullopt;
    // Signed codes outside int are clamped, e.g. -3000000000 becomes INT_MIN; a code such as 404
    // comes back unchanged.
    if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

}  // namespace NimboKit
