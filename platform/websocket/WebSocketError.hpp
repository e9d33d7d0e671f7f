#pragma once

#include <cstdint>
#include <string>

#include "platform/core/Error.hpp"

namespace platform::websocket {

// The close codes the kit names (RFC 6455, 7.4.1).
namespace closeCode {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t goingAway = 1001;
inline constexpr std::uint16_t protocolError = 1002;
inline constexpr std::uint16_t noStatusReceived = 1005;
inline constexpr std::uint16_t abnormal = 1006;
inline constexpr std::uint16_t messageTooBig = 1009;
}  // namespace closeCode

// The client's own close error: how a WebSocket conversation ended at the WebSocket level.
//   closed         a close handshake (either side began it), or a close the caller asked for;
//                  code() is the close code: the peer's, or the caller's when the peer sent none in time
//   upgradeFailed  the server refused the upgrade; code() is the HTTP status
//   protocolError  the server broke the protocol (a subprotocol that was not offered, a bad frame);
//                  code() is 1002, or 1009 for a message over the size limit
class WebSocketError : public Error {
public:
    enum class Kind { closed, upgradeFailed, protocolError };

    WebSocketError(Kind kind, std::string message, std::uint16_t code)
        : kind_(kind), message_(std::move(message)), code_(code) {}

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    std::uint16_t closeCode() const { return code_; }

    std::string domain() const override { return "platform.websocket.WebSocketError"; }
    int code() const override { return code_; }
    std::string description() const override;

private:
    Kind kind_;
    std::string message_;
    std::uint16_t code_;
};

const char* toString(WebSocketError::Kind kind);

// A failure below the WebSocket protocol: the server could not be reached, TLS failed (an
// untrusted certificate, a host name that does not match), a time-out, or the connection broke.
// code() is the system or TLS error value.
class ConnectionError : public Error {
public:
    enum class Kind { unreachable, tls, timedOut, lost };

    ConnectionError(Kind kind, std::string message, int code = 0)
        : kind_(kind), message_(std::move(message)), code_(code) {}

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    std::string domain() const override { return "platform.websocket.ConnectionError"; }
    int code() const override { return code_; }
    std::string description() const override;

private:
    Kind kind_;
    std::string message_;
    int code_;
};

const char* toString(ConnectionError::Kind kind);

}  // namespace platform::websocket
