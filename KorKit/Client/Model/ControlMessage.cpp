/*
 * Builds the control-channel actions sent for connect, suspend and resume as key-value maps, and
 * reads the connection id back out of the server's answer to a connect.
 */
#include "KorKit/Client/Model/ControlMessage.hpp"

#include <nlohmann/json.hpp>

namespace KorKit::ControlMessage {
namespace {
constexpr const char* kAction = "action";
constexpr const char* kKapiId = "kapiId";
}  // namespace

PipeKit::SocketClient::ControlAction connect() { return {{kAction, "connect"}}; }

PipeKit::SocketClient::ControlAction suspend() { return {{kAction, "suspend"}}; }

PipeKit::SocketClient::ControlAction resume(const std::string& kapiId) { return {{kAction, "resume"}, {kKapiId, kapiId}}; }

std::optional<std::string> kapiId(std::string_view answer) {
    // Parsed with exceptions off, so malformed text comes back as a discarded value instead of
    // throwing.
    const auto json = nlohmann::json::parse(answer.begin(), answer.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    // Any member that is not a text rejects the whole answer: {"kapiId": "a", "n": 1} yields
    // nothing even though the id is there.
    for (const auto& member : json.items())
        if (!member.value().is_string()) return std::nullopt;
    const auto id = json.find(kKapiId);
    if (id == json.end()) return std::nullopt;
    return id->get<std::string>();
}

}  // namespace KorKit::ControlMessage
