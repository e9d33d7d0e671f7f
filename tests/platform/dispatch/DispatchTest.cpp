#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <boost/asio/post.hpp>

#include "platform/core/Error.hpp"
#include "platform/core/ThreadName.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/dispatch/Executor.hpp"
#include "platform/log/Log.hpp"

using namespace platform::dispatch;
using namespace std::chrono_literals;

namespace {

// Waits for a count of events with a generous deadline, returning as soon as it is reached.
class Countdown {
public:
    explicit Countdown(int count) : count_(count) {}
    void arrive() {
        std::lock_guard lock(mutex_);
        if (--count_ <= 0) cv_.notify_all();
    }
    bool wait(std::chrono::seconds deadline = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, deadline, [&] { return count_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_;
};

// Occupies every worker of the pool until released (or destroyed), so that whatever needs a free
// worker meanwhile cannot run. Its items give up after a generous deadline, so that a test of a
// wait that does need a worker fails instead of hanging.
class BusyPool {
public:
    BusyPool() : workers_(poolThreadCount()), done_(static_cast<int>(workers_)) {
        for (std::size_t i = 0; i < workers_; ++i)
            globalQueue(QoS::background)->async([this] {
                std::unique_lock lock(mutex_);
                ++busy_;
                cv_.notify_all();
                cv_.wait_for(lock, 30s, [&] { return released_; });
                lock.unlock();
                done_.arrive();
            });
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 10s, [&] { return busy_ == workers_; });
    }
    ~BusyPool() {
        release();
        done_.wait(60s);
    }
    bool allBusy() {
        std::lock_guard lock(mutex_);
        return busy_ == workers_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::size_t workers_;
    Countdown done_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t busy_ = 0;
    bool released_ = false;
};

// Starts `start` on a thread of its own; true when the completion it is handed is called within a
// generous deadline while `busy` holds every worker. Then lets the pool go and waits for the end
// either way, so that nothing outlives the test.
bool completesWhileBusy(BusyPool& busy, const std::function<void(std::function<void()> completion)>& start) {
    std::promise<void> finished;
    auto future = finished.get_future();
    std::thread thread([&] { start([&] { finished.set_value(); }); });
    const bool completed = future.wait_for(10s) == std::future_status::ready;
    busy.release();
    future.wait_for(60s);
    thread.join();
    return completed;
}

// True once thread `tid` of this process sleeps in the kernel, as a thread blocked on a condition
// does, within a generous deadline.
bool sleepsSoon(pid_t tid) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat(path);
        std::string text;
        std::getline(stat, text);
        // "tid (name) S ...": the state follows the name, which may itself hold parentheses.
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') return true;
        std::this_thread::yield();
    }
    return false;
}

}  // namespace

TEST(SerialQueue, RunsItemsOneAtATimeInOrder) {
    auto queue = serialQueue("test.serial", QoS::utility);
    EXPECT_EQ(queue->label(), "test.serial");
    EXPECT_EQ(queue->qos(), QoS::utility);
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    Countdown done(500);
    for (int i = 0; i < 500; ++i)
        queue->async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
            done.arrive();
        });
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(overlapped);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(order[i], i);
}

