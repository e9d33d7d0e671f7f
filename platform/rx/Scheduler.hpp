#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/Dispatch.hpp"
#include "platform/rx/Disposable.hpp"

namespace platform::rx {

// Where and when work runs. Schedulers are shared: always owned by std::shared_ptr (the
// periodic form needs shared_from_this). Every returned Disposable cancels the work if it has
// not started yet and releases what the action captured.
class Scheduler : public std::enable_shared_from_this<Scheduler> {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Duration = Clock::duration;
    using Action = std::function<void()>;

    virtual ~Scheduler() = default;

    virtual TimePoint now() const = 0;
    virtual Disposable schedule(Action action) = 0;
    virtual Disposable scheduleAfter(Duration delay, Action action) = 0;
    // Runs `action` first after `startAfter`, then every `period`, measured from the start so
    // that ticks do not drift; a run never overlaps the previous one.
    virtual Disposable schedulePeriodic(Duration startAfter, Duration period, Action action);
};

using SchedulerPtr = std::shared_ptr<Scheduler>;

// Runs work at once on the calling thread. A delayed action blocks the caller for the delay.
class ImmediateScheduler final : public Scheduler {
public:
    static std::shared_ptr<ImmediateScheduler> instance();

    TimePoint now() const override { return Clock::now(); }
    Disposable schedule(Action action) override;
    Disposable scheduleAfter(Duration delay, Action action) override;
};

// The trampoline: work scheduled while the calling thread already runs trampoline work is queued
// and runs after it, on the same thread, instead of nesting; otherwise it runs at once. A delayed
// action blocks the trampoline thread until it is due.
class CurrentThreadScheduler final : public Scheduler {
public:
    static std::shared_ptr<CurrentThreadScheduler> instance();

    // True while the calling thread runs trampoline work.
    static bool isRunning();

    TimePoint now() const override { return Clock::now(); }
    Disposable schedule(Action action) override;
    Disposable scheduleAfter(Duration delay, Action action) override;
};

// Runs work on a platform::dispatch queue.
class DispatchQueueScheduler : public Scheduler {
public:
    explicit DispatchQueueScheduler(dispatch::QueuePtr queue) : queue_(std::move(queue)) {}

    const dispatch::QueuePtr& queue() const { return queue_; }

    TimePoint now() const override { return Clock::now(); }
    Disposable schedule(Action action) override;
    Disposable scheduleAfter(Duration delay, Action action) override;

private:
    dispatch::QueuePtr queue_;
};

// Work runs one item at a time, in scheduling order.
class SerialDispatchQueueScheduler final : public DispatchQueueScheduler {
public:
    // Over an existing serial queue.
    explicit SerialDispatchQueueScheduler(dispatch::QueuePtr queue);
    // Over a new serial queue of that label and quality of service.
    SerialDispatchQueueScheduler(std::string label, dispatch::QoS qos);

    static std::shared_ptr<SerialDispatchQueueScheduler> create(dispatch::QueuePtr queue);
    static std::shared_ptr<SerialDispatchQueueScheduler> create(std::string label, dispatch::QoS qos = dispatch::QoS::default_);
};

// Work items may run in parallel. observeOn still delivers one event at a time and in order
// for each subscription.
class ConcurrentDispatchQueueScheduler final : public DispatchQueueScheduler {
public:
    // Over a queue (usually a global one).
    explicit ConcurrentDispatchQueueScheduler(dispatch::QueuePtr queue) : DispatchQueueScheduler(std::move(queue)) {}
    // Over the global queue of that quality of service.
    explicit ConcurrentDispatchQueueScheduler(dispatch::QoS qos) : DispatchQueueScheduler(dispatch::globalQueue(qos)) {}

    static std::shared_ptr<ConcurrentDispatchQueueScheduler> create(dispatch::QueuePtr queue);
    static std::shared_ptr<ConcurrentDispatchQueueScheduler> create(dispatch::QoS qos = dispatch::QoS::default_);
};

// The main queue. Work scheduled from main-queue work (dispatch::onMainQueue()) while no earlier
// work of this scheduler is still waiting runs at once; otherwise it is queued to the main queue,
// so order is kept. Work scheduled from another queue's work that runs on the main thread (a main
// item's sync onto it) is queued too: it runs after that item, never nested in the other queue's.
class MainScheduler final : public Scheduler {
public:
    static std::shared_ptr<MainScheduler> instance();

    TimePoint now() const override { return Clock::now(); }
    Disposable schedule(Action action) override;
    Disposable scheduleAfter(Duration delay, Action action) override;

private:
    std::atomic<int> enqueued_{0};
};

namespace detail {

// A scheduled action that can be cancelled: disposing it before it runs drops the action (and
// what it captured); running it disposes it.
class ScheduledAction final : public DisposableBase {
public:
    explicit ScheduledAction(Scheduler::Action action) : action_(std::move(action)) {}

    // Runs the action unless cancelled; an exception from it is logged, never propagated.
    void run();
    void dispose() override;
    bool isDisposed() const override { return disposed_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> disposed_{false};
    Scheduler::Action action_;
};

}  // namespace detail

}  // namespace platform::rx
