/*
 * Decodes the sign-in reply into a User, builds the authorization header from its token, and
 * describes the user without the token.
 */
#include "KorKit/User/User.hpp"

#include "KorKit/Description.hpp"
#include "KorKit/User/UserApiField.hpp"

namespace KorKit {

User User::decode(const platform::json::Value& value) {
    value.requireObject();
    User user;
    user.token = value.get<std::string>("access_token");
    user.tokenType = value.get<std::string>("token_type");
    user.session = value.get<Session>("session");
    // "capabilities" must itself be an object holding both lists; an empty list adds nothing.
    const auto capabilities = value["capabilities"];
    capabilities.requireObject();
    const auto domain = capabilities.get<std::vector<std::string>>("domain");
    const auto personal = capabilities.get<std::vector<std::string>>("user");
    // Domain capabilities go first, then user ones, so a reply with domain ["a"] and user ["b"]
    // gives [domain("a"), user("b")].
    user.capabilities.reserve(domain.size() + personal.size());
    for (const auto& name : domain) user.capabilities.push_back(Capability::domain(name));
    for (const auto& name : personal) user.capabilities.push_back(Capability::user(name));
    return user;
}

std::map<std::string, std::string> User::authorizationHeader() const {
    // The token type and the token are joined by one space, so "Bearer" and "abc" give "Bearer
    // abc".
    return {{UserApiField::authorization, tokenType + " " + token}};
}

std::string User::description() const {
    return Description("User")
        .field("tokenType", tokenType)
        .field("session", session)
        .field("capabilities", capabilities)
        .field("credential", credential)
        .str();
}

}  // namespace KorKit
