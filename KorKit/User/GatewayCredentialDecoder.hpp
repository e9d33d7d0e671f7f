#pragma once

#include <map>
#include <string>

namespace KorKit {

// What turns the gateway-credential map of a Credential into a credential type KorKit does not
// know: any type with `decode(map)` (its result type is the credential type). It cannot fail.
template <class D>
concept GatewayCredentialDecoder = requires(D& decoder, const std::map<std::string, std::string>& data) {
    decoder.decode(data);
};

}  // namespace KorKit
