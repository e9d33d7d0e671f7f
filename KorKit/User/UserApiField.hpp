#pragma once

namespace KorKit::UserApiField {

// Header of every authenticated request: "<token type> <access token>".
inline constexpr const char* authorization = "Authorization";
// The context object of both sign-in bodies and the key inside it.
inline constexpr const char* context = "context";
inline constexpr const char* location = "location";

namespace QueryItem {
inline constexpr const char* user = "user";
inline constexpr const char* type = "type";
}  // namespace QueryItem

namespace Login {
inline constexpr const char* username = "username";
// The key of the password and the grant type of a named sign-in.
inline constexpr const char* password = "password";
inline constexpr const char* anonymous = "anonymous";
inline constexpr const char* domain = "domain";
inline constexpr const char* grantType = "grant_type";
inline constexpr const char* oauth = "oauth2";
inline constexpr const char* token = "token";
inline constexpr const char* provider = "provider";
}  // namespace Login

namespace Session {
inline constexpr const char* registered = "registered";
}  // namespace Session

namespace Resolver {
inline constexpr const char* resolved = "resolved";
}  // namespace Resolver

}  // namespace KorKit::UserApiField
