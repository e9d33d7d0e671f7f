/*
 * Decodes one user's identity from JSON, encodes it back and describes it. Decode and encode are
 * not symmetric, because only decode reads the id.
 */
#include "KorKit/User/UserDetail.hpp"

#include "KorKit/Description.hpp"

namespace KorKit {

UserDetail UserDetail::decode(const platform::json::Value& value) {
    value.requireObject();
    UserDetail detail;
    detail.alias = value.get<std::string>("alias");
    detail.domain = value.get<std::string>("domain");
    detail.email = value.get<std::string>("email");
    detail.username = value.get<std::string>("username");
    // The JSON key "id" fills userId; encode below leaves it out, so an encoded detail does not
    // carry the id back.
    detail.userId = value.get<std::string>("id");
    detail.mobilePhones = value.get<std::vector<std::string>>("mobilePhone");
    return detail;
}

platform::json::Json UserDetail::encode() const {
    // These are the same key names decode reads, with "mobilePhone" holding the whole list of
    // phones.
    return platform::json::Json{{"alias", alias},
                                {"domain", domain},
                                {"email", email},
                                {"username", username},
                                {"mobilePhone", mobilePhones}};
}

std::string UserDetail::description() const {
    // Unlike encode, the debug text does include userId.
    return Description("UserDetail")
        .field("alias", alias)
        .field("domain", domain)
        .field("email", email)
        .field("username", username)
        .field("userId", userId)
        .field("mobilePhones", mobilePhones)
        .str();
}

}  // namespace KorKit
