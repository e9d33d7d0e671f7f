#include <utility>  // before Asio: C++20 build of Boost 1.74 needs std::exchange declared

#include "platform/dispatch/Dispatch.hpp"
#include "platform/dispatch/Executor.hpp"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/core/Error.hpp"
#include "platform/core/ThreadName.hpp"
#include "platform/log/Log.hpp"

namespace asio = boost::asio;

namespace platform::dispatch {
namespace {

// The queues the calling thread is running items of, innermost last. A sync call that posts hands
// its caller's chain to the item it waits for, so a sync back onto any queue of the chain is caught.
thread_local std::vector<const Queue*> tCurrent;

// The queues whose turn this very thread holds, also those of items it set aside to run, on a sync
// caller's behalf, items queued ahead of the caller's work (those run with a fresh chain, as on a
// worker, so tCurrent no longer shows them). A sync onto one of these from this thread could only
// deadlock or overlap their items.
thread_local std::vector<const Queue*> tHeld;

bool contains(const std::vector<const Queue*>& queues, const Queue* queue) {
    return std::find(queues.begin(), queues.end(), queue) != queues.end();
}

// Marks `queue` current for items run outside their poster's call, with the chain they were posted
// with. A run of several items keeps one scope; each item names the thread itself (runItem()).
struct CurrentScope {
    std::vector<const Queue*> saved;
    CurrentScope(std::vector<const Queue*> chain, const Queue* queue) {
        // What can fail (allocating) comes first, so that a failure leaves the thread's chain as it was.
        chain.push_back(queue);
        tHeld.push_back(queue);
        saved = std::exchange(tCurrent, std::move(chain));
    }
    ~CurrentScope() {
        tHeld.pop_back();
        tCurrent = std::move(saved);
    }
};

// The same for one item run inside the caller's own (perform, an item run in place): the queue is
// pushed onto the caller's chain and popped after, so that nothing is copied; the thread goes by
// the queue's label meanwhile.
struct NestedScope {
    ThreadNameScope name;
    explicit NestedScope(const Queue* queue) : name(queue->label()) {
        tCurrent.push_back(queue);
        try {
            tHeld.push_back(queue);
        } catch (...) {
            tCurrent.pop_back();
            throw;
        }
    }
    ~NestedScope() {
        tHeld.pop_back();
        tCurrent.pop_back();
    }
};

// The pool's size: VELMO_POOL_THREADS when it holds a count from 1 to 1024, else poolSizeFor().
std::size_t configuredPoolSize() {
    if (const char* text = std::getenv("VELMO_POOL_THREADS"); text && *text) {
        char* end = nullptr;
        const long count = std::strtol(text, &end, 10);
        if (*end == '\0' && count >= 1 && count <= 1024) return static_cast<std::size_t>(count);
    }
    return poolSizeFor(usableCpuCount());
}

// Never destroyed: work may still run on these threads while static objects are torn down at exit.
struct Runtime {
    std::size_t poolSize = configuredPoolSize();
    asio::thread_pool pool{poolSize};
    asio::io_context mainContext;
    asio::executor_work_guard<asio::io_context::executor_type> mainGuard{mainContext.get_executor()};
    std::thread::id mainId;
    // The network thread: one for the whole process, whatever the number of connections.
    asio::io_context ioContext{1};
    asio::executor_work_guard<asio::io_context::executor_type> ioGuard{ioContext.get_executor()};
    std::thread::id ioId;

