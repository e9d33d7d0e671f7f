#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "PipeKit/Clients/Requestable.hpp"

namespace ZimKit {

// A request to the signalling server: {"request": action, "requestID": id} plus the body's pairs.
// The server answers with an object carrying the same "requestID".
//
// Threads: immutable once made: read it from any thread.
class ZimRequest : public PipeKit::Requestable {
public:
    struct ApiField {
        static constexpr const char* requestID = "requestID";
        static constexpr const char* payload = "payload";
    };
    struct RequestType {
        static constexpr const char* request = "request";
    };

    // `body` holds the further top-level keys (usually {"payload": {...}}); a body key "request"
    // replaces the action on the wire, while a body "requestID" is ignored: the socket files the
    // pending request under `requestID`, and a reply can only find it under that same id.
    ZimRequest(std::string requestID, std::string action, nlohmann::json body = nlohmann::json::object());

    const std::string& requestType() const { return requestType_; }
    const std::string& action() const { return action_; }
    const nlohmann::json& body() const { return body_; }

    PipeKit::RequestIdentifier requestID() const override { return requestID_; }
    std::optional<std::string> event() const override { return std::nullopt; }
    platform::log::Level logLevel() const override { return platform::log::Level::debug; }
    nlohmann::json toDictionary() const override;

    // The wire object with secret members masked, for log lines and traces.
    std::string description() const;

private:
    std::string requestID_;
    std::string requestType_ = RequestType::request;
    std::string action_;
    nlohmann::json body_;
};

}  // namespace ZimKit
