/*
 * Exercises the rx schedulers. The virtual-time scheduler moves only when the test advances it or
 * calls start, so ordering, timers, interval, delaySubscription and a reply raced against a
 * time-out are checked at exact virtual instants. Immediate and trampoline scheduling are checked
 * on the calling thread. Schedulers backed by dispatch queues are checked with real threads,
 * waiting on the Recorder or on empty syncs instead of sleeping. The main scheduler must deliver
 * on the main thread, and when it is reached from inside a sync it must run as main-queue work of
 * its own.
 */
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "RxTestSupport.hpp"
#include "platform/dispatch/Dispatch.hpp"

namespace {

using namespace rxtest;
using Ints = rx::Observable<int>;
using Ticks = rx::Observable<std::int64_t>;
using TimePoint = rx::Scheduler::TimePoint;

// --- Virtual time

TEST(VirtualTime, RunsDueWorkInTimeThenSchedulingOrder) {
    // The clock starts at TimePoint{} and moves only when advanceBy or start is called.
    auto scheduler = rx::VirtualTimeScheduler::create();
    std::vector<std::string> order;
    scheduler->scheduleAfter(2s, [&] { order.push_back("b@2"); });
    scheduler->scheduleAfter(1s, [&] { order.push_back("a@1"); });
    scheduler->scheduleAfter(2s, [&] { order.push_back("c@2"); });
    scheduler->schedule([&] { order.push_back("now"); });
    auto cancelled = scheduler->scheduleAfter(1s, [&] { order.push_back("cancelled"); });
    cancelled.dispose();
    // Five actions were scheduled and one disposed, so the count of 4 excludes the cancelled one.
    EXPECT_EQ(scheduler->pendingCount(), 4u);

    // Advancing to 1s runs "now" (due at 0) and then "a@1"; b and c at 2s stay pending.
    scheduler->advanceBy(1s);
    EXPECT_EQ(order, (Lines{"now", "a@1"}));
    EXPECT_EQ(scheduler->now(), TimePoint{} + 1s);
    scheduler->advanceBy(5s);
    // b and c are due at the same time and run in the order they were scheduled.
    EXPECT_EQ(order, (Lines{"now", "a@1", "b@2", "c@2"}));
    // The clock lands on the target time of 6s even though the last work was due at 2s.
    EXPECT_EQ(scheduler->now(), TimePoint{} + 6s);
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

TEST(VirtualTime, WorkScheduledByWorkRunsWithinTheSameAdvanceWhenDue) {
    auto scheduler = rx::VirtualTimeScheduler::create();
    std::vector<TimePoint> at;
    scheduler->scheduleAfter(1s, [&] {
        at.push_back(scheduler->now());
        // Nested work is due relative to the current virtual time: 1s+1s = 2s falls inside the 3s
        // advance, while 1s+5s = 6s does not.
        scheduler->scheduleAfter(1s, [&] { at.push_back(scheduler->now()); });
        scheduler->scheduleAfter(5s, [&] { at.push_back(scheduler->now()); });
    });
    scheduler->advanceBy(3s);
    EXPECT_EQ(at, (std::vector<TimePoint>{TimePoint{} + 1s, TimePoint{} + 2s}));
    // start runs everything that is pending, moving the clock to 6s.
    scheduler->start();
    EXPECT_EQ(at.back(), TimePoint{} + 6s);
}

TEST(VirtualTime, AdvancingFromInsideAnActionIsRefused) {
    auto scheduler = rx::VirtualTimeScheduler::create();
    bool refused = false;
    scheduler->schedule([&] {
        try {
            // Advancing again while an action is running throws std::logic_error.
            scheduler->advanceBy(1s);
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    // A zero advance still runs the work that is due now.
    scheduler->advanceBy(0s);
    EXPECT_TRUE(refused);
}

TEST(VirtualTime, StartRefusesToSpinForeverOnPeriodicWork) {
    auto scheduler = rx::VirtualTimeScheduler::create();
    // interval reschedules itself on each tick, so pending work never runs out.
    auto ticking = rx::interval(1s, scheduler).subscribe();
    // Given 50, start throws rather than running the periodic ticks without end.
    EXPECT_THROW(scheduler->start(50), std::logic_error);
    ticking.dispose();
    scheduler->start();  // nothing left
}

TEST(VirtualTime, IntervalTicksEveryPeriodUntilDisposed) {
    auto scheduler = rx::VirtualTimeScheduler::create();
    auto recorder = Recorder<std::int64_t>::create();
    auto subscription = recorder->subscribeTo(rx::interval(20s, scheduler));
    // The first tick is due one period in: at 19s nothing has fired, at 20s next(0) arrives, and
    // 40s more bring ticks at 40s and 60s.
    scheduler->advanceBy(19s);
    EXPECT_TRUE(recorder->events().empty());
    scheduler->advanceBy(1s);
    EXPECT_EQ(recorder->events(), Lines{"next(0)"});
    scheduler->advanceBy(40s);
    EXPECT_EQ(recorder->events(), (Lines{"next(0)", "next(1)", "next(2)"}));
    subscription.dispose();
    // Disposing the subscription also removes its scheduled next tick.
    EXPECT_EQ(scheduler->pendingCount(), 0u);
    scheduler->advanceBy(100s);
    EXPECT_EQ(recorder->count(), 3u);
}

TEST(VirtualTime, TimerFiresOnceAtItsDueTime) {
    auto scheduler = rx::VirtualTimeScheduler::create();
    auto recorder = Recorder<std::int64_t>::create();
    recorder->subscribeTo(rx::timer(3s, scheduler));
    // 2999ms plus 1ms reaches the due time of exactly 3s, at which the timer emits 0 and
    // completes.
    scheduler->advanceBy(2999ms);
    EXPECT_TRUE(recorder->events().empty());
    scheduler->advanceBy(1ms);
    EXPECT_EQ(recorder->events(), (Lines{"next(0)", "completed"}));
}

TEST(VirtualTime, DelaySubscriptionSubscribesOnlyAfterTheDelay) {
    auto scheduler = rx::VirtualTimeScheduler::create();
    int subscriptions = 0;
    auto recorder = Recorder<int>::create();
    // The deferred factory counts subscriptions, which proves subscribe happens only when the 6s
    // delay is reached.
    recorder->subscribeTo(Ints::deferred([&] { return Ints::just(++subscriptions); }).delaySubscription(6s, scheduler));
    scheduler->advanceBy(5s);
    EXPECT_EQ(subscriptions, 0);
    scheduler->advanceBy(1s);
    EXPECT_EQ(recorder->events(), (Lines{"next(1)", "completed"}));
}

TEST(VirtualTime, DisposingBeforeTheDelayMeansNoSubscription) {
    auto scheduler = rx::VirtualTimeScheduler::create();
    int subscriptions = 0;
    auto subscription =
        Ints::deferred([&] { return Ints::just(++subscriptions); }).delaySubscription(6s, scheduler).subscribe();
    // Disposing before the delay cancels the pending subscription, so the factory never runs.
    subscription.dispose();
    scheduler->advanceBy(10s);
    EXPECT_EQ(subscriptions, 0);
}

// The request pattern of the transport: a reply raced against a stream that fails once its
// delayed subscription happens.
struct RaceCase {
    const char* name;
    // nullopt means no reply is scheduled at all.
    std::optional<std::chrono::seconds> replyAfter;
    Lines expected;
    // The virtual time at which doOnDispose saw the subscription end.
    TimePoint endedAt;
};

TEST(VirtualTime, ReplyRacedAgainstATimeOut) {
    const std::vector<RaceCase> cases = {
        {"reply in time", 3s, {"next(200)", "completed"}, TimePoint{} + 3s},
        {"no reply", std::nullopt, {"error(time-out)"}, TimePoint{} + 15s},
        {"reply too late", 16s, {"error(time-out)"}, TimePoint{} + 15s},
    };
    for (const auto& c : cases) {
        auto scheduler = rx::VirtualTimeScheduler::create();
        rx::PublishSubject<int> replies;
        if (c.replyAfter)
            scheduler->scheduleAfter(*c.replyAfter, [replies] {
                replies.onNext(200);
                replies.onCompleted();
            });
        // Only subscribed at 15s, this stream fails exactly then.
        auto timeOut = Ints::error(makeError("time-out")).delaySubscription(15s, scheduler);
        auto recorder = Recorder<int>::create();
        TimePoint endedAt{};
        // ambWith follows whichever source emits first. A reply at 3s wins and ends at 3s; with no
        // reply, or one at 16s, the time-out fails first at 15s.
        recorder->subscribeTo(replies.asObservable().ambWith(timeOut).doOnDispose([&] { endedAt = scheduler->now(); }));
        // In the late case the reply at 16s still runs, but the stream has already ended, so it
        // adds no events.
        scheduler->start();
        EXPECT_EQ(recorder->events(), c.expected) << c.name;
        EXPECT_EQ(endedAt, c.endedAt) << c.name;
    }
}

// --- Immediate and trampoline

TEST(ImmediateScheduler, RunsAtOnce) {
    bool ran = false;
    // The action runs inside schedule, so the returned handle is already disposed.
    auto d = rx::ImmediateScheduler::instance()->schedule([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(d.isDisposed());
}

TEST(CurrentThreadScheduler, NestedWorkRunsAfterTheCurrentActionInOrder) {
    // Work scheduled while the trampoline is running is queued and runs in order after the current
    // action returns.
    auto trampoline = rx::CurrentThreadScheduler::instance();
    std::vector<std::string> order;
    EXPECT_FALSE(rx::CurrentThreadScheduler::isRunning());
    trampoline->schedule([&] {
        EXPECT_TRUE(rx::CurrentThreadScheduler::isRunning());
        order.push_back("outer start");
        trampoline->schedule([&] {
            order.push_back("first nested");
            trampoline->schedule([&] { order.push_back("nested in nested"); });
        });
        auto cancelled = trampoline->schedule([&] { order.push_back("cancelled"); });
        cancelled.dispose();
        trampoline->schedule([&] { order.push_back("second nested"); });
        order.push_back("outer end");
    });
    // "nested in nested" comes last because it was queued during "first nested", behind "second
    // nested".
    EXPECT_EQ(order, (Lines{"outer start", "outer end", "first nested", "second nested", "nested in nested"}));
    EXPECT_FALSE(rx::CurrentThreadScheduler::isRunning());
}

// --- Dispatch queues

TEST(SerialDispatchQueueScheduler, RunsWorkOnItsQueueInOrder) {
    // A serial queue named for the test, at utility QoS.
    auto scheduler = rx::SerialDispatchQueueScheduler::create("rx.test.serial", platform::dispatch::QoS::utility);
    auto recorder = Recorder<int>::create();
    std::atomic<bool> onQueue{true};
    for (int i = 0; i < 100; ++i)
        scheduler->schedule([&, i, scheduler] {
            // Each action checks that it runs on the scheduler's own queue.
            if (!scheduler->queue()->isCurrent()) onQueue = false;
            // A fresh observer is built for each action, but all of them record into the same
            // recorder.
            recorder->observer().onNext(i);
        });
    ASSERT_TRUE(recorder->waitForCount(100));
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    EXPECT_EQ(recorder->values(), expected);
    EXPECT_TRUE(onQueue.load());
}

TEST(SerialDispatchQueueScheduler, SubscribeOnRunsTheSubscriptionOnTheQueue) {
    auto scheduler = rx::SerialDispatchQueueScheduler::create("rx.test.subscribeOn");
    std::atomic<bool> subscribedOnQueue{false};
    auto recorder = Recorder<int>::create();
    recorder->subscribeTo(Ints::deferred([&] {
                              subscribedOnQueue = scheduler->queue()->isCurrent();
                              return Ints::just(1);
                          }).subscribeOn(scheduler));
    ASSERT_TRUE(recorder->waitForTerminal());
    EXPECT_TRUE(subscribedOnQueue.load());
}

TEST(SerialDispatchQueueScheduler, PeriodicWorkStopsWhenDisposed) {
    auto scheduler = rx::SerialDispatchQueueScheduler::create("rx.test.periodic");
    auto recorder = Recorder<std::int64_t>::create();
    // A 1ms period on a real queue ticks quickly enough to reach three events soon.
    auto subscription = recorder->subscribeTo(rx::interval(1ms, scheduler));
    ASSERT_TRUE(recorder->waitForCount(3));
    subscription.dispose();
    const auto seen = recorder->count();
    // A tick already running may finish; then the queue settles with no more ticks.
    platform::dispatch::Queue& queue = *scheduler->queue();
    // An empty sync returns only after the work queued before it on this serial queue has run.
    queue.sync([] {});
    // At most one tick that was already running when dispose was called may still be recorded.
    EXPECT_LE(recorder->count(), seen + 1);
    const auto values = recorder->values();
    // Ticks are numbered from 0 with no gaps, even across disposal.
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], static_cast<std::int64_t>(i));
}

TEST(ConcurrentDispatchQueueScheduler, ObserveOnDeliversOneAtATimeInOrder) {
    // The queue is concurrent, so observeOn itself must keep deliveries serial.
    auto scheduler = rx::ConcurrentDispatchQueueScheduler::create(platform::dispatch::QoS::utility);
    rx::PublishSubject<int> subject;
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> onCaller{false};
    const auto caller = std::this_thread::get_id();
    auto recorder = Recorder<int>::create();
    recorder->subscribeTo(subject.asObservable().observeOn(scheduler).doOnNext([&](int) {
        // A nonzero count before the increment means two deliveries overlapped.
        if (inFlight.fetch_add(1) != 0) overlapped = true;
        // Delivery must leave the thread that called onNext.
        if (std::this_thread::get_id() == caller) onCaller = true;
        inFlight.fetch_sub(1);
    }));
    constexpr int count = 5000;
    for (int i = 0; i < count; ++i) subject.onNext(i);
    subject.onCompleted();
    ASSERT_TRUE(recorder->waitForTerminal());
    const auto values = recorder->values();
    ASSERT_EQ(values.size(), static_cast<std::size_t>(count));
    // ASSERT stops at the first out-of-order value instead of reporting thousands.
    for (int i = 0; i < count; ++i) ASSERT_EQ(values[i], i);
    EXPECT_FALSE(overlapped.load());
    EXPECT_FALSE(onCaller.load());
}

TEST(ConcurrentDispatchQueueScheduler, DisposedObserveOnDeliversNothingMore) {
    auto scheduler = rx::ConcurrentDispatchQueueScheduler::create();
    rx::PublishSubject<int> subject;
    std::atomic<bool> disposed{false};
    std::atomic<int> late{0};
    std::atomic<int> received{0};
    auto subscription = subject.asObservable().observeOn(scheduler).subscribe([&](int) {
        if (disposed.load()) late.fetch_add(1);
        received.fetch_add(1);
    });
    for (int i = 0; i < 1000; ++i) subject.onNext(i);
    subscription.dispose();
    disposed = true;
    // These arrive after dispose; any handler call that follows the flag counts as late.
    for (int i = 0; i < 1000; ++i) subject.onNext(i);
    // Let whatever was scheduled finish: a marker scheduled now runs after queued drains start.
    std::atomic<bool> marker{false};
    auto probe = rx::SerialDispatchQueueScheduler::create("rx.test.marker");
    // The marker runs on a separate serial queue after 1ms, giving deliveries that were already
    // scheduled time to finish.
    probe->scheduleAfter(1ms, [&] { marker = true; });
    ASSERT_TRUE(eventually([&] { return marker.load(); }));
    // One delivery that was already under way when dispose happened is tolerated.
    EXPECT_LE(late.load(), 1);
}

// --- Main thread

TEST(MainScheduler, ObserveOnMovesDeliveryToTheMainThread) {
    rx::PublishSubject<int> subject;
    auto recorder = Recorder<int>::create();
    std::atomic<bool> onMain{true};
    recorder->subscribeTo(subject.asObservable().observeOn(rx::MainScheduler::instance()).doOnNext([&](int) {
        if (!platform::dispatch::isMainThread()) onMain = false;
    }));
    // Emitting from a background thread makes the move to the main thread observable.
    std::thread([&] {
        for (int i = 0; i < 10; ++i) subject.onNext(i);
    }).join();
    ASSERT_TRUE(recorder->waitForCount(10));
    EXPECT_TRUE(onMain.load());
    EXPECT_EQ(recorder->values(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(MainScheduler, WorkScheduledOnTheMainThreadRunsAtOnce) {
    auto main = rx::MainScheduler::instance();
    std::vector<std::string> order;
    platform::dispatch::mainQueue()->sync([&] {
        // Already on the main thread, the first action runs at once; the nested one is queued
        // behind it.
        main->schedule([&] {
            order.push_back("first");
            main->schedule([&] { order.push_back("queued behind the first"); });
            order.push_back("first done");
        });
        order.push_back("after schedule");
    });
    // An empty sync on the main queue lets the queued nested item run before the check.
    platform::dispatch::mainQueue()->sync([] {});
    EXPECT_EQ(order, (Lines{"first", "first done", "after schedule", "queued behind the first"}));
}

// Main-queue work that syncs onto another queue has that queue's work run on the main thread, but
// as that queue's work, not the main queue's. An observer on the main queue reached from there runs
// as main-queue work of its own, after the item that made the sync: not nested in it, so it can
// sync onto that queue in turn.
struct FromSyncCase {
    const char* name;
    std::function<platform::dispatch::QueuePtr()> queue;
};

// Runs the same check with a serial queue and with a concurrent queue.
class MainSchedulerReachedFromSync : public testing::TestWithParam<FromSyncCase> {};

TEST_P(MainSchedulerReachedFromSync, RunsTheObserverAfterTheMainItem) {
    auto queue = GetParam().queue();
    auto main = platform::dispatch::mainQueue();
    rx::PublishSubject<int> subject;
    Lines order;  // touched on the main thread only
    auto subscription = subject.asObservable().observeOn(rx::MainScheduler::instance()).subscribe([&](int) {
        // Tells main-queue work apart from the other queue's work that is merely running on the
        // main thread.
        const bool mainQueueWork = platform::dispatch::isMainThread() && main->isCurrent() && !queue->isCurrent();
        order.push_back(mainQueueWork ? "observer, as main-queue work" : "observer, inside the other queue's work");
        // The observer syncs onto the same queue again, which the comment above says it can do
        // because it is not nested in that queue's work.
        queue->sync([&] { order.push_back("observer's sync"); });
    });
    // A main item syncs onto the other queue, and the element is emitted from inside that sync.
    main->sync([&] {
        queue->sync([&] {
            subject.onNext(1);
            order.push_back("sync's work done");
        });
        order.push_back("main item done");
    });
    main->sync([] {});  // behind the observer's item
    subscription.dispose();
    // The observer runs only after the main item is done, as separate main-queue work.
    EXPECT_EQ(order, (Lines{"sync's work done", "main item done", "observer, as main-queue work", "observer's sync"}));
}

// The third argument uses each case's name as the suffix of its instantiated test.
INSTANTIATE_TEST_SUITE_P(
    Sync, MainSchedulerReachedFromSync,
    testing::Values(FromSyncCase{"OntoASerialQueue", [] { return platform::dispatch::serialQueue("rx.test.serial"); }},
                    FromSyncCase{"OntoAConcurrentQueue", [] { return platform::dispatch::globalQueue(); }}),
    [](const testing::TestParamInfo<FromSyncCase>& info) { return std::string(info.param.name); });

}  // namespace
