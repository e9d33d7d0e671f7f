#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform::dispatch {

// Quality of service: a label on queues; every queue runs on the same shared worker pool.
enum class QoS { userInteractive, userInitiated, default_, utility, background, unspecified };

const char* toString(QoS qos);

using Work = std::function<void()>;
using Duration = std::chrono::steady_clock::duration;

// A queue of work items. Serial queues run one item at a time in submission order;
// concurrent queues run items in parallel. Items run on the queue's threads (the pool's workers,
// the main thread, the network thread), or on the calling thread of sync() (see there). Obtained as
// shared_ptr and safe to use from any thread.
//
// An error an item lets escape is written to the platform log, and the queue goes on with its next
// item. Writing that report can fail in turn (the error's description throws; a log destination
// that throws cannot make it fail, as writing a line never throws).
// Where nobody waits for the item (run by one of the pool's workers, the main thread or the network
// thread) that failure is lost: one line on standard error, best effort, and the thread and the
// queue go on. Only a sync caller that runs items queued ahead of its work receives it (see sync()).
class Queue : public std::enable_shared_from_this<Queue> {
public:
    virtual ~Queue() = default;

    virtual const std::string& label() const = 0;
    virtual QoS qos() const = 0;
    virtual bool isSerial() const = 0;

    // Runs `work` later on this queue.
    virtual void async(Work work) = 0;

    // Runs `work` on this queue once `delay` has passed.
    virtual void asyncAfter(Duration delay, Work work) = 0;

    // Runs `work` as an item of this queue and returns once it ran; an exception thrown by `work`
    // is rethrown to the caller. While it runs, the queue is current (isCurrent()) and names the
    // thread, whatever thread runs it. The queue is held until sync returns, so `work` may drop the
    // queue's last owner (an object torn down from its own queue).
    //
    // It never needs a free worker of the pool, so any number of callers, workers among them, may
    // wait in it at once:
    // - onto a serial queue of the pool, it waits for the queue's turn and runs `work` on the
    //   calling thread; items queued after it wait behind it. When the queue is only scheduled
    //   (its items wait for a worker), the caller takes the turn at once and runs the items queued
    //   ahead of its work itself, in order, as they would have run (only their queue current, the
    //   thread named after it for each item alone). Should reporting the uncaught error of such an
    //   item fail in turn (its description throws), that failure ends the
    //   sync before `work` runs, and the turn goes on as after any item.
    // - onto a concurrent queue, it runs `work` right here.
    // - onto the main queue or a network queue, it hands `work` to that queue's thread and waits:
    //   neither thread is the pool's, and neither waits for a worker (what it syncs onto a pool
    //   queue runs as above). From the network thread onto a network queue it runs `work` right
    //   there (see ioQueue()).
    // What runs on the calling thread is the target queue's work, not the caller's: a main-queue
    // item that syncs onto a pool queue has that queue's work run on the main thread, where
    // isMainThread() holds but onMainQueue() does not.
    // Onto a serial queue whose item the caller is in (also through the sync calls it is nested
    // in, or an item it set aside to run the items ahead of its own) it would wait for itself: it
    // throws std::logic_error instead. Waits that form a cycle through other threads (an item that
    // waits for the very queue whose turn its waiter holds) stay deadlocks, as with any lock.
    void sync(const Work& work);

    // True while the calling thread runs an item of this queue (directly or nested through sync):
    // a sync onto it from here would wait for itself. Inside another queue's work that a main-queue
    // item's sync runs, mainQueue()->isCurrent() is true as well; onMainQueue() tells whether the
    // main queue is the current queue itself.
    bool isCurrent() const;

protected:
    Queue() = default;
    // Runs an item with this queue marked current on the calling thread.
    void perform(const Work& work);
};

using QueuePtr = std::shared_ptr<Queue>;

// A new serial queue.
QueuePtr serialQueue(std::string label, QoS qos = QoS::default_);

// A new serial queue whose items run on the kit's network thread, the one thread on which every
// connection's I/O completes. A connection whose callbacks go to such a queue hands each message to
// them right where it was read, with no thread change, and sends from them at once. The price: an
// item that blocks or runs long holds up every connection, so items must be short and never wait
// for another thread. sync() onto such a queue from the network thread runs the work right there
// (ahead of items already queued): waiting for the thread it runs on would never end.
QueuePtr ioQueue(std::string label, QoS qos = QoS::default_);

// The process-wide concurrent queue of a quality of service.
QueuePtr globalQueue(QoS qos = QoS::default_);

// The main queue: serial, on one dedicated thread of the kit named "main".
QueuePtr mainQueue();

// True on the main queue's thread, also while it runs the work of other queues that a main-queue
// item syncs onto (see Queue::sync()).
bool isMainThread();

// True while the main queue is the current queue: the calling thread runs an item of the main
// queue, and no other queue's work inside it. Work that must run as main-queue work (observers
// delivered on the main queue) checks this, not the thread.
bool onMainQueue();

// The CPUs this process may run on (its affinity mask, which taskset and container limits set;
// the machine's count when the mask cannot be read), at least 1.
std::size_t usableCpuCount();

// The worker threads of the shared pool for a process that may use `usableCpus` CPUs: twice as many,
// since items may wait on one another, and never fewer than 4. Independent of how many queues or
// connections there are.
std::size_t poolSizeFor(std::size_t usableCpus);

// The worker threads the shared pool runs. The environment variable VELMO_POOL_THREADS, read once
// when the kit first dispatches anything, sets it (a count from 1 to 1024; otherwise it is ignored),
// which lets tests run the kit on a pool smaller than its callers; without it, poolSizeFor() of the
// usable CPUs.
std::size_t poolThreadCount();

}  // namespace platform::dispatch
