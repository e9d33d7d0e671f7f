#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "PipeKit/Clients/Requestable.hpp"
#include "ZimKit/ZimEvent.hpp"
#include "platform/rx/Subjects.hpp"

namespace ZimKit {

// Classifies the messages the signalling server sends on its own and publishes them on one hot
// stream, which every event stream of the client filters. One per client, handed to every socket
// the client makes, so it outlives a socket replaced by resume.
//
// Threads: every call is safe from any thread. handle() publishes on its calling thread (the
// callback thread of the socket that received the message) before it returns; deliveries are
// serialised, in the order they were published.
class ZimEventHandler : public PipeKit::SocketEventHandler {
public:
    ZimEventHandler() = default;

    std::string messageIdentifier() const override { return "requestID"; }
    // Publishes at most one event, synchronously on the calling thread. Messages that name no
    // known action under a string "request" or "cancel", or whose payload is not an object or an
    // array, are dropped.
    void handle(const nlohmann::json& event) override;
    bool isResponseToRequest(const nlohmann::json& event) const override;
    // Completes the event stream; later messages reach nobody.
    void stopListeningForEvents() override;
    // The reply's "error" when it is a whole number; nothing otherwise.
    std::optional<int> error(const nlohmann::json& reply) const override;

    platform::rx::Observable<ZimEvent> eventPublisher() const { return eventPublisher_.asObservable(); }

    static ZimEventDomain domainFor(const std::string& action);

private:
    platform::rx::PublishSubject<ZimEvent> eventPublisher_;
};

}  // namespace ZimKit
