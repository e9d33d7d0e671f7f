#pragma once

namespace KorKit {

// The keys of the contact write form, the contact request bodies and the contact queries.
namespace ContactApiField {
namespace Phone {
inline constexpr const char* phones = "phones";
inline constexpr const char* name = "name";
inline constexpr const char* address = "address";
}  // namespace Phone
namespace Email {
inline constexpr const char* emails = "emails";
inline constexpr const char* type = "type";
inline constexpr const char* email = "email";
}  // namespace Email
inline constexpr const char* contacts = "contacts";
inline constexpr const char* source = "source";
inline constexpr const char* owner = "user";
inline constexpr const char* name = "name";
inline constexpr const char* favorite = "favorite";
inline constexpr const char* deviceID = "deviceId";
inline constexpr const char* contactIDFromDevice = "contactDeviceId";
inline constexpr const char* limit = "limit";
inline constexpr const char* offset = "offset";
}  // namespace ContactApiField

}  // namespace KorKit
