#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observer.hpp"

namespace platform::rx::detail {

// Runs `work` later on the kit's release queue (one item at a time, in order), never inside the
// caller: the code letting go of an observer may hold its own locks, and the teardown that
// follows may need them. An exception from `work` is logged.
void deferRelease(std::function<void()> work);

// One subscription: sits between a source and the observer that subscribed, and enforces the
// contract the whole kit relies on.
// - Events are serialised: a call arriving while another is being delivered (from another
//   thread, or re-entrantly from inside the observer) is queued and delivered by the thread
//   already delivering, right after the current event, in arrival order. No lock is held while
//   the observer runs.
// - At most one terminal event; nothing after it, nothing once disposed (a delivery already
//   running on another thread when dispose() is called finishes).
// - A terminal event disposes the subscription (and with it the source's resources).
// - An observer's onNext that throws turns into an error event for that observer; the
//   subscription then ends.
// - dispose() never waits, so it is safe from inside the observer and from any thread. The
//   observer is released once no delivery is running any more, never under a running call.
// - When the producer has let go of every copy of its observer (see Emitter), the subscription
//   is disposed later on the release queue, outside the code that let go.
template <class T>
class Sink final : public ObserverBase<T>, public DisposableBase {
public:
    explicit Sink(Observer<T> downstream) : downstream_(std::move(downstream)), probe_(downstream_.impl()) {}

    void on(const Event<T>& event) override {
        std::unique_lock lock(mutex_);
        if (disposed_.load() || stopped_) return;
        if (event.isTerminal()) stopped_ = true;
        if (emitting_) {
            pending_.push_back(event);
            return;
        }
        emitting_ = true;
        lock.unlock();
        deliver(event);
        drain(lock);
    }

    // Also true once the observer reports itself disposed (an operator whose own subscriber has
    // gone), so a producer still inside subscribe() can stop early.
    bool isDisposed() const override {
        if (disposed_.load()) return true;
        if (quiet_.load()) return false;
        auto downstream = probe_.lock();
        return !downstream || downstream->isDisposed();
    }

    void dispose() override {
        Disposable upstream;
        Observer<T> released;
        std::vector<Event<T>> dropped;
        {
            std::lock_guard lock(mutex_);
            if (disposed_.load()) return;
            disposed_.store(true);
            upstream = std::move(upstream_);
            if (!emitting_) released = std::move(downstream_);
            dropped.swap(pending_);
        }
        upstream.dispose();
    }

    // The producer has let go of every copy of its observer, so nothing can arrive any more.
    // Usually its source went away without ending: the subscription is disposed. A producer that
    // by design never emits (never()) leaves it `quiet`: the observer is let go of (so that no
    // chain of operators keeps itself alive in a cycle through it) but the subscription stays
    // undisposed until its owner disposes it. Either way this runs on the release queue, not in
    // the caller.
    static void sourceGone(std::shared_ptr<Sink> sink, bool quiet) {
        if (sink->disposed_.load() || sink->quiet_.load()) return;  // ended already: nothing to tear down
        deferRelease([sink = std::move(sink), quiet] {
            if (quiet)
                sink->releaseQuietly();
            else
                sink->dispose();
        });
    }

    // The source's own disposable, kept until this subscription ends. When the subscription
    // ended while the source was still being subscribed (an error or completion emitted during
    // subscribe), it is disposed at once.
    void setUpstream(Disposable upstream) {
        {
            std::lock_guard lock(mutex_);
            if (!disposed_.load()) {
                upstream_ = std::move(upstream);
                return;
            }
        }
        upstream.dispose();
    }

private:
    void releaseQuietly() {
        Observer<T> released;
        {
            std::lock_guard lock(mutex_);
            if (disposed_.load() || quiet_.load()) return;
            quiet_.store(true);
            if (!emitting_) released = std::move(downstream_);
        }
    }

    void drain(std::unique_lock<std::mutex>& lock) {
        std::vector<Event<T>> batch;
        for (;;) {
            lock.lock();
            if (pending_.empty() || disposed_.load() || quiet_.load()) {
                emitting_ = false;
                Observer<T> released;
                if (disposed_.load() || quiet_.load()) released = std::move(downstream_);
                lock.unlock();
                return;
            }
            batch.swap(pending_);
            lock.unlock();
            for (const auto& event : batch) deliver(event);
            batch.clear();
        }
    }

    void deliver(const Event<T>& event) {
        if (disposed_.load()) return;
        Error thrown;
        try {
            downstream_.on(event);
        } catch (...) {
            thrown = std::current_exception();
        }
        if (thrown) {
            if (event.isNext()) {
                try {
                    downstream_.on(Event<T>::error(thrown));
                } catch (...) {
                    reportHandlerException(std::current_exception());
                }
            } else {
                reportHandlerException(thrown);
            }
            dispose();
            return;
        }
        if (event.isTerminal()) dispose();
    }

    std::mutex mutex_;
    std::atomic<bool> disposed_{false};
    // Let go of quietly (see sourceGone): nothing arrives any more, yet not disposed.
    std::atomic<bool> quiet_{false};
    bool stopped_ = false;
    bool emitting_ = false;
    std::vector<Event<T>> pending_;
    Observer<T> downstream_;
    // Reads the observer's state without keeping it alive once released.
    const std::weak_ptr<ObserverBase<T>> probe_;
    Disposable upstream_;
};

// The observer a producer is given (what Observable::create's function receives). Copies share
// it; once the producer has dropped every copy it can never emit again, so the subscription is
// disposed then. This is what frees a chain of operators whose source went away without ending
// (a subject destroyed while subscribed), which would otherwise keep itself alive for ever.
// That disposal runs the source's teardown, which may take the very locks held by the code that
// dropped the last copy (a producer replacing an entry in its own guarded table): so it never
// runs there, but on the release queue.
template <class T>
class Emitter final : public ObserverBase<T> {
public:
    explicit Emitter(std::shared_ptr<Sink<T>> sink) : sink_(std::move(sink)) {}
    ~Emitter() override {
        try {
            Sink<T>::sourceGone(std::move(sink_), quiet_);
        } catch (...) {
            reportHandlerException(std::current_exception());
        }
    }
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    void on(const Event<T>& event) override { sink_->on(event); }
    bool isDisposed() const override { return sink_->isDisposed(); }

    // The producer will never emit (never()): letting go of this observer does not dispose.
    void keepOpen() { quiet_ = true; }

private:
    std::shared_ptr<Sink<T>> sink_;
    bool quiet_ = false;
};

}  // namespace platform::rx::detail
