/*
 * Implements the shared capture settings. Each getter and setter takes the object's mutex for its
 * one field, so a read never sees a write half done. create() makes an object with the defaults,
 * and the builder overload runs its callback on that object before returning it.
 */
#include "NimboKit/Conference/ConferenceConfiguration.hpp"

namespace NimboKit {

std::shared_ptr<ConferenceConfiguration> ConferenceConfiguration::create() { return std::make_shared<ConferenceConfiguration>(); }

std::shared_ptr<ConferenceConfiguration> ConferenceConfiguration::create(
    const std::function<void(ConferenceConfiguration&)>& builder) {
    auto configuration = create();
    // An empty std::function is skipped, so the caller gets the defaults unchanged.
    if (builder) builder(*configuration);
    return configuration;
}

std::optional<int> ConferenceConfiguration::fps() const {
    std::lock_guard lock(mutex_);
    return fps_;
}

void ConferenceConfiguration::setFps(std::optional<int> fps) {
    std::lock_guard lock(mutex_);
    fps_ = fps;
}

std::optional<platform::webrtc::CaptureFormat> ConferenceConfiguration::format() const {
    std::lock_guard lock(mutex_);
    return format_;
}

void ConferenceConfiguration::setFormat(std::optional<platform::webrtc::CaptureFormat> format) {
    std::lock_guard lock(mutex_);
    // Moved in under the lock; format() hands back its own copy, so later changes do not reach an
    // earlier reader.
    format_ = std::move(format);
}

platform::webrtc::CapturePosition ConferenceConfiguration::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

void ConferenceConfiguration::setPosition(platform::webrtc::CapturePosition position) {
    std::lock_guard lock(mutex_);
    position_ = position;
}

ConferenceConfiguration::VideoCodec ConferenceConfiguration::videoCodec() const {
    std::lock_guard lock(mutex_);
    return videoCodec_;
}

void ConferenceConfiguration::setVideoCodec(VideoCodec videoCodec) {
    std::lock_guard lock(mutex_);
    videoCodec_ = videoCodec;
}

}  // namespace NimboKit
