/*
 * Holds the camera's authorization status under a mutex and answers access requests on its own
 * serial queue, where the prompt is counted and the status decided. The setters let an application
 * or test choose the status and the simulated user's answer beforehand.
 */
#include "platform/device/CameraAuthorization.hpp"

namespace platform::device {

CameraAuthorization::CameraAuthorization() : queue_(dispatch::serialQueue("device.camera")) {}

std::shared_ptr<CameraAuthorization> CameraAuthorization::create() {
    return std::shared_ptr<CameraAuthorization>(new CameraAuthorization());
}

std::shared_ptr<CameraAuthorization> CameraAuthorization::shared() {
    static const std::shared_ptr<CameraAuthorization> instance = create();
    return instance;
}

AuthorizationStatus CameraAuthorization::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void CameraAuthorization::requestAccess(std::function<void(bool granted)> completion) {
    // The queued task holds a shared pointer to the object, so it lives until answered; the object
    // must therefore be owned by a shared_ptr, as create() ensures.
    auto self = shared_from_this();
    queue_->async([self, completion = std::move(completion)] {
        bool granted = false;
        {
            std::lock_guard lock(self->mutex_);
            if (self->status_ == AuthorizationStatus::notDetermined) {
                ++self->prompts_;
                self->status_ = self->userGrants_ ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
            }
            granted = self->status_ == AuthorizationStatus::authorized;
        }
        // Called after the lock is let go, so the completion may call status() or the setters
        // without deadlocking.
        if (completion) completion(granted);
    });
}

void CameraAuthorization::setStatus(AuthorizationStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void CameraAuthorization::setUserAnswer(bool grants) {
    std::lock_guard lock(mutex_);
    userGrants_ = grants;
}

int CameraAuthorization::accessPrompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

}  // namespace platform::device
