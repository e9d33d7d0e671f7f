#include <utility>  // before Asio: C++20 build of Boost 1.74 needs std::exchange declared

#include "platform/dispatch/Dispatch.hpp"
#include "platform/dispatch/Executor.hpp"

#include <sched.h>

#include <algorithm>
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

// The queues the calling thread is running items of, innermost last. A sync call hands its
// caller's chain to the item it waits for, so a sync back onto any queue of the chain is caught.
thread_local std::vector<const Queue*> tCurrent;

// Marks `queue` current for an item run from a posted handler, with the chain the item was posted
// with, and names the thread after the queue for log lines.
struct CurrentScope {
    std::vector<const Queue*> saved;
    ThreadNameScope name;
    CurrentScope(std::vector<const Queue*> chain, const Queue* queue)
        : saved(std::move(tCurrent)), name(queue->label()) {
        tCurrent = std::move(chain);
        tCurrent.push_back(queue);
    }
    ~CurrentScope() { tCurrent = std::move(saved); }
};

// The same for an item run inside the caller's own (perform, an item run in place): the queue is
// pushed onto the caller's chain and popped after, so that nothing is copied.
struct NestedScope {
    ThreadNameScope name;
    explicit NestedScope(const Queue* queue) : name(queue->label()) { tCurrent.push_back(queue); }
    ~NestedScope() { tCurrent.pop_back(); }
};

// Never destroyed: work may still run on these threads while static objects are torn down at exit.
struct Runtime {
    asio::thread_pool pool{poolSizeFor(usableCpuCount())};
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
                } catch (const std::exception& e) {
                    const std::string what = e.what();
                    log::platformLogger().error([&] { return "Uncaught error on the network thread: " + what; });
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

void runGuarded(const Queue& queue, const Work& work) {
    try {
        work();
    } catch (...) {
        const auto what = describe(std::current_exception());
        log::platformLogger().error([&] { return "Uncaught error on queue \"" + queue.label() + "\": " + what; });
    }
}

// What sync() and runAsItem() need of every queue of this runtime, whatever its executor.
class RuntimeQueue : public Queue {
public:
    // Runs `work` later as an item, `chain` being the queues whose items its poster was running.
    virtual void post(std::vector<const Queue*> chain, Work work) = 0;

    // True when every item runs on the network thread.
    virtual bool runsOnNetworkThread() const = 0;

    // Runs `work` right here as an item (see runAsItem()).
    void runHere(const Work& work) {
        NestedScope scope(this);
        runGuarded(*this, work);
    }
};

template <class Executor>
class AsioQueue final : public RuntimeQueue {
public:
    AsioQueue(std::string label, QoS qos, bool serial, Executor executor)
        : label_(std::move(label)), qos_(qos), serial_(serial), executor_(std::move(executor)) {}

    const std::string& label() const override { return label_; }
    QoS qos() const override { return qos_; }
    bool isSerial() const override { return serial_; }

    void async(Work work) override { post({}, std::move(work)); }

    void asyncAfter(Duration delay, Work work) override {
        auto timer = std::make_shared<asio::steady_timer>(runtime().pool, delay);
        auto self = std::static_pointer_cast<AsioQueue>(shared_from_this());
        timer->async_wait([timer, self, work = std::move(work)](const boost::system::error_code&) mutable {
            self->async(std::move(work));
        });
    }

    const Executor& executor() const { return executor_; }

    bool runsOnNetworkThread() const override { return std::is_same_v<Executor, IoStrand>; }

    void post(std::vector<const Queue*> chain, Work work) override {
        auto self = std::static_pointer_cast<AsioQueue>(shared_from_this());
        asio::post(executor_, [self, chain = std::move(chain), work = std::move(work)]() mutable {
            CurrentScope scope(std::move(chain), self.get());
            runGuarded(*self, work);
        });
    }

private:
    std::string label_;
    QoS qos_;
    bool serial_;
    Executor executor_;
};

using StrandQueue = AsioQueue<asio::strand<PoolExecutor>>;
using ConcurrentQueue = AsioQueue<PoolExecutor>;
using MainQueue = AsioQueue<asio::io_context::executor_type>;
using IoQueue = AsioQueue<IoStrand>;

bool onIoThread() { return std::this_thread::get_id() == runtime().ioId; }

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

bool Queue::isCurrent() const { return std::find(tCurrent.begin(), tCurrent.end(), this) != tCurrent.end(); }

void Queue::perform(const Work& work) {
    NestedScope scope(this);
    work();
}

void Queue::sync(const Work& work) {
    if (isSerial() && isCurrent())
        throw std::logic_error("dispatch: sync onto serial queue \"" + label() + "\" from itself would deadlock");
    if (!isSerial() && isCurrent()) {
        // A concurrent queue can run the item right here, as it could on any of its threads.
        perform(work);
        return;
    }
    auto* queue = dynamic_cast<RuntimeQueue*>(this);
    if (isSerial() && queue && queue->runsOnNetworkThread() && onIoThread()) {
        // Every item of the queue runs on this very thread, and none of them is under way (this
        // queue is not current): waiting for the thread would never end, running here is the same.
        perform(work);
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    auto item = [&work, &done] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    };
    if (!queue) throw std::logic_error("dispatch: unknown queue kind");
    queue->post(tCurrent, item);
    future.get();
}

QueuePtr serialQueue(std::string label, QoS qos) {
    return std::make_shared<StrandQueue>(std::move(label), qos, true, asio::make_strand(runtime().pool.get_executor()));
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

}  // namespace platform::dispatch
