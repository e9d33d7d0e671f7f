#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "KorKit/User/GatewayCredentialDecoder.hpp"
#include "platform/json/Json.hpp"

namespace KorKit {

// One record of the credentials reply; the signed-in user keeps the first.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct Credential {
    std::string source;
    std::string korUser;       // "user"
    std::int64_t lease = 0;
    std::string type;
    std::string credentialID;  // "id"
    std::map<std::string, std::string> gatewayCredential;  // "data"

    // Keys read in this order: "source", "user", "lease", "type", "id", "data"; each required.
    // Throws platform::json::DecodingError.
    static Credential decode(const platform::json::Value& value);

    // Hands the whole gateway map to `decoder`, once, and returns what it makes of it.
    template <GatewayCredentialDecoder D>
    auto decodeGatewayCredential(D& decoder) const {
        return decoder.decode(gatewayCredential);
    }

    // Values of the gateway map under secret-looking keys are masked.
    std::string description() const;
};

}  // namespace KorKit
