#pragma once

#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/SocketLog.hpp"
#include "platform/json/Json.hpp"

namespace PipeKit {

// Decodes a reply body (a Resource's data) as T, a record or a list of records. A failure is
// logged as "Decode error: ..." and thrown as ApiClientError::decodableError carrying the
// decoder's error.
template <class T>
T fromArray(const platform::Data& data) {
    try {
        return platform::json::decode<T>(data);
    } catch (const platform::json::DecodingError& e) {
        const auto text = e.description();
        SocketLog::sharedInstance().error([&] { return "Decode error: " + text; });
        throw ApiClientError::decodableError(std::current_exception());
    }
}

}  // namespace PipeKit
