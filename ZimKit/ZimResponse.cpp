/*
 * Builds the wire object for an answer or cancel that the client sends without waiting for a
 * reply, plus its masked log text.
 */
#include "ZimKit/ZimResponse.hpp"

#include "ZimKit/Dictionary.hpp"
#include "platform/log/Redact.hpp"

namespace ZimKit {

ZimResponse::ZimResponse(std::string responseID, std::string responseType, std::string action, nlohmann::json body)
    : responseID_(std::move(responseID)),
      responseType_(std::move(responseType)),
      action_(std::move(action)),
      body_(std::move(body)) {}

// The id sits in the header before mergedWith, unlike ZimRequest, which writes it after the merge.
nlohmann::json ZimResponse::toJSON() const {
    nlohmann::json header = nlohmann::json::object();
    header[responseType_] = action_;
    header[ApiField::requestID] = responseID_;
    return mergedWith(header, body_);
}

std::string ZimResponse::description() const { return platform::log::redactedDump(toJSON()); }

}  // namespace ZimKit
