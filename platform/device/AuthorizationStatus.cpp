/*
 * Gives each authorization status its enumerator's name as text, for logs and messages.
 */
#include "platform/device/AuthorizationStatus.hpp"

namespace platform::device {

const char* toString(AuthorizationStatus status) {
    switch (status) {
        case AuthorizationStatus::notDetermined: return "notDetermined";
        case AuthorizationStatus::restricted: return "restricted";
        case AuthorizationStatus::denied: return "denied";
        case AuthorizationStatus::authorized: return "authorized";
    }
    // A value outside the four enumerators, cast in from an integer, reads as notDetermined.
    return "notDetermined";
}

}  // namespace platform::device
