#pragma once

namespace platform::device {

// Whether the user lets the application use a protected facility (address book, camera).
// The values are the platform's: code compares with them (authorized is 3).
enum class AuthorizationStatus { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

const char* toString(AuthorizationStatus status);

}  // namespace platform::device
