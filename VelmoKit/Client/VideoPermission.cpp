/*
 * Builds a deferred stream: nothing is checked when it is created, and on each subscription first
 * the call's video direction, then the camera's authorisation status, decides the single answer.
 */
#include "VelmoKit/Client/VideoPermission.hpp"

#include "VelmoKit/Client/PermissionError.hpp"

namespace VelmoKit {

using platform::device::AuthorizationStatus;
using platform::rx::Observable;

Observable<bool> askForVideoPermission(const CallConfig& config,
                                       std::shared_ptr<platform::device::CameraAuthorization> camera) {
    // The direction is copied out so the stream keeps no reference to `config`, which may no
    // longer exist by the time the stream is subscribed.
    const auto direction = config.videoDirection;
    return Observable<bool>::create([direction, camera](const platform::rx::Observer<bool>& observer) {
        // Only a call that sends video uses the camera.
        if (direction != MediaDirection::sendOnly && direction != MediaDirection::all) {
            observer.onNext(true);
            observer.onCompleted();
            return platform::rx::Disposable();
        }
        switch (camera->status()) {
            case AuthorizationStatus::authorized:
                observer.onNext(true);
                observer.onCompleted();
                break;
            case AuthorizationStatus::notDetermined:
                // The observer is captured by value, so the user's answer can still be delivered
                // after this lambda has returned its empty Disposable.
                camera->requestAccess([observer](bool granted) {
                    observer.onNext(granted);
                    observer.onCompleted();
                });
                break;
            case AuthorizationStatus::restricted:
            case AuthorizationStatus::denied:
                observer.onError(std::make_exception_ptr(PermissionError::notGranted("VideoPermission")));
                break;
        }
        return platform::rx::Disposable();
    });
}

}  // namespace VelmoKit
