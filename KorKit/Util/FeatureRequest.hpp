#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorKit/Client/SocketHolder.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Resource.hpp"
#include "platform/json/Json.hpp"
#include "platform/rx/Observable.hpp"

// What the feature services (chats, contacts, presence, groups, conference log, resolver, calls,
// file sharing) share: sending one envelope over the client's socket, and reading replies and
// pushed events into records.
namespace KorKit::feature {

// Builds the envelope now (its id drawn now) and takes the socket the holder holds now, so the
// stream keeps that socket and that id at every subscription. No socket, or no pathname (an id
// that was empty), fails on subscription with ApiClientError::clientNotReady and sends nothing.
platform::rx::Observable<PipeKit::Resource> send(const SocketHolder& holder, const std::optional<std::string>& pathname,
                                                 const char* method, const TokenHeader& headers, nlohmann::json body);

// One record from reply data; any failure becomes ApiClientError::decodableError carrying the
// decoder's error (a record-specific error such as CallStateError included).
template <class T>
T decode(const platform::Data& data) {
    try {
        return platform::json::decode<T>(data);
    } catch (const PipeKit::ApiClientError&) {
        throw;
    } catch (...) {
        throw PipeKit::ApiClientError::decodableError(std::current_exception());
    }
}

// The same for JSON already parsed.
template <class T>
T decodeJson(const platform::json::Json& json) {
    try {
        return platform::json::decode<T>(json);
    } catch (const PipeKit::ApiClientError&) {
        throw;
    } catch (...) {
        throw PipeKit::ApiClientError::decodableError(std::current_exception());
    }
}

// Logs, at error level, a pushed event of `stream` that could not become its record. Only the
// error is written: the body may carry personal data.
void logDroppedEvent(std::string_view stream, const std::exception_ptr& error);

// The record a pushed event carries, or nothing (logged) when its body does not decode: one bad
// event must not end the stream for the events after it.
template <class T>
std::optional<T> decodeEvent(const KorEventHandler::KorEvent& event, std::string_view stream) {
    try {
        return platform::json::decode<T>(event.data);
    } catch (...) {
        logDroppedEvent(stream, std::current_exception());
        return std::nullopt;
    }
}

}  // namespace KorKit::feature
