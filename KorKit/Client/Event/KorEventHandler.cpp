#include "KorKit/Client/Event/KorEventHandler.hpp"

#include <array>
#include <limits>
#include <vector>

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

std::vector<std::string_view> splitKeepingEmpty(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (;;) {
        const auto at = text.find('/', from);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(from));
            return pieces;
        }
        pieces.push_back(text.substr(from, at - from));
        from = at + 1;
    }
}

// The domain and how many leading pieces (split at "/", empty ones kept) named it; 0 for unkwown.
std::pair<DomainEvent, std::size_t> matchDomain(std::string_view pathname) {
    auto pieces = splitKeepingEmpty(pathname);
    while (!pieces.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) joined += '/';
            joined += pieces[i];
        }
        if (joined.empty()) break;
        if (const auto domain = domainEventFromRawValue(joined)) return {*domain, pieces.size()};
        pieces.pop_back();
    }
    return {DomainEvent::unkwown, 0};
}

}  // namespace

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

DomainEvent KorEventHandler::parseDomain(std::optional<std::string_view> pathname) {
    if (!pathname) return DomainEvent::unkwown;
    return matchDomain(*pathname).first;
}

std::pair<DomainEvent, std::optional<std::string>> KorEventHandler::domainAndParamFor(std::string_view pathname) {
    const auto [domain, named] = matchDomain(pathname);
    const auto pieces = splitKeepingEmpty(pathname);
    for (std::size_t i = pieces.size(); i > named; --i)
        if (!pieces[i - 1].empty()) return {domain, std::string(pieces[i - 1])};
    return {domain, std::nullopt};
}

std::optional<KorEventHandler::KorEvent> KorEventHandler::eventFrom(const nlohmann::json& message) const {
    if (!message.is_object()) return std::nullopt;
    const auto pathname = message.find(KorRequestApiField::pathName);
    const auto method = message.find(KorRequestApiField::method);
    const auto body = message.find(KorRequestApiField::body);
    if (pathname == message.end() || !pathname->is_string()) return std::nullopt;
    if (method == message.end() || !method->is_string()) return std::nullopt;
    if (body == message.end()) return std::nullopt;
    KorEvent event;
    try {
        event.data = platform::json::serializeData(*body, true);
    } catch (const platform::Error&) {
        return std::nullopt;
    }
    auto [domain, param] = domainAndParamFor(pathname->get_ref<const std::string&>());
    event.domainEvent = domain;
    event.method = method->get<std::string>();
    event.param = std::move(param);
    return event;
}

void KorEventHandler::handle(const nlohmann::json& message) {
    if (holding_.load()) {
        KorLog::sharedInstance().debug([] { return "Dropped a server event: no session is signed in"; });
        return;
    }
    auto event = eventFrom(message);
    if (!event) {
        KorLog::sharedInstance().error([&] { return "Could not decode json " + platform::log::redactedDump(message); });
        return;
    }
    KorLog::sharedInstance().debug([&] { return "New event: " + event->description(); });
    channel_.onNext(*event);
}

bool KorEventHandler::isResponseToRequest(const nlohmann::json& message) const {
    if (!message.is_object()) return false;
    const auto id = message.find(messageIdentifier_);
    if (id == message.end() || !id->is_number_integer()) return false;
    if (id->is_number_unsigned()) return true;
    return id->get<std::int64_t>() != -1;
}

std::optional<int> KorEventHandler::error(const nlohmann::json& reply) const {
    if (!reply.is_object()) return std::nullopt;
    const auto status = reply.find("status");
    if (status == reply.end() || !status->is_number_integer()) return std::nullopt;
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
