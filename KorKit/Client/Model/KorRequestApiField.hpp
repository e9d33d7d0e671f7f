#pragma once

namespace KorKit {

// The keys of the request envelope; pushed events carry their path, method and body under the
// same keys.
namespace KorRequestApiField {
inline constexpr const char* requestID = "id";
inline constexpr const char* headers = "headers";
inline constexpr const char* body = "body";
inline constexpr const char* pathName = "pathname";
inline constexpr const char* method = "method";
inline constexpr const char* version = "version";
}  // namespace KorRequestApiField

namespace APIMethod {
inline constexpr const char* post = "post";
inline constexpr const char* get = "get";
inline constexpr const char* put = "put";
inline constexpr const char* delete_ = "delete";
}  // namespace APIMethod

}  // namespace KorKit
