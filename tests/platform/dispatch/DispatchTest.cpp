#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/ThreadName.hpp"
#include "platform/dispatch/Dispatch.hpp"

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

TEST(SerialQueue, SyncReturnsAfterTheItemAndRethrows) {
    auto queue = serialQueue("test.sync");
    int value = 0;
    queue->sync([&] { value = 42; });
    EXPECT_EQ(value, 42);
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("inside"); }), std::runtime_error);
    bool current = false;
    queue->sync([&] { current = queue->isCurrent(); });
    EXPECT_TRUE(current);
    EXPECT_FALSE(queue->isCurrent());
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
    const auto start = std::chrono::steady_clock::now();
    queue->asyncAfter(60ms, [&] {
        order.push_back(2);
        done.arrive();
    });
    queue->asyncAfter(20ms, [&] {
        order.push_back(1);
        done.arrive();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(SerialQueue, AnUncaughtErrorDoesNotStopTheQueue) {
    auto queue = serialQueue("test.errors");
    queue->async([] { throw std::runtime_error("lost"); });
    std::promise<void> ran;
    queue->async([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(GlobalQueue, IsOneConcurrentQueuePerQoSRunningInParallel) {
    EXPECT_EQ(globalQueue(QoS::utility), globalQueue(QoS::utility));
    EXPECT_NE(globalQueue(QoS::utility), globalQueue(QoS::background));
    auto queue = globalQueue(QoS::utility);
    EXPECT_FALSE(queue->isSerial());
    // Two items that each wait for the other can only finish when they run at the same time.
    std::promise<void> first, second;
    auto f1 = first.get_future().share();
    auto f2 = second.get_future().share();
    Countdown done(2);
    std::atomic<int> met{0};
    queue->async([&, f2] {
        first.set_value();
        if (f2.wait_for(10s) == std::future_status::ready) met++;
        done.arrive();
    });
    queue->async([&, f1] {
        second.set_value();
        if (f1.wait_for(10s) == std::future_status::ready) met++;
        done.arrive();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(met, 2);
    bool nested = false;
    queue->sync([&] { queue->sync([&] { nested = true; }); });  // allowed on a concurrent queue
    EXPECT_TRUE(nested);
}

TEST(MainQueue, RunsOnTheKitsMainThread) {
    EXPECT_FALSE(isMainThread());
    std::promise<bool> onMain;
    mainQueue()->async([&] { onMain.set_value(isMainThread()); });
    EXPECT_TRUE(onMain.get_future().get());
    bool fromSync = false;
    mainQueue()->sync([&] { fromSync = isMainThread() && mainQueue()->isCurrent(); });
    EXPECT_TRUE(fromSync);
    EXPECT_TRUE(mainQueue()->isSerial());
    EXPECT_EQ(mainQueue(), mainQueue());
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
    const auto size = poolSizeFor(usableCpuCount());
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
