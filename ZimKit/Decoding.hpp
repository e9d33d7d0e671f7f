#pragma once

#include <exception>
#include <optional>
#include <string>

#include "PipeKit/ApiClientError.hpp"
#include "platform/json/Json.hpp"

namespace ZimKit {

// Decodes reply or event data as T; a failure becomes ApiClientError::decodableError carrying
// the decoder's error.
template <class T>
T decodeRecord(const platform::Data& data) {
    try {
        return platform::json::decode<T>(data);
    } catch (const platform::json::DecodingError&) {
        throw PipeKit::ApiClientError::decodableError(std::current_exception());
    }
}

// A server event that does not decode is reported and skipped, so the stream goes on with the
// events after it. The report names the stream and the decoder's finding (key paths and types,
// never values).
void reportMalformedEvent(const std::string& stream, const std::exception_ptr& error);

}  // namespace ZimKit
