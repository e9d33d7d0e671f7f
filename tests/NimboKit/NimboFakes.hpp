#pragma once

// Doubles of the media-server client's suites: a media service whose replies the test settles,
// a thread-safe recorder of streams, and a source of real session descriptions from the engine.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NimboKit/Conference/MediaService.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/webrtc/PeerConnectionFactory.hpp"
#include "tests/support/Wait.hpp"

namespace nimbotest {

using platform::rx::Observable;
using platform::rx::Observer;
using platform::webrtc::SessionDescription;

// One call made on the fake media service, with the observer of its stream once subscribed.
struct MediaCall {
    std::string operation;  // publish, unpublish, subscribe, unsubscribe, answer, trickle
    std::string medium;
    std::optional<std::string> feed;
    std::string sdp;
    std::optional<platform::webrtc::IceCandidate> candidate;
    bool subscribed = false;
    std::optional<Observer<SessionDescription>> descriptionObserver;
    std::optional<Observer<bool>> boolObserver;

    MediaCall(std::string operation, std::string medium, std::optional<std::string> feed, std::string sdp,
              std::optional<platform::webrtc::IceCandidate> candidate)
        : operation(std::move(operation)), medium(std::move(medium)), feed(std::move(feed)), sdp(std::move(sdp)),
          candidate(std::move(candidate)) {}
};

// Records every call. Bool operations answer true at once unless `holdAcknowledgements`; publish
// and subscribe wait for the test (reply/fail), unless a description was set to answer with.
class FakeMediaService : public NimboKit::MediaService {
public:
    // Atomic: a test may set it while the kit still sends acknowledged requests (ICE candidates)
    // from its own threads.
    std::atomic<bool> holdAcknowledgements = false;
    std::optional<SessionDescription> autoSubscribeOffer;
    std::function<SessionDescription(const std::string& offer)> autoPublishAnswer;

    Observable<SessionDescription> publish(const std::string& medium, const std::string& sdp) override {
        return description(MediaCall("publish", medium, std::nullopt, sdp, std::nullopt));
    }
    Observable<bool> unpublish(const std::string& medium) override {
        return acknowledgement(MediaCall("unpublish", medium, std::nullopt, {}, std::nullopt));
    }
    Observable<SessionDescription> subscribe(const std::string& medium, const std::string& feed) override {
        return description(MediaCall("subscribe", medium, feed, {}, std::nullopt));
    }
    Observable<bool> unsubscribe(const std::string& medium, const std::string& feed) override {
        return acknowledgement(MediaCall("unsubscribe", medium, feed, {}, std::nullopt));
    }
    Observable<bool> answer(const std::string& medium, const std::string& feed, const std::string& sdp) override {
        return acknowledgement(MediaCall("answer", medium, feed, sdp, std::nullopt));
    }
    Observable<bool> trickle(const std::string& medium, const std::optional<platform::webrtc::IceCandidate>& candidate,
                             const std::optional<std::string>& feed) override {
        return acknowledgement(MediaCall("trickle", medium, feed, {}, candidate));
    }

    // Calls whose streams were subscribed (the requests that went out), in order.
    std::vector<MediaCall> sent() const {
        std::lock_guard lock(mutex_);
        std::vector<MediaCall> result;
        for (const auto& call : *calls_)
            if (call.subscribed) result.push_back(call);
        return result;
    }
    std::size_t count(const std::string& operation) const {
        std::size_t n = 0;
        for (const auto& call : sent()) n += call.operation == operation ? 1 : 0;
        return n;
    }
    bool waitForCount(const std::string& operation, std::size_t n) const {
        return testsupport::waitUntil([&] { return count(operation) >= n; });
    }
    // The first subscribed call of `operation` not settled yet.
    std::optional<std::size_t> pending(const std::string& operation) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < calls_->size(); ++i) {
            const auto& c = (*calls_)[i];
            if (c.subscribed && c.operation == operation && (c.descriptionObserver || c.boolObserver)) return i;
        }
        return std::nullopt;
    }
    void reply(std::size_t index, const SessionDescription& description) {
        auto observer = take(index).descriptionObserver;
        if (!observer) return;
        observer->onNext(description);
        observer->onCompleted();
    }
    void acknowledge(std::size_t index) {
        auto observer = take(index).boolObserver;
        if (!observer) return;
        observer->onNext(true);
        observer->onCompleted();
    }
    void fail(std::size_t index, std::exception_ptr error) {
        auto call = take(index);
        if (call.descriptionObserver) call.descriptionObserver->onError(error);
        if (call.boolObserver) call.boolObserver->onError(error);
    }

