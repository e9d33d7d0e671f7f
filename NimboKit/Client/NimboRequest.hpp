#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "PipeKit/Clients/Requestable.hpp"

namespace NimboKit {

// One request to the media server: {"request": type, "id": id, "payload": body}, emitted as the
// single item of the Socket.IO event `event`. The server answers with a message carrying the same
// "id". An immutable value: safe to share between threads.
class NimboRequest : public PipeKit::Requestable {
public:
    struct ApiField {
        static constexpr const char* requestType = "request";
        static constexpr const char* requestID = "id";
        static constexpr const char* payload = "payload";
    };
    static constexpr const char* messageEvent = "message";

    NimboRequest(std::optional<std::string> event, std::string requestID, std::string requestType, nlohmann::json body,
                 platform::log::Level logLevel);

    // A request on "message" with a new UUID, logged at debug: what every operation of the kit sends.
    static NimboRequest make(std::string requestType, nlohmann::json body = nlohmann::json::object());

    const std::string& requestType() const { return requestType_; }
    const nlohmann::json& body() const { return body_; }

    PipeKit::RequestIdentifier requestID() const override { return requestID_; }
    std::optional<std::string> event() const override { return event_; }
    platform::log::Level logLevel() const override { return logLevel_; }
    // Exactly "request", "id" and "payload"; the payload is always an object ({} without parameters).
    nlohmann::json toDictionary() const override;

    // The wire object with secret members masked, for log lines and traces.
    std::string description() const;

private:
    std::optional<std::string> event_;
    std::string requestID_;
    std::string requestType_;
    nlohmann::json body_;
    platform::log::Level logLevel_;
};

}  // namespace NimboKit
