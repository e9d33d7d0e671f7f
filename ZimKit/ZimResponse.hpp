#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "PipeKit/Clients/Requestable.hpp"

namespace ZimKit {

// An answer to something the server started (a ping, an invitation, an invitation request), or
// the cancel of an invitation this client sent: {"answer"|"cancel": action, "requestID": id} plus
// the body's pairs. Nothing comes back for it.
//
// Threads: immutable once made: read it from any thread.
class ZimResponse : public PipeKit::Response {
public:
    struct ApiField {
        static constexpr const char* requestID = "requestID";
    };
    struct ResponseType {
        static constexpr const char* answer = "answer";
        static constexpr const char* cancel = "cancel";
    };

    ZimResponse(std::string responseID, std::string responseType, std::string action,
                nlohmann::json body = nlohmann::json::object());

    const std::string& responseID() const { return responseID_; }
    const std::string& responseType() const { return responseType_; }
    const std::string& action() const { return action_; }
    const nlohmann::json& body() const { return body_; }

    nlohmann::json toJSON() const override;

    // The wire object with secret members masked, for log lines and traces.
    std::string description() const;

private:
    std::string responseID_;
    std::string responseType_;
    std::string action_;
    nlohmann::json body_;
};

}  // namespace ZimKit