private:
    MediaCall take(std::size_t index) {
        std::lock_guard lock(mutex_);
        auto call = (*calls_)[index];
        (*calls_)[index].descriptionObserver.reset();
        (*calls_)[index].boolObserver.reset();
        return call;
    }

    std::size_t record(MediaCall call) {
        std::lock_guard lock(mutex_);
        call.subscribed = true;
        calls_->push_back(std::move(call));
        return calls_->size() - 1;
    }

    Observable<SessionDescription> description(MediaCall call) {
        return Observable<SessionDescription>::create([this, call](const Observer<SessionDescription>& observer) {
            std::optional<SessionDescription> automatic;
            if (call.operation == "subscribe") automatic = autoSubscribeOffer;
            if (call.operation == "publish" && autoPublishAnswer) automatic = autoPublishAnswer(call.sdp);
            auto recorded = call;
            if (!automatic) recorded.descriptionObserver = observer;
            record(std::move(recorded));
            if (automatic) {
                observer.onNext(*automatic);
                observer.onCompleted();
            }
            return platform::rx::Disposable();
        });
    }

    Observable<bool> acknowledgement(MediaCall call) {
        return Observable<bool>::create([this, call](const Observer<bool>& observer) {
            auto recorded = call;
            const bool hold = holdAcknowledgements;
            if (hold) recorded.boolObserver = observer;
            record(std::move(recorded));
            if (!hold) {
                observer.onNext(true);
                observer.onCompleted();
            }
            return platform::rx::Disposable();
        });
    }

    mutable std::mutex mutex_;
    std::shared_ptr<std::vector<MediaCall>> calls_ = std::make_shared<std::vector<MediaCall>>();
};

// What one subscription received; safe to fill from any thread. What it received lives in a shared
// state that the handlers hold: disposing does not wait for a delivery already under way on the
// kit's threads, which may still run after the recorder (a test's member) is gone.
template <class T>
class Recorder {
public:
    ~Recorder() { subscription_.dispose(); }

    void subscribe(const Observable<T>& stream) {
        subscription_ = stream.subscribe(
            [state = state_](const T& value) {
                std::lock_guard lock(state->mutex);
                state->values.push_back(value);
            },
            [state = state_](std::exception_ptr error) {
                std::lock_guard lock(state->mutex);
                state->error = error;
                state->ended = true;
            },
            [state = state_] {
                std::lock_guard lock(state->mutex);
                state->completed = true;
                state->ended = true;
            });
    }
    void dispose() { subscription_.dispose(); }

    std::vector<T> values() const {
        std::lock_guard lock(state_->mutex);
        return state_->values;
    }
    std::exception_ptr error() const {
        std::lock_guard lock(state_->mutex);
        return state_->error;
    }
    bool completed() const {
        std::lock_guard lock(state_->mutex);
        return state_->completed;
    }
    bool ended() const {
        std::lock_guard lock(state_->mutex);
        return state_->ended;
    }
    bool waitForEnd() const { return testsupport::waitUntil([&] { return ended(); }); }
    bool waitForCount(std::size_t n) const { return testsupport::waitUntil([&] { return values().size() >= n; }); }

private:
    struct State {
        std::mutex mutex;
        std::vector<T> values;
        std::exception_ptr error;
        bool completed = false;
        bool ended = false;
    };
    const std::shared_ptr<State> state_ = std::make_shared<State>();
    platform::rx::Disposable subscription_;
};

// A real offer from the engine, as a media server would send for a feed of `media` ("video" or "audio").
inline SessionDescription engineOffer(const std::string& media) {
    auto factory = platform::webrtc::PeerConnectionFactory::create();
    auto pc = factory->peerConnection({}, {}, {});
    auto stream = factory->mediaStream("feed-stream");
    if (media == "video") stream->addVideoTrack(factory->videoTrack(factory->videoSource(), "feed-video"));
    else stream->addAudioTrack(factory->audioTrack("feed-audio"));
    pc->addStream(stream);
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<SessionDescription> offer;
    pc->offer({}, [&](std::optional<SessionDescription> description, std::exception_ptr) {
        std::lock_guard lock(mutex);
        offer = description.value_or(SessionDescription());
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    cv.wait_for(lock, testsupport::kDeadline, [&] { return offer.has_value(); });
    pc->close();
    return offer.value_or(SessionDescription());
}

// The engine's answer to `offer`, as a media server would answer a publisher.
inline SessionDescription engineAnswer(const std::string& offer) {
    auto factory = platform::webrtc::PeerConnectionFactory::create();
    auto pc = factory->peerConnection({}, {}, {});
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<SessionDescription> answer;
    pc->setRemoteDescription(SessionDescription(platform::webrtc::SdpType::offer, offer), [&](std::exception_ptr error) {
        if (error) {
            std::lock_guard lock(mutex);
            answer = SessionDescription();
            cv.notify_all();
            return;
        }
        pc->answer({}, [&](std::optional<SessionDescription> description, std::exception_ptr) {
            std::lock_guard lock(mutex);
            answer = description.value_or(SessionDescription());
            cv.notify_all();
        });
    });
    std::unique_lock lock(mutex);
    cv.wait_for(lock, testsupport::kDeadline, [&] { return answer.has_value(); });
    pc->close();
    return answer.value_or(SessionDescription());
}

}  // namespace nimbotest
