#include "ZimKit/ZimRequest.hpp"

#include "ZimKit/Dictionary.hpp"
#include "platform/log/Redact.hpp"

namespace ZimKit {

ZimRequest::ZimRequest(std::string requestID, std::string action, nlohmann::json body)
    : requestID_(std::move(requestID)), action_(std::move(action)), body_(std::move(body)) {}

nlohmann::json ZimRequest::toDictionary() const {
    nlohmann::json header = nlohmann::json::object();
    header[requestType_] = action_;
    auto wire = mergedWith(header, body_);
    // The envelope's id is written last so no body key can change the id the reply must carry.
    wire[ApiField::requestID] = requestID_;
    return wire;
}

std::string ZimRequest::description() const { return platform::log::redactedDump(toDictionary()); }

}  // namespace ZimKit
