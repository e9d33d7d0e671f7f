/*
 * Builds the kit's media-server requests and renders them for the wire and for logs; make()
 * supplies the "message" event, a fresh id and debug logging, and description() masks the same
 * object toDictionary() sends.
 */
#include "NimboKit/Client/NimboRequest.hpp"

#include "platform/core/Random.hpp"
#include "platform/log/Redact.hpp"

namespace NimboKit {

// A null body becomes {}, so "payload" is always an object even when the caller passes nothing.
NimboRequest::NimboRequest(std::optional<std::string> event, std::string requestID, std::string requestType,
                           nlohmann::json body, platform::log::Level logLevel)
    : event_(std::move(event)),
      requestID_(std::move(requestID)),
      requestType_(std::move(requestType)),
      body_(body.is_null() ? nlohmann::json::object() : std::move(body)),
      logLevel_(logLevel) {}

NimboRequest NimboRequest::make(std::string requestType, nlohmann::json body) {
    // Each call draws a new UUID, so identical requests still carry distinct ids for matching
    // replies.
    return NimboRequest(std::string(messageEvent), platform::uuidString(), std::move(requestType), std::move(body),
                        platform::log::Level::debug);
}

nlohmann::json NimboRequest::toDictionary() const {
    return nlohmann::json{{ApiField::requestType, requestType_}, {ApiField::requestID, requestID_}, {ApiField::payload, body_}};
}

std::string NimboRequest::description() const { return platform::log::redactedDump(toDictionary()); }

}  // namespace NimboKit
