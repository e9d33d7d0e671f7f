#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "PipeKit/Clients/Requestable.hpp"
#include "platform/core/Types.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Subjects.hpp"

namespace KorKit {

// The dispatcher of the application-server connection: turns each server-pushed message (id -1
// on "msgrest") into one KorEvent on a hot stream, and tells the socket which replies carry an
// error status.
//
// Threads: every call is safe from any thread. handle() publishes on its calling thread (the
// socket's callback thread) before it returns; deliveries are serialised in publishing order.
class KorEventHandler final : public PipeKit::SocketEventHandler {
public:
    // The feature area a pushed event's "pathname" names.
    enum class DomainEvent {
        calls,
        conferences,
        contacts,
        presence,
        chat,
        contactsInsertMany,
        resolver,
        group,
        participantInGroup,
        unkwown,  // every pathname naming none of the others; spelled as the wire spells it
    };

    struct KorEvent {
        platform::Data data;  // the message's "body" as pretty-printed JSON
        DomainEvent domainEvent = DomainEvent::unkwown;
        std::string method;   // as received ("post", "put", "delete", "del", ...)
        std::optional<std::string> param;

        std::string description() const;
    };

    static std::shared_ptr<KorEventHandler> create(std::string messageIdentifier = "id");

    // The pushed events, in arrival order, on the socket's callback thread. Stays open across a
    // logout (see holdEvents()); completes for good only at stopListeningForEvents(), after
    // which a later subscriber completes at once.
    platform::rx::Observable<KorEvent> publishEventChannel() const { return channel_.asObservable(); }

    // Logout: pushed messages are dropped until releaseEvents(), so nothing of an ended session
    // reaches the handlers, which stay subscribed for the next one.
    void holdEvents() { holding_.store(true); }
    // A new sign-in: pushed messages flow again. Safe from any thread, like holdEvents().
    void releaseEvents() { holding_.store(false); }

    // SocketEventHandler
    std::string messageIdentifier() const override { return messageIdentifier_; }
    // A message that cannot become an event is logged (secrets masked) and dropped.
    void handle(const nlohmann::json& event) override;
    // True for an integer id other than -1.
    bool isResponseToRequest(const nlohmann::json& event) const override;
    void stopListeningForEvents() override { channel_.onCompleted(); }
    // The integer "status" when it lies outside 200 to 299.
    std::optional<int> error(const nlohmann::json& reply) const override;

    // The domain of a pathname and the path parameter after it, if any: "/chat/5b1f" gives chat
    // and "5b1f". The parameter is the last non-empty segment beyond the part that named the
    // domain, so an id that happens to occur inside the domain's name is kept.
    static std::pair<DomainEvent, std::optional<std::string>> domainAndParamFor(std::string_view pathname);
    // The longest leading run of whole segments naming a domain, or unkwown.
    static DomainEvent parseDomain(std::optional<std::string_view> pathname);
    // How many bytes of pathnames the two above have looked at on the calling thread, in all:
    // lets a test hold them to a pass over each pathname.
    static std::uint64_t pathBytesExamined();

private:
    explicit KorEventHandler(std::string messageIdentifier) : messageIdentifier_(std::move(messageIdentifier)) {}

    // Nothing when the message cannot become an event.
    std::optional<KorEvent> eventFrom(const nlohmann::json& message) const;

    std::string messageIdentifier_;
    platform::rx::PublishSubject<KorEvent> channel_;
    std::atomic<bool> holding_{false};
};

std::string_view rawValue(KorEventHandler::DomainEvent domain);
std::optional<KorEventHandler::DomainEvent> domainEventFromRawValue(std::string_view rawValue);
std::string caseName(KorEventHandler::DomainEvent domain);
inline std::string_view qualifiedTypeName(KorEventHandler::DomainEvent) { return "KorKit.KorEventHandler.DomainEvent"; }

}  // namespace KorKit
