/*
 * Recorders for the conference suites. Outcomes collects every call of a completion callback,
 * RecordingDelegate turns delegate calls into text lines, and ViewMaker counts the views it makes
 * and how many were made off the main thread. Each records under its own mutex or atomics and
 * hands back copies, so a test can read while callbacks still arrive from other threads. trackOf()
 * picks the first video track of a stream.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VelmoKit/Client/Model/VelmoTask.hpp"
#include "VelmoKit/Conference/Model/VelmoConference.hpp"
#include "VelmoKit/Conference/Model/VelmoConferenceError.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/webrtc/VideoView.hpp"

// What the conference objects' suites record: completions, delegate calls and where views are made.
namespace conferencetest {

using VelmoKit::VelmoConferenceError;

// Every call of one completion, from any thread.
template <class T>
class Outcomes : public std::enable_shared_from_this<Outcomes<T>> {
public:
    using Task = VelmoKit::VelmoTask<T, VelmoConferenceError>;

    // Must be made through make(), because completion() calls shared_from_this(), which needs an
    // owning shared_ptr.
    static std::shared_ptr<Outcomes> make() { return std::make_shared<Outcomes>(); }

    std::function<void(Task)> completion() {
        // The completion keeps the recorder alive, so it can still run after the test has dropped
        // its own pointer.
        auto self = this->shared_from_this();
        return [self](Task task) {
            std::lock_guard lock(self->mutex_);
            self->tasks_.push_back(std::move(task));
        };
    }
    std::vector<Task> tasks() const {
        std::lock_guard lock(mutex_);
        return tasks_;
    }
    std::size_t count() const { return tasks().size(); }
    // The error case of the only call, or none for a success or another number of calls.
    std::optional<VelmoConferenceError> onlyError() const {
        const auto all = tasks();
        if (all.size() != 1) return std::nullopt;
        // Passes on the task's error(), so a single success gives no error.
        return all[0].error();
    }
    bool onlySuccess() const {
        const auto all = tasks();
        // False for zero calls, or for a success followed by another call.
        return all.size() == 1 && all[0].kind() == Task::Case::success;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Task> tasks_;
};

// The delegate's calls as text ("participantAddedVideo bob"), with the thread each came on.
class RecordingDelegate : public VelmoKit::VelmoConferenceDelegate {
public:
    void conferenceUpdated(const std::shared_ptr<VelmoKit::VelmoConference>&) override { record("conferenceUpdated"); }
    void conferenceDestroyed() override { record("conferenceDestroyed"); }
    void invitationCancelled(const std::shared_ptr<VelmoKit::VelmoConference>&, const std::string& invitationID) override {
        // onCancelled runs before the call is recorded, so while it runs calls() does not yet list
        // this cancellation.
        if (onCancelled) onCancelled();
        record("invitationCancelled " + invitationID);
    }
    void participantAdded(const std::shared_ptr<VelmoKit::VelmoConference>&, const std::string& participant) override {
        record("participantAdded " + participant);
    }
    void participantRemoved(const std::shared_ptr<VelmoKit::VelmoConference>&, const std::string& participant) override {
        record("participantRemoved " + participant);
    }
    void localMediaAvailable(const std::shared_ptr<VelmoKit::VelmoConference>&) override { record("localMediaAvailable"); }
    void participantAddedVideo(const std::shared_ptr<VelmoKit::VelmoConference>&, const std::string& participant) override {
        record("participantAddedVideo " + participant);
    }
    void participantRemovedVideo(const std::shared_ptr<VelmoKit::VelmoConference>&, const std::string& participant) override {
        record("participantRemovedVideo " + participant);
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Optional hook; when empty, a cancellation is only recorded.
    std::function<void()> onCancelled;

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Makes the platform's views and counts those made off the main thread.
struct ViewMaker {
    // The counters are shared, so every factory copy and this ViewMaker see the same totals, even
    // after the ViewMaker is gone.
    std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> offMain = std::make_shared<std::atomic<int>>(0);

    std::function<std::shared_ptr<platform::webrtc::VideoView>(platform::webrtc::Rect)> factory() const {
        // Captures the shared counters by value rather than this.
        return [made = made, offMain = offMain](platform::webrtc::Rect frame) {
            ++*made;
            // Counted on top of made, so made minus offMain gives the views made on the main
            // thread.
            if (!platform::dispatch::isMainThread()) ++*offMain;
            return platform::webrtc::VideoView::create(frame);
        };
    }
};

inline std::shared_ptr<platform::webrtc::VideoTrack> trackOf(const NimboKit::ConferenceMediaStream& stream) {
    // Throws std::out_of_range from at() when the stream has no video track, as with mediaStream()
    // for an audio kind.
    return stream.mediaStream->videoTracks().at(0);
}

}  // namespace conferencetest
