#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/device/AuthorizationStatus.hpp"
#include "platform/dispatch/Dispatch.hpp"

namespace platform::device {

// Whether the application may use the camera for video.
class CameraAuthorization : public std::enable_shared_from_this<CameraAuthorization> {
public:
    static std::shared_ptr<CameraAuthorization> shared();
    // A separate one: status not determined, the user grants access.
    static std::shared_ptr<CameraAuthorization> create();

    AuthorizationStatus status() const;

    // Authorised: true. Not determined: the user is asked and answers (setUserAnswer); the status
    // becomes authorised or denied. Denied or restricted: false, without asking. Answered later,
    // on the camera's own thread, never on the caller's.
    void requestAccess(std::function<void(bool granted)> completion);

    void setStatus(AuthorizationStatus status);
    void setUserAnswer(bool grants);
    int accessPrompts() const;

private:
    CameraAuthorization();

    dispatch::QueuePtr queue_;
    mutable std::mutex mutex_;
    AuthorizationStatus status_ = AuthorizationStatus::notDetermined;
    bool userGrants_ = true;
    int prompts_ = 0;
};

}  // namespace platform::device
