/*
 * Runs scheduled actions at once on the calling thread, through a per-thread trampoline queue, on
 * dispatch queues, or on the main queue. Every schedule call wraps its action in a ScheduledAction
 * and returns it as the Disposable. Its run and dispose each take the action out under a lock, so
 * it runs at most once and never after disposal. Periodic work is built on scheduleAfter alone: a
 * shared PeriodicState counts ticks, and each tick schedules the next.
 */
#include "platform/rx/Scheduler.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/core/Error.hpp"
#include "platform/log/Log.hpp"

namespace platform::rx {

namespace detail {

// The action is taken and the item marked disposed under the lock, then called outside it. A
// second run, or a run after dispose, does nothing, and the action may dispose its own item.
// Exceptions are logged rather than thrown into the scheduler's thread.
void ScheduledAction::run() {
    Scheduler::Action action;
    {
        std::lock_guard lock(mutex_);
        if (disposed_.load()) return;
        disposed_.store(true);
        action.swap(action_);
    }
    try {
        if (action) action();
    } catch (...) {
        const auto what = describe(std::current_exception());
        log::platformLogger().error([&] { return "Uncaught error in scheduled work: " + what; });
    }
}

// After this, a later run returns at once; a repeated dispose does nothing.
void ScheduledAction::dispose() {
    Scheduler::Action dropped;  // destroyed outside the lock: it may own arbitrary state
    std::lock_guard lock(mutex_);
    if (disposed_.load()) return;
    disposed_.store(true);
    dropped.swap(action_);
}

}  // namespace detail

namespace {

// Shared by the Disposable from schedulePeriodic and every pending tick. The mutex guards
// disposed, pending and ticks; action, start and period are set before the first tick.
struct PeriodicState {
    std::mutex mutex;
    bool disposed = false;
    Disposable pending;  // the next tick
    std::uint64_t ticks = 0;
    Scheduler::Action action;
    Scheduler::TimePoint start;
    Scheduler::Duration period;
};

void scheduleTick(const std::shared_ptr<Scheduler>& scheduler, const std::shared_ptr<PeriodicState>& state) {
    std::uint64_t tick = 0;
    {
        std::lock_guard lock(state->mutex);
        if (state->disposed) return;
        tick = state->ticks;
    }
    // Due times come from the fixed start, not from the previous run, so lateness does not
    // accumulate. For example, with start at 100ms and a 50ms period, tick 3 is due at 250ms. If
    // now is already 260ms, the delay clamps to zero and the late tick runs at once.
    const auto due = state->start + state->period * static_cast<Scheduler::Duration::rep>(tick);
    const auto delay = std::max(Scheduler::Duration::zero(), due - scheduler->now());
    // The pending tick holds the state and the state holds the pending tick: disposing drops the
    // tick and so breaks the cycle.
    // Held weakly: pending work must not keep its own scheduler alive.
    auto pending = scheduler->scheduleAfter(delay, [weak = std::weak_ptr<Scheduler>(scheduler), state] {
        {
            std::lock_guard lock(state->mutex);
            if (state->disposed) return;
        }
        // Runs without the lock, so the action may dispose its own periodic subscription. ticks is
        // bumped only afterwards, and the check below compares against it.
        state->action();
        {
            std::lock_guard lock(state->mutex);
            ++state->ticks;
        }
        // Once the scheduler is gone, no further tick is scheduled.
        if (auto scheduler = weak.lock()) scheduleTick(scheduler, state);
    });
    bool cancel = false;
    {
        std::lock_guard lock(state->mutex);
        // A scheduler that ran the tick at once has already stored the following one.
        if (!state->disposed && state->ticks == tick) {
            state->pending = std::move(pending);
            return;
        }
        // Either disposal raced this scheduling and the disposer could not see the new tick, so it
        // is cancelled here. Or the tick already ran and stored its successor, which must be left
        // alone.
        cancel = state->disposed;
    }
    if (cancel) pending.dispose();
}

}  // namespace

Disposable Scheduler::schedulePeriodic(Duration startAfter, Duration period, Action action) {
    auto state = std::make_shared<PeriodicState>();
    state->action = std::move(action);
    state->start = now() + startAfter;
    state->period = period;
    scheduleTick(shared_from_this(), state);
    // A tick already inside its action finishes it, then scheduleTick sees disposed and stops.
    return Disposable::create([state] {
        Disposable pending;
        {
            std::lock_guard lock(state->mutex);
            state->disposed = true;
            pending = std::move(state->pending);
        }
        pending.dispose();
    });
}

// --- Immediate

std::shared_ptr<ImmediateScheduler> ImmediateScheduler::instance() {
    // Allocated once and never freed, so the instance stays valid during static destruction.
    static auto* scheduler = new std::shared_ptr<ImmediateScheduler>(std::make_shared<ImmediateScheduler>());
    return *scheduler;
}

Disposable ImmediateScheduler::schedule(Action action) {
    auto item = std::make_shared<detail::ScheduledAction>(std::move(action));
    // The action has run before this returns, so disposing the result has no effect.
    item->run();
    return item;
}

Disposable ImmediateScheduler::scheduleAfter(Duration delay, Action action) {
    // Blocks the calling thread for the whole delay.
    if (delay > Duration::zero()) std::this_thread::sleep_for(delay);
    return schedule(std::move(action));
}

// --- Current thread

namespace {

// sequence breaks ties between equal due times.
struct TrampolineItem {
    Scheduler::TimePoint due;
    std::uint64_t sequence;
    std::shared_ptr<detail::ScheduledAction> action;
};

struct Trampoline {
    bool running = false;
    std::uint64_t sequence = 0;
    std::vector<TrampolineItem> queue;
};

// Each thread has its own queue, and only the outermost scheduleAfter on a thread drains it.
thread_local Trampoline tTrampoline;

}  // namespace

std::shared_ptr<CurrentThreadScheduler> CurrentThreadScheduler::instance() {
    static auto* scheduler = new std::shared_ptr<CurrentThreadScheduler>(std::make_shared<CurrentThreadScheduler>());
    return *scheduler;
}

bool CurrentThreadScheduler::isRunning() { return tTrampoline.running; }

Disposable CurrentThreadScheduler::schedule(Action action) { return scheduleAfter(Duration::zero(), std::move(action)); }

Disposable CurrentThreadScheduler::scheduleAfter(Duration delay, Action action) {
    auto item = std::make_shared<detail::ScheduledAction>(std::move(action));
    auto& trampoline = tTrampoline;
    const auto due = Clock::now() + std::max(delay, Duration::zero());
    // A call from an action already running on this thread's trampoline is queued rather than run
    // nested inside it; the outer loop below picks it up.
    if (trampoline.running) {
        trampoline.queue.push_back({due, trampoline.sequence++, item});
        return item;
    }
    trampoline.running = true;
    std::this_thread::sleep_until(due);
    item->run();
    // Actions run here may queue more items, so the loop ends only when none remain. For example,
    // if A queues B at +10ms and C at +0ms, C runs before B.
    while (!trampoline.queue.empty()) {
        // Earliest due first; equal times in scheduling order.
        auto it = std::min_element(trampoline.queue.begin(), trampoline.queue.end(), [](const auto& a, const auto& b) {
            return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
        });
        auto next = std::move(*it);
        trampoline.queue.erase(it);
        // Disposed items are dropped without waiting for their due time.
        if (next.action->isDisposed()) continue;
        std::this_thread::sleep_until(next.due);
        next.action->run();
    }
    // run catches the actions' exceptions, so they do not leave running set.
    trampoline.running = false;
    return item;
}

// --- Dispatch queues

Disposable DispatchQueueScheduler::schedule(Action action) {
    auto item = std::make_shared<detail::ScheduledAction>(std::move(action));
    // The block holds item, so it stays alive until it runs even if the caller drops the
    // Disposable. Disposing it first makes the run a no-op.
    queue_->async([item] { item->run(); });
    return item;
}

Disposable DispatchQueueScheduler::scheduleAfter(Duration delay, Action action) {
    if (delay <= Duration::zero()) return schedule(std::move(action));
    auto item = std::make_shared<detail::ScheduledAction>(std::move(action));
    queue_->asyncAfter(delay, [item] { item->run(); });
    return item;
}

SerialDispatchQueueScheduler::SerialDispatchQueueScheduler(dispatch::QueuePtr queue)
    : DispatchQueueScheduler(std::move(queue)) {}

SerialDispatchQueueScheduler::SerialDispatchQueueScheduler(std::string label, dispatch::QoS qos)
    : DispatchQueueScheduler(dispatch::serialQueue(std::move(label), qos)) {}

std::shared_ptr<SerialDispatchQueueScheduler> SerialDispatchQueueScheduler::create(dispatch::QueuePtr queue) {
    return std::make_shared<SerialDispatchQueueScheduler>(std::move(queue));
}

std::shared_ptr<SerialDispatchQueueScheduler> SerialDispatchQueueScheduler::create(std::string label, dispatch::QoS qos) {
    return std::make_shared<SerialDispatchQueueScheduler>(std::move(label), qos);
}

std::shared_ptr<ConcurrentDispatchQueueScheduler> ConcurrentDispatchQueueScheduler::create(dispatch::QueuePtr queue) {
    return std::make_shared<ConcurrentDispatchQueueScheduler>(std::move(queue));
}

std::shared_ptr<ConcurrentDispatchQueueScheduler> ConcurrentDispatchQueueScheduler::create(dispatch::QoS qos) {
    return std::make_shared<ConcurrentDispatchQueueScheduler>(qos);
}

// --- Main

std::shared_ptr<MainScheduler> MainScheduler::instance() {
    static auto* scheduler = new std::shared_ptr<MainScheduler>(std::make_shared<MainScheduler>());
    return *scheduler;
}

Disposable MainScheduler::schedule(Action action) {
    auto item = std::make_shared<detail::ScheduledAction>(std::move(action));
    // enqueued_ counts this scheduler's items that are queued or running. An item runs inline only
    // when none are, so it never overtakes earlier queued items.
    const int earlier = enqueued_.fetch_add(1);
    // Main-queue work, not any work on the main thread: the work of a queue that a main item syncs
    // onto runs there too, and an action run inside it would be nested in that queue's turn.
    if (earlier == 0 && dispatch::onMainQueue()) {
        item->run();
        enqueued_.fetch_sub(1);
        return item;
    }
    // self keeps the scheduler alive until the queued block decrements the count.
    auto self = std::static_pointer_cast<MainScheduler>(shared_from_this());
    dispatch::mainQueue()->async([self, item] {
        item->run();
        self->enqueued_.fetch_sub(1);
    });
    return item;
}

Disposable MainScheduler::scheduleAfter(Duration delay, Action action) {
    if (delay <= Duration::zero()) return schedule(std::move(action));
    auto item = std::make_shared<detail::ScheduledAction>(std::move(action));
    // Delayed items do not touch enqueued_, so they never hold back inline runs of later schedule
    // calls.
    dispatch::mainQueue()->asyncAfter(delay, [item] { item->run(); });
    return item;
}

}  // namespace platform::rx