TEST(SerialQueue, SyncRunsTheWorkOnTheCallersThreadAsAnItemAndRethrows) {
    auto queue = serialQueue("test.sync");
    int value = 0;
    queue->sync([&] { value = 42; });
    EXPECT_EQ(value, 42);
    platform::setCurrentThreadName("test.caller");
    struct Seen {
        bool current = false;
        std::thread::id thread;
        std::string name;
    } seen;
    queue->sync([&] { seen = {queue->isCurrent(), std::this_thread::get_id(), platform::currentThreadName()}; });
    EXPECT_TRUE(seen.current);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    EXPECT_EQ(seen.name, "test.sync");
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_EQ(platform::currentThreadName(), "test.caller");

    // The error reaches the caller, and the queue goes on: the turn was handed back.
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("inside"); }), std::runtime_error);
    EXPECT_FALSE(queue->isCurrent());
    std::promise<void> ran;
    queue->async([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    queue->sync([&] { value = 43; });
    EXPECT_EQ(value, 43);
}

// A queue torn down from its own queue: what a sync runs drops the queue's last owner while the
// sync has yet to hand the turn back. The sync keeps the queue until it has.
struct LastOwnerCase {
    const char* name;
    // Has `owner`, the queue's only owner, dropped by what a sync onto `queue` runs.
    std::function<void(QueuePtr owner, Queue& queue)> dropInSync;
};

class LastOwner : public testing::TestWithParam<LastOwnerCase> {};

// What shows the fault is the address sanitizer's check: no weak reference may keep the queue's
// memory once it is destroyed.
TEST_P(LastOwner, GoesOnlyOnceTheSyncIsOver) {
    auto owner = serialQueue("test.owned");
    Queue& queue = *owner;
    GetParam().dropInSync(std::move(owner), queue);
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, LastOwner,
    testing::Values(
        LastOwnerCase{"ByTheWork", [](QueuePtr owner, Queue& queue) { queue.sync([&] { owner.reset(); }); }},
        // The item is queued behind the turn this thread holds, and a second caller waits for the
        // turn behind it: handed the turn, that caller runs the item, whose function object then
        // holds the queue's last reference.
        LastOwnerCase{"ByTheFunctionOfAnItemRunAhead",
                      [](QueuePtr owner, Queue& queue) {
                          std::thread waiter;
                          queue.sync([&] {
                              queue.async([&owner, last = owner] { owner.reset(); });
                              std::promise<pid_t> tid;
                              auto waiterTid = tid.get_future();
                              waiter = std::thread([&queue, &tid] {
                                  tid.set_value(gettid());
                                  queue.sync([] {});
                              });
                              EXPECT_TRUE(sleepsSoon(waiterTid.get())) << "the second caller did not wait";
                          });
                          waiter.join();
                      }}),
    [](const testing::TestParamInfo<LastOwnerCase>& info) { return std::string(info.param.name); });

// Items posted and sync calls made from many threads at once (more than the pool has): each
// thread's items run in the order it queued them, one at a time, whichever thread runs them.
TEST(SerialQueue, AsyncAndSyncFromManyThreadsKeepOrderWithoutOverlap) {
    auto queue = serialQueue("test.mixed");
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 300;
    std::vector<int> next(kProducers, 0);  // touched by the queue's items only
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> outOfOrder{0};
    auto item = [&](int producer, int seq) {
        return [&, producer, seq] {
            if (running.fetch_add(1) != 0) overlaps++;
            if (next[producer] != seq) outOfOrder++;
            next[producer] = seq + 1;
            running.fetch_sub(1);
        };
    };
    Countdown done(kProducers);
    auto produce = [&](int producer) {
        for (int seq = 0; seq < kPerProducer; ++seq) {
            if (seq % 3 == 2)
                queue->sync(item(producer, seq));
            else
                queue->async(item(producer, seq));
        }
        done.arrive();
    };
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers / 2; ++p) threads.emplace_back(produce, p);
    for (int p = kProducers / 2; p < kProducers; ++p) globalQueue(QoS::utility)->async([&, p] { produce(p); });
    ASSERT_TRUE(done.wait(60s));
    for (auto& thread : threads) thread.join();
    std::vector<int> seen;
    queue->sync([&] { seen = next; });
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(seen, std::vector<int>(kProducers, kPerProducer));
}