    Runtime() {
        std::promise<std::thread::id> started;
        auto future = started.get_future();
        std::thread([this, &started] {
            setCurrentThreadName("main");
            started.set_value(std::this_thread::get_id());
            mainContext.run();
        }).detach();
        mainId = future.get();

        std::promise<std::thread::id> ioStarted;
        auto ioFuture = ioStarted.get_future();
        std::thread([this, &ioStarted] {
            setCurrentThreadName("platform.io");
            ioStarted.set_value(std::this_thread::get_id());
            for (;;) {
                try {
                    ioContext.run();
                    return;
                } catch (...) {
                    // Nobody waits for this thread: a failure to report the error must not end it.
                    try {
                        const auto what = describe(std::current_exception());
                        log::platformLogger().error([&] { return "Uncaught error on the network thread: " + what; });
                    } catch (...) {
                        std::fputs("dispatch: an uncaught error on the network thread could not be reported\n", stderr);
                    }
                }
            }
        }).detach();
        ioId = ioFuture.get();
    }
};

Runtime& runtime() {
    static Runtime* instance = new Runtime();
    return *instance;
}

// An escaping error is logged. Logging it can fail in turn (a description that throws, memory
// running out): that failure escapes, for a sync caller to receive.
void runGuarded(const Queue& queue, const Work& work) {
    try {
        work();
    } catch (...) {
        const auto what = describe(std::current_exception());
        log::platformLogger().error([&] { return "Uncaught error on queue \"" + queue.label() + "\": " + what; });
    }
}

// Who waits for the outcome of an item: a sync caller that runs it ahead of its own work, or nobody.
enum class Awaited { bySyncCaller, byNobody };

// runGuarded for an item nobody waits for (a worker's run, the main thread's, the network
// thread's): there the report's own failure would end the thread, and the process with it. It goes
// no further than a line on standard error, written without allocating, and the thread and its
// queue go on.
void runUnwaited(const Queue& queue, const Work& work) {
    try {
        runGuarded(queue, work);
    } catch (...) {
        std::fprintf(stderr, "dispatch: the uncaught error of an item of queue \"%s\" could not be reported\n",
                     queue.label().c_str());
    }
}

// Runs one item of a run (the queue already current), the thread named after the queue for this
// item alone: a name the item gives its thread goes with it.
void runItem(const Queue& queue, const Work& work, Awaited awaited) {
    ThreadNameScope name(queue.label());
    if (awaited == Awaited::bySyncCaller)
        runGuarded(queue, work);
    else
        runUnwaited(queue, work);
}

bool onIoThread() { return std::this_thread::get_id() == runtime().ioId; }

// What sync() and runAsItem() need of every queue of this runtime, whatever it runs on.
class RuntimeQueue : public Queue {
public:
    RuntimeQueue(std::string label, QoS qos) : label_(std::move(label)), qos_(qos) {}

    const std::string& label() const override { return label_; }
    QoS qos() const override { return qos_; }

    void asyncAfter(Duration delay, Work work) override {
        auto timer = std::make_shared<asio::steady_timer>(runtime().pool, delay);
        auto self = std::static_pointer_cast<RuntimeQueue>(shared_from_this());
        timer->async_wait([timer, self, work = std::move(work)](const boost::system::error_code&) mutable {
            self->async(std::move(work));
        });
    }

    // Runs `work` as an item and returns once it ran, rethrowing what it threw; the calling thread
    // runs no item of this queue. The caller holds the queue until it returns.
    virtual void runSync(const Work& work) = 0;

    // Runs `work` right here as an item (see runAsItem()). Its caller hands it over and goes on
    // with its own work (a connection reading its next message): it waits for no outcome.
    void runHere(const Work& work) {
        NestedScope scope(this);
        runUnwaited(*this, work);
    }

private:
    std::string label_;
    QoS qos_;
};

// A queue on an Asio executor: the global concurrent queues on the pool, the main queue on its
// thread, the network thread's queues on strands of it. A sync onto the main queue or a network
// queue posts the work and waits for it: their threads are not the pool's, and none of them
// waits for a free worker (a sync from them onto a pool queue never does).
template <class Executor>
class AsioQueue final : public RuntimeQueue {
public:
    AsioQueue(std::string label, QoS qos, bool serial, Executor executor)
        : RuntimeQueue(std::move(label), qos), serial_(serial), executor_(std::move(executor)) {}

    bool isSerial() const override { return serial_; }

    void async(Work work) override { post({}, std::move(work)); }

    const Executor& executor() const { return executor_; }

