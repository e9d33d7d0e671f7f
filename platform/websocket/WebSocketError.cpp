/*
 * Turns the WebSocket and connection error kinds into fixed names and builds each error's
 * description from its kind, its close code (WebSocket errors only) and its message when that is
 * non-empty.
 */
#include "platform/websocket/WebSocketError.hpp"

namespace platform::websocket {

const char* toString(WebSocketError::Kind kind) {
    switch (kind) {
        case WebSocketError::Kind::closed: return "closed";
        case WebSocketError::Kind::upgradeFailed: return "upgradeFailed";
        case WebSocketError::Kind::protocolError: return "protocolError";
    }
    // Reached only by a value outside the listed kinds, which is reported as "closed".
    return "closed";
}

std::string WebSocketError::description() const {
    // For example, kind closed, code 1000 and message "bye" give "WebSocket closed (1000): bye".
    std::string text = std::string("WebSocket ") + toString(kind_) + " (" + std::to_string(code_) + ")";
    if (!message_.empty()) text += ": " + message_;
    return text;
}

const char* toString(ConnectionError::Kind kind) {
    switch (kind) {
        case ConnectionError::Kind::unreachable: return "unreachable";
        case ConnectionError::Kind::tls: return "tls";
        case ConnectionError::Kind::timedOut: return "timedOut";
        case ConnectionError::Kind::lost: return "lost";
    }
    // Reached only by a value outside the listed kinds, which is reported as "lost".
    return "lost";
}

std::string ConnectionError::description() const {
    std::string text = std::string("WebSocket connection ") + toString(kind_);
    if (!message_.empty()) text += ": " + message_;
    return text;
}

}  // namespace platform::websocket