// Every worker of the pool waits in sync onto one serial queue, and more callers wait for a worker
// behind them: all of them complete, each one's work running alone.
TEST(SmallPool, MoreSyncCallersThanWorkersAllComplete) {
    const auto workers = static_cast<int>(poolThreadCount());
    const int callers = workers + 5;
    auto queue = serialQueue("test.crowd");
    std::mutex mutex;
    std::condition_variable cv;
    int entered = 0;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> ran{0};
    Countdown done(callers);
    bool allWaiting = false;
    // The test thread holds the queue's turn until every worker is on its way into sync.
    queue->sync([&] {
        for (int i = 0; i < callers; ++i)
            globalQueue(QoS::utility)->async([&] {
                {
                    std::lock_guard lock(mutex);
                    ++entered;
                    cv.notify_all();
                }
                queue->sync([&] {
                    if (running.fetch_add(1) != 0) overlaps++;
                    ran++;
                    running.fetch_sub(1);
                });
                done.arrive();
            });
        // An item queued among them runs as well, behind the callers that came before it.
        queue->async([&] { ran++; });
        std::unique_lock lock(mutex);
        allWaiting = cv.wait_for(lock, 10s, [&] { return entered >= workers; });
    });
    EXPECT_TRUE(allWaiting) << entered << " of " << workers << " workers reached sync";
    ASSERT_TRUE(done.wait(30s)) << "the sync callers did not all complete";
    queue->sync([] {});
    EXPECT_EQ(ran, callers + 1);
    EXPECT_EQ(overlaps, 0);
}

// A serial queue whose items wait for a worker while every worker is busy: a sync caller takes the
// turn and runs them first, in order, each with its own queue current and naming the thread, then
// its work; whatever thread it is.
struct TakeOverCase {
    const char* name;
    std::function<void(const Work&)> runAs;  // has the caller's code run on its kind of thread
};

class SyncCaller : public testing::TestWithParam<TakeOverCase> {};

TEST_P(SyncCaller, RunsTheItemsAheadItselfWhenThePoolIsBusy) {
    auto outer = serialQueue("test.outer");
    auto queue = serialQueue("test.busy");
    BusyPool busy;
    ASSERT_TRUE(busy.allBusy());
    struct Step {
        std::string what;
        bool queueCurrent;
        bool outerCurrent;
        bool mainQueueWork;
        std::string name;
    };
    std::vector<Step> steps;  // touched by the queue's items only
    auto step = [&](std::string what) {
        return [&, what] {
            steps.push_back({what, queue->isCurrent(), outer->isCurrent(), onMainQueue(), platform::currentThreadName()});
        };
    };
    // An item that renames its thread does so for itself alone.
    auto rename = [] { platform::setCurrentThreadName("test.renamed"); };
    queue->async(step("first"));
    queue->async(rename);
    queue->async(step("second"));
    std::string callerBefore, callerAfter;
    const bool completed = completesWhileBusy(busy, [&](std::function<void()> completion) {
        GetParam().runAs([&, completion] {
            callerBefore = platform::currentThreadName();
            outer->sync([&] {
                queue->sync([&] {
                    step("work")();
                    rename();
                });
            });
            callerAfter = platform::currentThreadName();
            completion();
        });
    });
    ASSERT_TRUE(completed) << "the sync waited for a free worker";
    EXPECT_EQ(callerAfter, callerBefore);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].what, "first");
    EXPECT_EQ(steps[1].what, "second");
    EXPECT_EQ(steps[2].what, "work");
    for (const auto& s : steps) {
        EXPECT_TRUE(s.queueCurrent) << s.what;
        EXPECT_FALSE(s.mainQueueWork) << s.what;  // the queue's work, also on the main thread
        EXPECT_EQ(s.name, "test.busy") << s.what;
    }
    // The items ahead run as they would on a worker; only the caller's own work is nested in its chain.
    EXPECT_FALSE(steps[0].outerCurrent);
    EXPECT_FALSE(steps[1].outerCurrent);
    EXPECT_TRUE(steps[2].outerCurrent);
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, SyncCaller,
    testing::Values(TakeOverCase{"OwnThread",
                                 [](const Work& code) {
                                     platform::setCurrentThreadName("test.caller");
                                     code();
                                 }},
                    TakeOverCase{"MainQueue", [](const Work& code) { mainQueue()->async(code); }},
                    TakeOverCase{"NetworkQueue", [](const Work& code) { ioQueue("test.io.caller")->async(code); }}),
    [](const testing::TestParamInfo<TakeOverCase>& info) { return std::string(info.param.name); });

