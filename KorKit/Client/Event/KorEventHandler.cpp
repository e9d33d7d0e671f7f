/*
 * Turns raw socket messages into KorEvent values and classifies the socket's replies. One table of
 * domains feeds the raw-value, case-name and reverse lookups. matchDomain cuts at most a few
 * leading path pieces and tries the longest run first; domainAndParamFor takes the last non-empty
 * segment after that run as the parameter. eventFrom checks the message shape and serialises its
 * body, while handle drops messages when events are held and otherwise publishes them on the
 * channel. isResponseToRequest and error read the id and status of replies, and both path
 * functions add to a thread-local byte counter.
 */
#include "KorKit/Client/Event/KorEventHandler.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "KorKit/Client/KorLog.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"
#include "KorKit/Description.hpp"
#include "platform/json/Json.hpp"
#include "platform/log/Redact.hpp"

namespace KorKit {
namespace {

using DomainEvent = KorEventHandler::DomainEvent;

struct DomainEntry {
    DomainEvent domain;
    std::string_view rawValue;
    std::string_view caseName;
};

// Single source for rawValue, domainEventFromRawValue and caseName: a new domain needs a row here
// and a larger array size. The unkwown row's raw value has no slash, so the pathname "unkwown"
// itself matches it.
constexpr std::array<DomainEntry, 10> kDomains{{
    {DomainEvent::calls, "/calls", "calls"},
    {DomainEvent::conferences, "/conferences", "conferences"},
    {DomainEvent::contacts, "/contacts", "contacts"},
    {DomainEvent::presence, "/presence", "presence"},
    {DomainEvent::chat, "/chat", "chat"},
    {DomainEvent::contactsInsertMany, "/contacts/insert_many", "contactsInsertMany"},
    {DomainEvent::resolver, "/resolver/user", "resolver"},
    {DomainEvent::group, "/userGroup", "group"},
    {DomainEvent::participantInGroup, "/userGroup/participant", "participantInGroup"},
    {DomainEvent::unkwown, "unkwown", "unkwown"},
}};

// The most pieces (split at "/", empty ones kept) a raw value has: a longer leading run of a
// pathname names no domain.
constexpr std::size_t kMaxDomainPieces = [] {
    // Counts slashes plus one per raw value: "/calls" gives 2 pieces, while
    // "/contacts/insert_many" and "/userGroup/participant" give 3, so the result is 3.
    std::size_t most = 0;
    for (const auto& entry : kDomains)
        most = std::max(most, static_cast<std::size_t>(std::count(entry.rawValue.begin(), entry.rawValue.end(), '/')) + 1);
    return most;
}();

// Thread-local, so counts from different threads neither mix nor need a lock; it only ever grows.
thread_local std::uint64_t pathExamined = 0;

// The domain and where the leading run of whole pieces that named it ends; 0 when none does. Only
// the first few pieces are looked at, the longest run first, so a pathname of thousands of "/"
// costs what a short one does.
std::pair<DomainEvent, std::size_t> matchDomain(std::string_view pathname) {
    // ends[i] is the end offset of the run made of the first i+1 pieces.
    std::array<std::size_t, kMaxDomainPieces> ends{};
    std::size_t pieces = 0;
    std::size_t from = 0;
    // For "/chat/5b1f" this records ends 0, 5 and 10, then tries "/chat/5b1f", which fails, and
    // "/chat", which gives {chat, 5}.
    while (pieces < kMaxDomainPieces) {
        const auto at = pathname.find('/', from);
        pathExamined += (at == std::string_view::npos ? pathname.size() : at + 1) - from;
        if (at == std::string_view::npos) {
            ends[pieces++] = pathname.size();
            break;
        }
        ends[pieces++] = at;
        from = at + 1;
    }
    for (; pieces > 0; --pieces) {
        const auto run = pathname.substr(0, ends[pieces - 1]);
        // Runs only get shorter from here, and an empty run names no domain, so the search stops.
        if (run.empty()) break;
        pathExamined += run.size();
        // Only whole runs are compared: "/chatroom" splits into "" and "chatroom", so it never
        // matches "/chat" and falls to unkwown.
        if (const auto domain = domainEventFromRawValue(run)) return {*domain, run.size()};
    }
    // A length of 0 makes domainAndParamFor look for the parameter in the whole pathname.
    return {DomainEvent::unkwown, 0};
}

}  // namespace

// Every enumerator has a row, so the fallback is reached only for a value outside the enum.
std::string_view rawValue(DomainEvent domain) {
    for (const auto& entry : kDomains)
        if (entry.domain == domain) return entry.rawValue;
    return "unkwown";
}

std::optional<DomainEvent> domainEventFromRawValue(std::string_view raw) {
    for (const auto& entry : kDomains)
        if (entry.rawValue == raw) return entry.domain;
    return std::nullopt;
}

std::string caseName(DomainEvent domain) {
    for (const auto& entry : kDomains)
        if (entry.domain == domain) return std::string(entry.caseName);
    return "unkwown";
}

std::string KorEventHandler::KorEvent::description() const {
    return Description("KorEvent")
        .field("data", data)
        .field("domainEvent", domainEvent)
        .field("method", method)
        .field("param", param)
        .str();
}

std::shared_ptr<KorEventHandler> KorEventHandler::create(std::string messageIdentifier) {
    return std::shared_ptr<KorEventHandler>(new KorEventHandler(std::move(messageIdentifier)));
}

// A missing pathname is unkwown and adds nothing to the byte counter.
DomainEvent KorEventHandler::parseDomain(std::optional<std::string_view> pathname) {
    if (!pathname) return DomainEvent::unkwown;
    return matchDomain(*pathname).first;
}

std::pair<DomainEvent, std::optional<std::string>> KorEventHandler::domainAndParamFor(std::string_view pathname) {
    const auto [domain, named] = matchDomain(pathname);
    // The last non-empty piece after the run that named the domain, read from the end.
    const auto rest = pathname.substr(named);
    const auto last = rest.find_last_not_of('/');
    if (last == std::string_view::npos) {
        pathExamined += rest.size();
        return {domain, std::nullopt};
    }
    // Searches at or before `last` only, so trailing slashes are skipped.
    const auto slash = rest.find_last_of('/', last);
    const auto first = slash == std::string_view::npos ? 0 : slash + 1;
    pathExamined += rest.size() - first;
    return {domain, std::string(rest.substr(first, last + 1 - first))};
}

std::uint64_t KorEventHandler::pathBytesExamined() { return pathExamined; }

std::optional<KorEventHandler::KorEvent> KorEventHandler::eventFrom(const nlohmann::json& message) const {
    if (!message.is_object()) return std::nullopt;
    const auto pathname = message.find(KorRequestApiField::pathName);
    const auto method = message.find(KorRequestApiField::method);
    const auto body = message.find(KorRequestApiField::body);
    // The pathname and method must be strings; the body only has to be present, and any JSON value
    // is accepted.
    if (pathname == message.end() || !pathname->is_string()) return std::nullopt;
    if (method == message.end() || !method->is_string()) return std::nullopt;
    if (body == message.end()) return std::nullopt;
    KorEvent event;
    try {
        event.data = platform::json::serializeData(*body, true);
    } catch (const platform::Error&) {
        return std::nullopt;
    }
    // get_ref is valid here because the pathname was checked to be a string.
    auto [domain, param] = domainAndParamFor(pathname->get_ref<const std::string&>());
    event.domainEvent = domain;
    event.method = method->get<std::string>();
    event.param = std::move(param);
    return event;
}

void KorEventHandler::handle(const nlohmann::json& message) {
    // Checked before decoding, so held messages are neither decoded nor logged as errors.
    if (holding_.load()) {
        KorLog::sharedInstance().debug([] { return "Dropped a server event: no session is signed in"; });
        return;
    }
    auto event = eventFrom(message);
    if (!event) {
        // The message is dumped through the redaction helper rather than printed raw.
        KorLog::sharedInstance().error([&] { return "Could not decode json " + platform::log::redactedDump(message); });
        return;
    }
    KorLog::sharedInstance().debug([&] { return "New event: " + event->description(); });
    // Delivered on the calling thread before handle returns.
    channel_.onNext(*event);
}

bool KorEventHandler::isResponseToRequest(const nlohmann::json& message) const {
    if (!message.is_object()) return false;
    const auto id = message.find(messageIdentifier_);
    if (id == message.end() || !id->is_number_integer()) return false;
    // Non-negative integers are parsed as unsigned and can never be -1: {"id": 7} is a reply,
    // {"id": -1} is a push, and {"id": "7"} or a missing id is neither.
    if (id->is_number_unsigned()) return true;
    return id->get<std::int64_t>() != -1;
}

std::optional<int> KorEventHandler::error(const nlohmann::json& reply) const {
    if (!reply.is_object()) return std::nullopt;
    const auto status = reply.find("status");
    if (status == reply.end() || !status->is_number_integer()) return std::nullopt;
    // Statuses out of int range are clamped rather than wrapped, so they still count as errors:
    // 5000000000 gives INT_MAX and -3000000000 gives INT_MIN. A status of 204 gives nothing, 404
    // gives 404, and a string "404" gives nothing.
    if (status->is_number_unsigned()) {
        const auto value = status->get<std::uint64_t>();
        if (value >= 200 && value <= 299) return std::nullopt;
        return value > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                     : static_cast<int>(value);
    }
    const auto value = status->get<std::int64_t>();
    if (value >= 200 && value <= 299) return std::nullopt;
    if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

}  // namespace KorKit
