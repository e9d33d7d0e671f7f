/*
 * Test helpers for the peer connection engine: a delegate that logs each callback as a text event
 * and wakes waiters through a condition variable, and wrappers that turn the engine's
 * callback-style offer, answer and set-description calls into blocking calls with a deadline.
 * Callbacks may arrive on engine threads while a test thread calls waitFor, waitUntil, snapshot or
 * saw, so record, these readers and the waits go through one mutex. The await helpers fulfil a
 * promise from the completion callback and stop waiting after kDeadline.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/ThreadName.hpp"
#include "platform/webrtc/PeerConnection.hpp"
#include "platform/webrtc/PeerConnectionDelegate.hpp"
#include "platform/webrtc/WebRtcError.hpp"

namespace platform::webrtc::testing {

// Bounds every wait here: waitFor, waitUntil and await give up after five seconds rather than
// block a test forever.
inline constexpr auto kDeadline = std::chrono::seconds(5);

// Records every callback as text ("signaling:stable", "addStream:<id>", "candidate", ...), with
// the threads they came on, and lets a test wait for one without sleeping.
class RecordingDelegate : public PeerConnectionDelegate {
public:
    void didChangeSignalingState(const std::shared_ptr<PeerConnection>&, SignalingState state) override {
        record(std::string("signaling:") + toString(state));
    }
    void didAddStream(const std::shared_ptr<PeerConnection>&, const std::shared_ptr<MediaStream>& stream) override {
        // The lambda runs under the recording lock, so the stream joins `added` in the same
        // critical section as its event, and a waiter woken by the event already sees it.
        record("addStream:" + stream->streamId(), [&] { added.push_back(stream); });
    }
    void didRemoveStream(const std::shared_ptr<PeerConnection>&, const std::shared_ptr<MediaStream>& stream) override {
        record("removeStream:" + stream->streamId(), [&] { removed.push_back(stream); });
    }
    void shouldNegotiate(const std::shared_ptr<PeerConnection>&) override { record("shouldNegotiate"); }
    void didChangeIceConnectionState(const std::shared_ptr<PeerConnection>&, IceConnectionState state) override {
        record(std::string("ice:") + toString(state), [&] { ice.push_back(state); });
    }
    void didChangeIceGatheringState(const std::shared_ptr<PeerConnection>&, IceGatheringState state) override {
        record(std::string("gathering:") + toString(state));
    }
    void didGenerateIceCandidate(const std::shared_ptr<PeerConnection>&, const IceCandidate& candidate) override {
        record("candidate", [&] { candidates.push_back(candidate); });
    }
    void didRemoveIceCandidates(const std::shared_ptr<PeerConnection>&, const std::vector<IceCandidate>&) override {
        record("removeCandidates");
    }
    void didOpenDataChannel(const std::shared_ptr<PeerConnection>&, const std::shared_ptr<DataChannel>&) override {
        record("dataChannel");
    }

    // Matches whole event strings only. Events recorded before the call count, because the
    // predicate is checked before the first wait. False on timeout.
    bool waitFor(const std::string& event) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return has(event); });
    }

    // Waits until `done` holds for the events recorded so far.
    bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done) {
        std::unique_lock lock(mutex);
        // `done` runs with the mutex held, so it must not call snapshot, saw or iceStates, which
        // lock the same mutex.
        return changed.wait_for(lock, kDeadline, [&] { return done(events); });
    }

    // The ICE connection states reported so far, in order.
    std::vector<IceConnectionState> iceStates() const {
        std::lock_guard lock(mutex);
        return ice;
    }

    std::vector<std::string> snapshot() const {
        std::lock_guard lock(mutex);
        return events;
    }

    bool saw(const std::string& event) const {
        std::lock_guard lock(mutex);
        return has(event);
    }

    // Mutable so the const readers can lock it; record writes the fields below only while holding
    // it.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<std::shared_ptr<MediaStream>> added, removed;
    std::vector<IceCandidate> candidates;
    std::vector<IceConnectionState> ice;
    // Sets, so many callbacks on one thread add a single entry; the name comes from
    // currentThreadName at callback time.
    std::set<std::thread::id> threads;
    std::set<std::string> threadNames;

private:
    // Linear scan over all events; the caller must hold the mutex.
    bool has(const std::string& event) const {
        for (const auto& e : events)
            if (e == event) return true;
        return false;
    }

    void record(std::string event, const std::function<void()>& extra = {}) {
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
            threads.insert(std::this_thread::get_id());
            threadNames.insert(currentThreadName());
            if (extra) extra();
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once; all
        // waiters wake because each checks its own predicate.
        changed.notify_all();
    }
};

// The outcome of one asynchronous engine call, waited for with a deadline. The error is read on
// the completing thread: the exception_ptr itself never crosses threads (its reference count is
// invisible to the thread sanitizer).
struct Result {
    // Stays empty for set-description calls, which report only an error.
    std::optional<SessionDescription> description;
    bool error = false;
    std::optional<WebRtcError::Kind> kind;
    std::string domain;
    std::string text;
    std::thread::id thread;
    // False in the default Result that await returns on timeout, which tells a missed deadline
    // apart from a completion.
    bool arrived = false;
};

inline Result await(const std::function<void(std::function<void(std::optional<SessionDescription>, std::exception_ptr)>)>& call) {
    // Shared ownership keeps the promise alive for a completion that runs after await has already
    // timed out and returned.
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    call([promise](std::optional<SessionDescription> description, std::exception_ptr error) {
        Result r{std::move(description), static_cast<bool>(error), std::nullopt, "", "", std::this_thread::get_id(), true};
        // Kind and domain are copied out here, on the completing thread, so only plain values
        // reach the waiting test.
        if (const auto* e = errorAs<WebRtcError>(error)) {
            r.kind = e->kind();
            r.domain = e->domain();
        }
        if (error) r.text = platform::describe(error);
        promise->set_value(std::move(r));
    });
    // On timeout: arrived, error and description all stay at their defaults.
    if (future.wait_for(kDeadline) != std::future_status::ready) return {};
    return future.get();
}

inline Result offerOf(const std::shared_ptr<PeerConnection>& pc, const MediaConstraints& constraints) {
    return await([&](auto done) { pc->offer(constraints, std::move(done)); });
}

inline Result answerOf(const std::shared_ptr<PeerConnection>& pc, const MediaConstraints& constraints) {
    return await([&](auto done) { pc->answer(constraints, std::move(done)); });
}

inline Result setLocal(const std::shared_ptr<PeerConnection>& pc, const SessionDescription& description) {
    return await([&](auto done) {
        // Adapts the one-argument completion of setLocalDescription to await's two-argument one,
        // with no description.
        pc->setLocalDescription(description, [done](std::exception_ptr error) { done(std::nullopt, error); });
    });
}

inline Result setRemote(const std::shared_ptr<PeerConnection>& pc, const SessionDescription& description) {
    return await([&](auto done) {
        pc->setRemoteDescription(description, [done](std::exception_ptr error) { done(std::nullopt, error); });
    });
}

}  // namespace platform::webrtc::testing