// An item the caller runs ahead of its work cannot sync back onto the queue the caller is in: its
// turn is held by this very thread, so waiting for it would never end.
TEST(SerialQueue, AnItemRunAheadOfASyncCannotSyncOntoItsCallersQueue) {
    auto outer = serialQueue("test.held");
    auto queue = serialQueue("test.ahead");
    BusyPool busy;
    ASSERT_TRUE(busy.allBusy());
    bool refused = false;
    queue->async([&] {
        try {
            outer->sync([] {});
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    const bool completed = completesWhileBusy(busy, [&](std::function<void()> completion) {
        outer->sync([&] { queue->sync([] {}); });
        completion();
    });
    ASSERT_TRUE(completed);
    EXPECT_TRUE(refused);
}

TEST(SerialQueue, SyncOntoItselfFailsLoudlyInsteadOfDeadlocking) {
    auto a = serialQueue("test.a");
    auto b = serialQueue("test.b");
    bool direct = false;
    bool throughOther = false;
    a->sync([&] {
        try {
            a->sync([] {});
        } catch (const std::logic_error&) {
            direct = true;
        }
        // a waits for b, which would wait for a: caught as well.
        b->sync([&] {
            try {
                a->sync([] {});
            } catch (const std::logic_error&) {
                throughOther = true;
            }
        });
    });
    EXPECT_TRUE(direct);
    EXPECT_TRUE(throughOther);
}

TEST(SerialQueue, AsyncAfterWaitsAndKeepsOrderOfDeadlines) {
    auto queue = serialQueue("test.after");
    std::vector<int> order;
    Countdown done(2);
    // Each deadline counts from its own call: a test thread held up between the two calls for
    // longer than the gap between the delays has made the second deadline the later one. The
    // order is checked when the times around the calls prove the second deadline the earlier.
    const auto start = std::chrono::steady_clock::now();
    queue->asyncAfter(200ms, [&] {
        order.push_back(2);
        done.arrive();
    });
    queue->asyncAfter(20ms, [&] {
        order.push_back(1);
        done.arrive();
    });
    const auto called = std::chrono::steady_clock::now();
    ASSERT_TRUE(done.wait());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    if (called + 20ms < start + 200ms) {
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
    }
}

TEST(SerialQueue, AnUncaughtErrorDoesNotStopTheQueue) {
    auto queue = serialQueue("test.errors");
    queue->async([] { throw std::runtime_error("lost"); });
    std::promise<void> ran;
    queue->async([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

// A worker names its thread after the queue for each item of a run: an item that renames its thread
// renames none of the items after it.
TEST(SerialQueue, AnItemThatRenamesItsThreadRenamesNoItemAfterIt) {
    auto queue = serialQueue("test.rename");
    std::string seen;
    Countdown done(1);
    // Queued while this thread holds the turn: the worker posted when it lets go runs both.
    queue->sync([&] {
        queue->async([] { platform::setCurrentThreadName("test.renamed"); });
        queue->async([&] {
            seen = platform::currentThreadName();
            done.arrive();
        });
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(seen, "test.rename");
}

// An error whose description cannot be made.
class UndescribableError : public platform::Error {
public:
    std::string domain() const override { return "test"; }
    std::string description() const override { throw std::runtime_error("no description"); }
};

// While it lives, writing the platform log's line about queue `label` fails.
class FailingLog {
public:
    explicit FailingLog(std::string label) : destination_(std::make_shared<Destination>(std::move(label))) {
        platform::log::platformLogger().add(destination_);
    }
    ~FailingLog() { platform::log::platformLogger().remove(destination_->identifier()); }

    // True once writing such a line failed, within a generous deadline.
    bool failed() { return destination_->failures.wait(); }

private:
    class Destination : public platform::log::Destination {
    public:
        explicit Destination(std::string label) : platform::log::Destination("test.failing"), label_(std::move(label)) {}
        Countdown failures{1};

    protected:
        void write(const platform::log::Record& record, const std::string&) override {
            if (record.message.find(label_) == std::string::npos) return;
            failures.arrive();
            throw std::runtime_error("log destination failed");
        }

    private:
        std::string label_;
    };
    std::shared_ptr<Destination> destination_;
};

// Reporting an item's uncaught error can fail as well (its description throws, memory runs out).
// When it fails for an item that a sync caller runs ahead of its work, the failure reaches that
// caller, and the turn is let go all the same: the queue goes on. A log destination that throws is
// no such failure: writing a line never throws, so the sync goes on to its work.
struct ReportFailureCase {
    const char* name;
    bool failingLog;
    Work item;
};

class ReportFailure : public testing::TestWithParam<ReportFailureCase> {};

TEST_P(ReportFailure, OfAnItemRunAheadOfASyncLetsTheTurnGo) {
    auto queue = serialQueue("test.report");
    std::optional<FailingLog> failingLog;
    if (GetParam().failingLog) failingLog.emplace(queue->label());
    BusyPool busy;
    ASSERT_TRUE(busy.allBusy());
    queue->async(GetParam().item);
    bool threw = false;
    bool workRan = false;
    ASSERT_TRUE(completesWhileBusy(busy, [&](std::function<void()> completion) {
        try {
            queue->sync([&] { workRan = true; });
        } catch (const std::exception&) {
            threw = true;
        }
        completion();
    }));
    if (failingLog) {
        EXPECT_TRUE(failingLog->failed());
    }
    failingLog.reset();
    EXPECT_EQ(threw, !GetParam().failingLog);
    EXPECT_EQ(workRan, GetParam().failingLog);
    std::promise<void> next;
    queue->async([&] { next.set_value(); });
    ASSERT_EQ(next.get_future().wait_for(10s), std::future_status::ready) << "the turn was never let go";
    bool after = false;
    queue->sync([&] { after = true; });
    EXPECT_TRUE(after);
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, ReportFailure,
    testing::Values(ReportFailureCase{"Describing", false, [] { throw UndescribableError(); }},
                    ReportFailureCase{"Logging", true, [] { throw std::runtime_error("lost"); }}),
    [](const testing::TestParamInfo<ReportFailureCase>& info) { return std::string(info.param.name); });

// Where nobody waits for an item (a worker runs it, the main thread, the network thread, or the
// network layer runs it in place and goes on with its own work), a failure to report its error is
// lost: the code that ran the item goes on, later items of the queue run, and every worker of the
// pool is still there to take items.
struct UnwaitedItem {
    const char* name;
    QueuePtr (*queue)();
    // Hands `item` over as items come to the queue's thread; `after` runs once it was run.
    void (*submit)(const QueuePtr& queue, Work item, Work after);
};

void queueBoth(const QueuePtr& queue, Work item, Work after) {
    queue->async(std::move(item));
    queue->async(std::move(after));
}

class UnwaitedReportFailure : public testing::TestWithParam<std::tuple<UnwaitedItem, ReportFailureCase>> {};

TEST_P(UnwaitedReportFailure, IsLostAndEveryThreadGoesOn) {
    const auto& [where, failure] = GetParam();
    const auto queue = where.queue();
    std::optional<FailingLog> failingLog;
    if (failure.failingLog) failingLog.emplace("\"" + queue->label() + "\"");
    std::promise<void> wentOn;
    where.submit(queue, failure.item, [&wentOn] { wentOn.set_value(); });
    ASSERT_EQ(wentOn.get_future().wait_for(10s), std::future_status::ready) << "what ran the item never went on";
    // On a concurrent queue `after` may have run first.
    if (failingLog) {
        ASSERT_TRUE(failingLog->failed());
    }
    failingLog.reset();
    std::promise<void> later;
    queue->async([&later] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready) << "the queue stopped";
    BusyPool busy;
    EXPECT_TRUE(busy.allBusy()) << "a worker of the pool is gone";
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, UnwaitedReportFailure,
    testing::Combine(
        testing::Values(UnwaitedItem{"SerialQueue", [] { return serialQueue("test.unwaited.serial"); }, queueBoth},
                        UnwaitedItem{"MainQueue", [] { return mainQueue(); }, queueBoth},
                        UnwaitedItem{"GlobalQueue", [] { return globalQueue(QoS::utility); }, queueBoth},
                        UnwaitedItem{"NetworkQueue", [] { return ioQueue("test.unwaited.network"); }, queueBoth},
                        UnwaitedItem{"ItemRunInPlace", [] { return ioQueue("test.unwaited.inplace"); },
                                     [](const QueuePtr& queue, Work item, Work after) {
                                         boost::asio::post(*strandOf(*queue), [queue, item, after] {
                                             runAsItem(*queue, item);
                                             after();
                                         });
                                     }}),
        testing::Values(ReportFailureCase{"Describing", false, [] { throw UndescribableError(); }},
                        ReportFailureCase{"Logging", true, [] { throw std::runtime_error("lost"); }})),
    [](const testing::TestParamInfo<std::tuple<UnwaitedItem, ReportFailureCase>>& info) {
        return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// The network thread itself runs more than queue items (every connection's I/O handlers): an error
// one of them lets escape is logged, and when that fails too the thread still goes on.
TEST(NetworkThread, GoesOnWhenReportingAnEscapedErrorFails) {
    FailingLog failingLog("test.network.handler");
    boost::asio::post(ioContext(), [] { throw std::runtime_error("test.network.handler"); });
    std::promise<void> later;
    ioQueue("test.network.later")->async([&later] { later.set_value(); });
    EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
}

TEST(GlobalQueue, IsOneConcurrentQueuePerQoSRunningInParallel) {
    EXPECT_EQ(globalQueue(QoS::utility), globalQueue(QoS::utility));
    EXPECT_NE(globalQueue(QoS::utility), globalQueue(QoS::background));
    auto queue = globalQueue(QoS::utility);
    EXPECT_FALSE(queue->isSerial());
    // Parties that each wait for all the others can only finish when they run at the same time. The
    // work of a sync runs in place, so it meets an item with a pool of one worker; two items meet
    // as well where the pool has two.
    const int items = poolThreadCount() >= 2 ? 2 : 1;
    const int parties = items + 1;
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> met{0};
    auto meet = [&] {
        std::unique_lock lock(mutex);
        ++arrived;
        cv.notify_all();
        if (cv.wait_for(lock, 10s, [&] { return arrived >= parties; })) met++;
    };
    Countdown done(items);
    for (int i = 0; i < items; ++i)
        queue->async([&] {
            meet();
            done.arrive();
        });
    queue->sync(meet);
    // Past each party's own deadline: no item outlives the test.
    ASSERT_TRUE(done.wait(60s));
    EXPECT_EQ(met, parties);
    bool nested = false;
    queue->sync([&] { queue->sync([&] { nested = true; }); });  // allowed on a concurrent queue
    EXPECT_TRUE(nested);
    // Sync onto a concurrent queue runs the work right here, with no worker needed.
    BusyPool busy;
    ASSERT_TRUE(busy.allBusy());
    bool inPlace = false;
    EXPECT_TRUE(completesWhileBusy(busy, [&](std::function<void()> completion) {
        const auto caller = std::this_thread::get_id();
        queue->sync([&] {
            inPlace = queue->isCurrent() && platform::currentThreadName() == "global.utility" &&
                      std::this_thread::get_id() == caller;
        });
        completion();
    }));
    EXPECT_TRUE(inPlace);
}

TEST(MainQueue, RunsOnTheKitsMainThread) {
    EXPECT_FALSE(isMainThread());
    EXPECT_FALSE(onMainQueue());
    std::promise<bool> onMain;
    mainQueue()->async([&] { onMain.set_value(isMainThread() && onMainQueue()); });
    EXPECT_TRUE(onMain.get_future().get());
    bool fromSync = false;
    mainQueue()->sync([&] { fromSync = isMainThread() && mainQueue()->isCurrent() && onMainQueue(); });
    EXPECT_TRUE(fromSync);
    EXPECT_TRUE(mainQueue()->isSerial());
    EXPECT_EQ(mainQueue(), mainQueue());
}

// A main item that syncs onto another queue has that queue's work run right on the main thread:
// the main queue is not the current queue there, and is again once the sync returns.
TEST(MainQueue, IsNotTheCurrentQueueInsideTheWorkOfASyncOntoAnother) {
    for (const auto& queue : {serialQueue("test.from.main"), globalQueue()}) {
        struct Seen {
            bool mainThread = false;
            bool mainQueueWork = true;
            bool mainQueueWorkAfter = false;
        } seen;
        mainQueue()->sync([&] {
            queue->sync([&] {
                seen.mainThread = isMainThread();
                seen.mainQueueWork = onMainQueue();
            });
            seen.mainQueueWorkAfter = onMainQueue();
        });
        EXPECT_TRUE(seen.mainThread) << queue->label();
        EXPECT_FALSE(seen.mainQueueWork) << queue->label();
        EXPECT_TRUE(seen.mainQueueWorkAfter) << queue->label();
    }
}

struct PoolSizeCase {
    const char* name;
    std::size_t usableCpus;
    std::size_t threads;
};

class PoolSize : public testing::TestWithParam<PoolSizeCase> {};

TEST_P(PoolSize, FollowsTheCpusTheProcessMayUse) {
    EXPECT_EQ(poolSizeFor(GetParam().usableCpus), GetParam().threads);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, PoolSize,
                         testing::Values(PoolSizeCase{"OneCpu", 1, 4}, PoolSizeCase{"TwoCpus", 2, 4},
                                         PoolSizeCase{"ThreeCpus", 3, 6}, PoolSizeCase{"SixCpus", 6, 12},
                                         PoolSizeCase{"SixtyFourCpus", 64, 128}),
                         [](const testing::TestParamInfo<PoolSizeCase>& info) { return std::string(info.param.name); });

TEST(Pool, CountsTheCpusOfTheAffinityMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(usableCpuCount(), static_cast<std::size_t>(CPU_COUNT(&set)));
}

// Every worker of the pool is there: as many items as the size says run at the same time (each
// waits for all the others to start).
TEST(Pool, RunsAsManyItemsAtOnceAsItsSize) {
    if (const char* configured = std::getenv("VELMO_POOL_THREADS"))
        EXPECT_EQ(poolThreadCount(), std::stoul(configured));
    else
        EXPECT_EQ(poolThreadCount(), poolSizeFor(usableCpuCount()));
    const auto size = poolThreadCount();
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t started = 0;
    bool release = false;
    Countdown finished(static_cast<int>(size));
    for (std::size_t i = 0; i < size; ++i) {
        globalQueue(QoS::utility)->async([&] {
            std::unique_lock lock(mutex);
            ++started;
            cv.notify_all();
            cv.wait_for(lock, 20s, [&] { return release || started == size; });
            lock.unlock();
            finished.arrive();
        });
    }
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return started == size; })) << started << " of " << size;
        // Let the items go also when the pool was too small, so that the test ends.
        release = true;
        cv.notify_all();
    }
    EXPECT_TRUE(finished.wait(30s));
}

// Queues of the network thread share one thread: a sync from one onto another cannot wait for that
// thread, it runs the work right away, as an item of the target queue (current, and naming the
// thread in log lines), and the outer item is itself again afterwards.
TEST(IoQueue, SyncFromAnotherNetworkQueueRunsTheWorkInPlace) {
    auto first = ioQueue("test.io.first");
    auto second = ioQueue("test.io.second");
    struct Seen {
        bool secondCurrent = false;
        bool firstCurrentAfter = false;
        std::string nameInside, nameAfter;
    };
    std::promise<Seen> outcome;
    first->async([&] {
        Seen seen;
        second->sync([&] {
            seen.secondCurrent = second->isCurrent();
            seen.nameInside = platform::currentThreadName();
        });
        seen.firstCurrentAfter = first->isCurrent() && !second->isCurrent();
        seen.nameAfter = platform::currentThreadName();
        outcome.set_value(seen);
    });
    auto future = outcome.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const auto seen = future.get();
    EXPECT_TRUE(seen.secondCurrent);
    EXPECT_TRUE(seen.firstCurrentAfter);
    EXPECT_EQ(seen.nameInside, "test.io.second");
    EXPECT_EQ(seen.nameAfter, "test.io.first");
    EXPECT_THROW(first->sync([&] { first->sync([] {}); }), std::logic_error);
}
