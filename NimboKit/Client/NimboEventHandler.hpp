#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "NimboKit/Feed/NimboEvent.hpp"
#include "PipeKit/Clients/Requestable.hpp"
#include "platform/log/Log.hpp"
#include "platform/rx/Subjects.hpp"

namespace NimboKit {

// The event dispatcher of one conference's media socket: turns the messages the socket does not
// match to a request into NimboEvent values on one hot stream, and tells the socket under which
// key a reply carries its request's id and which error code it carries.
//
// handle() publishes synchronously on the thread that calls it (the socket's delivery thread),
// so subscribers receive events there, in arrival order. Every member is safe from any thread.
class NimboEventHandler : public PipeKit::SocketEventHandler {
public:
    struct EventType {
        static constexpr const char* feed = "feed";
        static constexpr const char* webrtc = "webrtc";
        static constexpr const char* destroyed = "destroyed";
    };
    struct EventField {
        static constexpr const char* incomingEvent = "incomingEvent";
        static constexpr const char* event = "event";
        static constexpr const char* medium = "medium";
        static constexpr const char* code = "code";
    };

    explicit NimboEventHandler(std::string messageIdentifier = "id");
    NimboEventHandler(std::string messageIdentifier, platform::log::Logger& log);

    std::string messageIdentifier() const override { return messageIdentifier_; }
    // Never fails: a malformed message is logged at debug or error and skipped.
    void handle(const nlohmann::json& event) override;
    // True when the message's "id" is text.
    bool isResponseToRequest(const nlohmann::json& event) const override;
    // Completes the event stream; later events reach nobody.
    void stopListeningForEvents() override;
    // The integer "code" inside the reply's "payload" object; nothing when there is none. A code
    // of 0 or 200 reports success, not failure.
    std::optional<int> error(const nlohmann::json& reply) const override;

    platform::rx::Observable<NimboEvent> eventPublisher() const { return eventPublisher_.asObservable(); }

private:
    std::string messageIdentifier_;
    platform::log::Logger& log_;
    platform::rx::PublishSubject<NimboEvent> eventPublisher_;
};

}  // namespace NimboKit
