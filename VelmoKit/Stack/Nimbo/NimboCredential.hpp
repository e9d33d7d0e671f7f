#pragma once

#include <map>
#include <optional>
#include <string>

namespace VelmoKit {

// The gateway credential of the signed-in user: where the signalling server is and the user's
// name there. A plain value; safe to copy between threads.
struct NimboCredential {
    std::string gatewayUsername;  // "username"
    std::string gatewayURL;       // "authserver"

    // None when either key is missing.
    static std::optional<NimboCredential> fromJson(const std::map<std::string, std::string>& json);
};

// Reads the gateway map of a credential record as a NimboCredential. Holds nothing.
class NimboCredentialDecoder {
public:
    std::optional<NimboCredential> decode(const std::map<std::string, std::string>& data) const {
        return NimboCredential::fromJson(data);
    }
};

}  // namespace VelmoKit
