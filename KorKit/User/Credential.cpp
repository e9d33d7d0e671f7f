/*
 * Reads one credential record from a JSON object and builds its debug text, with the values of
 * secret-looking gateway keys masked.
 */
#include "KorKit/User/Credential.hpp"

#include "KorKit/Description.hpp"
#include "platform/log/Redact.hpp"

namespace KorKit {

Credential Credential::decode(const platform::json::Value& value) {
    // A non-object fails here before any key is read, and a missing or mistyped key throws from
    // its get, so a partly filled record is never returned.
    value.requireObject();
    Credential credential;
    credential.source = value.get<std::string>("source");
    credential.korUser = value.get<std::string>("user");
    credential.lease = value.get<std::int64_t>("lease");
    credential.type = value.get<std::string>("type");
    credential.credentialID = value.get<std::string>("id");
    credential.gatewayCredential = value.get<std::map<std::string, std::string>>("data");
    return credential;
}

std::string Credential::description() const {
    // The gateway map is the media stack's login: whatever in it looks like a secret stays out.
    auto shown = gatewayCredential;
    // Masking works on the copy, so the credential keeps its real values; only values are
    // replaced, and the keys stay visible.
    for (auto& [key, member] : shown)
        if (platform::log::isSecretKey(key)) member = std::string(platform::log::kRedacted);
    return Description("Credential")
        .field("source", source)
        .field("korUser", korUser)
        .field("lease", lease)
        .field("type", type)
        .field("credentialID", credentialID)
        .field("gatewayCredential", shown)
        .str();
}

}  // namespace KorKit