    void runSync(const Work& work) override {
        // A concurrent queue runs the item right here, as it could on any of its threads.
        if (!serial_) return perform(work);
        // Every item of a network queue runs on the network thread, and none of them is under
        // way (this queue is not current): waiting for the thread would never end, running here is
        // the same.
        if (std::is_same_v<Executor, IoStrand> && onIoThread()) return perform(work);
        std::promise<void> done;
        auto future = done.get_future();
        post(tCurrent, [&work, &done] {
            try {
                work();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        future.get();
    }

private:
    // Runs `work` later as an item, `chain` being the queues whose items its poster was running.
    void post(std::vector<const Queue*> chain, Work work) {
        auto self = std::static_pointer_cast<AsioQueue>(shared_from_this());
        asio::post(executor_, [self, chain = std::move(chain), work = std::move(work)]() mutable {
            CurrentScope scope(std::move(chain), self.get());
            // A sync's work comes here wrapped: what it throws goes to the waiting caller.
            runItem(*self, work, Awaited::byNobody);
        });
    }

    bool serial_;
    Executor executor_;
};

using ConcurrentQueue = AsioQueue<PoolExecutor>;
using MainQueue = AsioQueue<asio::io_context::executor_type>;
using IoQueue = AsioQueue<IoStrand>;

// A first-in first-out buffer on one growing array: after its first items a queue pushes and pops
// without allocating.
template <class T>
class Ring {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    T& front() { return slots_[head_]; }

    void push(T value) {
        if (size_ == slots_.size()) grow();
        slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(value);
        ++size_;
    }

    // Drops the items `matches` picks, keeping the others in order.
    template <class Predicate>
    void removeIf(Predicate matches) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < size_; ++i) {
            auto& slot = slots_[(head_ + i) & (slots_.size() - 1)];
            if (matches(slot)) continue;
            if (kept != i) slots_[(head_ + kept) & (slots_.size() - 1)] = std::move(slot);
            ++kept;
        }
        for (std::size_t i = kept; i < size_; ++i) slots_[(head_ + i) & (slots_.size() - 1)] = T{};
        size_ = kept;
    }

    T pop() {
        T value = std::move(slots_[head_]);
        slots_[head_] = T{};
        head_ = (head_ + 1) & (slots_.size() - 1);
        if (--size_ == 0 && slots_.size() > kKeptSlots) {
            // Let a burst's memory go once it has drained.
            slots_ = std::vector<T>();
            head_ = 0;
        }
        return value;
    }

private:
    static constexpr std::size_t kKeptSlots = 256;

    void grow() {
        std::vector<T> bigger(std::max<std::size_t>(8, slots_.size() * 2));
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// A serial queue of the pool. Its turn (the right to run its next item) is held by one thread at a
// time: a worker running a batch of its items, or a sync caller running its own work. A sync
// caller never waits for a free worker: finding the queue idle, or only scheduled (a worker is to
// come but the pool is busy), it takes the turn at once and runs the items queued ahead of it
// itself, in order; finding the turn held, it leaves its place in the queue and the holder hands
// the turn to it when it lets it go. A worker that comes after the items were run finds nothing.
// The turn goes on however its holder's run ends, an exception included.
class PoolSerialQueue final : public RuntimeQueue {
public:
    using RuntimeQueue::RuntimeQueue;

    bool isSerial() const override { return true; }

    void async(Work work) override {
        std::unique_lock lock(mutex_);
        entries_.push(Entry{std::move(work), nullptr});
        if (held_ || workerPosted_) return;
        workerPosted_ = true;
        lock.unlock();
        postWorker();
    }

    void runSync(const Work& work) override {
        Waiter waiter;
        std::unique_lock lock(mutex_);
        if (held_) {
            entries_.push(Entry{{}, &waiter});
            waiter.placed = true;
            if (lastWaiter_)
                lastWaiter_->next = &waiter;
            else
                firstWaiter_ = &waiter;
            lastWaiter_ = &waiter;
            waiter.turn.wait(lock, [&] { return waiter.granted; });
        } else {
            // Our place is in the queue only when items are ahead of it.
            if (!entries_.empty()) {
                entries_.push(Entry{{}, &waiter});
                waiter.placed = true;
            }
            held_ = true;
        }
        // The turn is ours, and goes on however this call ends.
        Turn turn(*this, lock, &waiter);
        // The items ahead of our place first, as they would have run.
        if (waiter.placed) {
            CurrentScope scope({}, this);
            for (;;) {
                auto entry = entries_.pop();
                if (entry.waiter == &waiter) break;
                lock.unlock();
                runItem(*this, entry.work, Awaited::bySyncCaller);
                entry.work = nullptr;  // what it holds goes before the lock is taken again
                lock.lock();
            }
            waiter.placed = false;
        }
        lock.unlock();
        perform(work);
    }

private:
    // A sync caller waiting for the turn; lives on its stack.
    struct Waiter {
        std::condition_variable turn;
        bool granted = false;
        // Its place is in the queue.
        bool placed = false;
        Waiter* next = nullptr;
    };

    // An item, or the place of a waiting sync caller.
    struct Entry {
        Work work;
        Waiter* waiter = nullptr;
    };

    // The turn held by the thread that made it: let go when it goes, also when an exception ends
    // the run (reporting an item's error failed, memory ran out), together with the holder's place
    // in the queue if it is still there. `lock` is on mutex_, held or not.
    class Turn {
    public:
        Turn(PoolSerialQueue& queue, std::unique_lock<std::mutex>& lock, Waiter* holder)
            : queue_(queue), lock_(lock), holder_(holder) {}
        ~Turn() {
            if (!lock_.owns_lock()) lock_.lock();
            if (holder_ && holder_->placed) {
                queue_.entries_.removeIf([this](const Entry& entry) { return entry.waiter == holder_; });
                holder_->placed = false;
            }
            queue_.release(lock_);
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        PoolSerialQueue& queue_;
        std::unique_lock<std::mutex>& lock_;
        Waiter* holder_;
    };

    void postWorker() {
        auto self = std::static_pointer_cast<PoolSerialQueue>(shared_from_this());
        asio::post(runtime().pool, [self = std::move(self)] { self->drain(); });
    }

    // A worker's run: the items queued when it started, up to the first sync caller's place, then
    // the turn goes on (to that caller, or to a worker posted behind the pool's other work).
    void drain() {
        std::unique_lock lock(mutex_);
        workerPosted_ = false;
        if (held_ || entries_.empty()) return;  // a sync caller took the turn and ran the items
        held_ = true;
        Turn turn(*this, lock, nullptr);
        CurrentScope scope({}, this);
        for (auto budget = entries_.size(); budget > 0 && !entries_.empty() && !entries_.front().waiter; --budget) {
            auto work = entries_.pop().work;
            lock.unlock();
            runItem(*this, work, Awaited::byNobody);
            work = nullptr;
            lock.lock();
        }
    }

    // Lets the turn go: to the first waiting sync caller, else to a worker when items remain.
    void release(std::unique_lock<std::mutex>& lock) {
        if (auto* waiter = firstWaiter_) {
            firstWaiter_ = waiter->next;
            if (!firstWaiter_) lastWaiter_ = nullptr;
            waiter->granted = true;
            // Under the lock: once it sees `granted` the waiter may return and take `turn` with it.
            waiter->turn.notify_one();
            return;
        }
        held_ = false;
        if (entries_.empty() || workerPosted_) return;
        workerPosted_ = true;
        lock.unlock();
        postWorker();
    }

    std::mutex mutex_;
    Ring<Entry> entries_;
    // Some thread holds the turn: a worker running items or a sync caller.
    bool held_ = false;
    // A worker is posted to the pool and has not started yet.
    bool workerPosted_ = false;
    // Sync callers waiting for the turn, in queue order.
    Waiter* firstWaiter_ = nullptr;
    Waiter* lastWaiter_ = nullptr;
};

}  // namespace

const char* toString(QoS qos) {
    switch (qos) {
        case QoS::userInteractive: return "userInteractive";
        case QoS::userInitiated: return "userInitiated";
        case QoS::default_: return "default";
        case QoS::utility: return "utility";
        case QoS::background: return "background";
        case QoS::unspecified: return "unspecified";
    }
    return "unspecified";
}

bool Queue::isCurrent() const { return contains(tCurrent, this); }

void Queue::perform(const Work& work) {
    NestedScope scope(this);
    work();
}

void Queue::sync(const Work& work) {
    if (isSerial() && (isCurrent() || contains(tHeld, this)))
        throw std::logic_error("dispatch: sync onto serial queue \"" + label() + "\" from itself would deadlock");
    auto* queue = dynamic_cast<RuntimeQueue*>(this);
    if (!queue) throw std::logic_error("dispatch: unknown queue kind");
    // What the sync runs may drop the queue's last owner (an object torn down from its own queue),
    // and the sync still has to hand the turn back.
    const auto keep = shared_from_this();
    queue->runSync(work);
}

QueuePtr serialQueue(std::string label, QoS qos) {
    return std::make_shared<PoolSerialQueue>(std::move(label), qos);
}

QueuePtr ioQueue(std::string label, QoS qos) {
    return std::make_shared<IoQueue>(std::move(label), qos, true, asio::make_strand(runtime().ioContext.get_executor()));
}

QueuePtr globalQueue(QoS qos) {
    static std::mutex mutex;
    static std::vector<std::pair<QoS, QueuePtr>>* queues = new std::vector<std::pair<QoS, QueuePtr>>();
    std::lock_guard lock(mutex);
    for (const auto& [q, queue] : *queues)
        if (q == qos) return queue;
    auto queue = std::make_shared<ConcurrentQueue>(std::string("global.") + toString(qos), qos, false,
                                                   runtime().pool.get_executor());
    queues->emplace_back(qos, queue);
    return queue;
}

QueuePtr mainQueue() {
    static QueuePtr* queue =
        new QueuePtr(std::make_shared<MainQueue>("main", QoS::userInteractive, true, runtime().mainContext.get_executor()));
    return *queue;
}

bool isMainThread() { return std::this_thread::get_id() == runtime().mainId; }

bool onMainQueue() {
    static const Queue* const main = mainQueue().get();
    return !tCurrent.empty() && tCurrent.back() == main;
}

asio::io_context& ioContext() { return runtime().ioContext; }

IoStrand newIoStrand() { return asio::make_strand(runtime().ioContext.get_executor()); }

std::optional<IoStrand> strandOf(const Queue& queue) {
    if (const auto* io = dynamic_cast<const IoQueue*>(&queue)) return io->executor();
    return std::nullopt;
}

void runAsItem(Queue& queue, const Work& work) {
    auto* runtimeQueue = dynamic_cast<RuntimeQueue*>(&queue);
    if (!runtimeQueue) throw std::logic_error("dispatch: unknown queue kind");
    runtimeQueue->runHere(work);
}

std::size_t usableCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t poolSizeFor(std::size_t usableCpus) { return std::max<std::size_t>(4, 2 * usableCpus); }

std::size_t poolThreadCount() { return runtime().poolSize; }

}  // namespace platform::dispatch
