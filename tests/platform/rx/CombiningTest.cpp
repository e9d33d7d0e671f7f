/*
 * Checks how the operators that combine several streams (merge, flatMap, concat, zip, amb and
 * takeUntil) order, end and dispose their sources. Most tests drive PublishSubjects by hand and
 * compare a Recorder's event lines with the expected ones. A Probe wraps a subject so a test can
 * see whether an operator subscribed to a source, when it did so and whether it later let go. The
 * concurrency tests emit from several threads and use an in-flight counter to catch two handler
 * calls overlapping.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "RxTestSupport.hpp"

namespace {

using namespace rxtest;
using Ints = rx::Observable<int>;

// A stream whose subscription and disposal can be observed. The counts outlive the probe: a
// subscription still open when the probe's subject goes away is disposed a moment later.
struct Probe {
    struct Counts {
        std::atomic<int> subscriptions{0};
        std::atomic<bool> disposed{false};
    };
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();
    rx::PublishSubject<int> subject;
    Ints stream() const {
        // Each call builds a fresh chain over the same subject. The callbacks capture the
        // shared_ptr by copy rather than this, so they never reach into a destroyed Probe.
        return subject.asObservable().doOnSubscribe([counts = counts] { ++counts->subscriptions; }).doOnDispose([counts = counts] {
            counts->disposed = true;
        });
    }
    int subscriptions() const { return counts->subscriptions.load(); }
    bool disposed() const { return counts->disposed.load(); }
};

TEST(Merge, CompletesWhenAllSourcesHaveCompleted) {
    rx::PublishSubject<int> a;
    rx::PublishSubject<int> b;
    auto recorder = Recorder<int>::create();
    recorder->subscribeTo(Ints::merge({a.asObservable(), b.asObservable()}));
    a.onNext(1);
    b.onNext(2);
    // The completion of a alone must not end the merge: the next(3) from b that follows must still
    // be delivered.
    a.onCompleted();
    b.onNext(3);
    EXPECT_EQ(recorder->events(), (Lines{"next(1)", "next(2)", "next(3)"}));
    b.onCompleted();
    EXPECT_EQ(recorder->events().back(), "completed");
}

TEST(Merge, FirstErrorEndsEverythingAndDisposesTheOthers) {
    Probe other;
    rx::PublishSubject<int> failing;
    auto recorder = Recorder<int>::create();
    // The surviving side goes through a Probe so its disposal can be checked once the other side
    // fails.
    recorder->subscribeTo(other.stream().mergeWith(failing.asObservable()));
    failing.onError(makeError("down"));
    // This is sent after the error and must not appear, because the merge has already ended and
    // disposed this source.
    other.subject.onNext(1);
    EXPECT_EQ(recorder->events(), Lines{"error(down)"});
    EXPECT_TRUE(other.disposed());
}

TEST(Merge, EmptyListCompletesAtOnce) {
    auto recorder = Recorder<int>::create();
    // An empty source list has nothing to wait for, so the completion arrives during subscribe.
    recorder->subscribeTo(Ints::merge({}));
    EXPECT_EQ(recorder->events(), Lines{"completed"});
}

TEST(Merge, ConcurrentSourcesAreDeliveredOneAtATime) {
    constexpr int sources = 4;
    constexpr int perSource = 1000;
    std::vector<rx::PublishSubject<int>> subjects(sources);
    std::vector<Ints> streams;
    for (const auto& s : subjects) streams.push_back(s.asObservable());
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    // This is a plain int on purpose: its final count is only right if the merge never runs the
    // handler on two threads at once.
    int received = 0;
    std::atomic<int> completions{0};
    Ints::merge(streams).subscribe(
        [&](int) {
            // If fetch_add returns a non-zero value, another thread is already inside the handler,
            // meaning two deliveries overlapped.
            if (inFlight.fetch_add(1) != 0) overlapped = true;
            ++received;
            inFlight.fetch_sub(1);
        },
        {}, [&] { completions.fetch_add(1); });
    std::vector<std::thread> threads;
    for (auto& s : subjects)
        threads.emplace_back([s] {
            for (int i = 0; i < perSource; ++i) s.onNext(i);
            s.onCompleted();
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(received, sources * perSource);
    // Four sources complete on four threads, yet the merged completion must fire exactly once,
    // after the last of them.
    EXPECT_EQ(completions.load(), 1);
}

// Runs the same flatMap scenario twice, with the outer and inner completions in either order.
struct FlatMapCase {
    const char* name;
    bool outerFirst;  // outer completes before the inner
};

TEST(FlatMap, CompletesOnceOuterAndEveryInnerHaveCompleted) {
    for (const auto& c : {FlatMapCase{"outer first", true}, FlatMapCase{"inner first", false}}) {
        rx::PublishSubject<int> outer;
        rx::PublishSubject<int> inner;
        auto recorder = Recorder<int>::create();
        // The projection closes over the outer value, so with outer 1, inner 1 becomes 11 and
        // inner 2 becomes 12.
        recorder->subscribeTo(outer.asObservable().flatMap([&](int v) {
            return inner.asObservable().map([v](int x) { return v * 10 + x; });
        }));
        outer.onNext(1);
        inner.onNext(1);
        if (c.outerFirst) {
            outer.onCompleted();
            inner.onNext(2);
            // Two elements (11 and 12) and no completion yet: the outer stream has finished, but
            // its inner stream is still open.
            EXPECT_EQ(recorder->count(), 2u) << c.name;
            inner.onCompleted();
        } else {
            inner.onCompleted();
            // Only 11 so far and no completion: the inner stream finished, but the outer one may
            // still send values that start new inner streams.
            EXPECT_EQ(recorder->count(), 1u) << c.name;
            outer.onCompleted();
        }
        EXPECT_EQ(recorder->events().back(), "completed") << c.name;
    }
}

TEST(FlatMap, InnerErrorEndsEverything) {
    Probe outer;
    auto recorder = Recorder<int>::create();
    // Outer 2 maps to an inner stream that fails, and that error ends the flatMap. Outer 3 is
    // therefore never mapped, and the outer subscription is disposed.
    recorder->subscribeTo(outer.stream().flatMap([](int v) {
        return v == 2 ? Ints::error(makeError("inner failed")) : Ints::just(v);
    }));
    outer.subject.onNext(1);
    outer.subject.onNext(2);
    outer.subject.onNext(3);
    EXPECT_EQ(recorder->events(), (Lines{"next(1)", "error(inner failed)"}));
    EXPECT_TRUE(outer.disposed());
}

TEST(FlatMap, ConcurrentInnerStreamsAreSerialised) {
    auto scheduler = rx::ConcurrentDispatchQueueScheduler::create();
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    int received = 0;
    auto recorder = Recorder<int>::create();
    auto stream = Ints::from({0, 1, 2, 3, 4, 5, 6, 7})
                      .flatMap([scheduler](int v) {
                          // Each of the eight inner streams emits 200 copies of its value on the
                          // concurrent scheduler, so emissions from different inner streams can
                          // run on different threads at the same time.
                          return Ints::from(std::vector<int>(200, v)).subscribeOn(scheduler);
                      })
                      .doOnNext([&](int) {
                          if (inFlight.fetch_add(1) != 0) overlapped = true;
                          ++received;
                          inFlight.fetch_sub(1);
                      });
    recorder->subscribeTo(stream);
    // The inner streams finish on scheduler threads, so the test waits for the terminal event
    // instead of checking right away.
    ASSERT_TRUE(recorder->waitForTerminal());
    EXPECT_EQ(recorder->events().back(), "completed");
    // 8 × 200 = 1600 elements, plus one completed event.
    EXPECT_EQ(recorder->count(), 8u * 200 + 1);
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(received, 8 * 200);
}

TEST(Concat, SubscribesEachSourceAfterThePreviousCompleted) {
    Probe first;
    Probe second;
    auto recorder = Recorder<int>::create();
    recorder->subscribeTo(Ints::concat({first.stream(), second.stream(), Ints::just(9)}));
    // concat subscribes only to its first source at first; second stays untouched until first
    // completes.
    EXPECT_EQ(first.subscriptions(), 1);
    EXPECT_EQ(second.subscriptions(), 0);
    first.subject.onNext(1);
    second.subject.onNext(-1);  // not subscribed yet: lost
    first.subject.onCompleted();
    EXPECT_EQ(second.subscriptions(), 1);
    second.subject.onNext(2);
    second.subject.onCompleted();
    // just(9) is subscribed after second completes. Because it is synchronous, it emits and
    // completes at once, which ends the whole concat.
    EXPECT_EQ(recorder->events(), (Lines{"next(1)", "next(2)", "next(9)", "completed"}));
}

TEST(Concat, ErrorStopsTheSequence) {
    Probe after;
    auto recorder = Recorder<int>::create();
    // The chain is just(1), then an error, then after. The error ends it before after is ever
    // subscribed.
    recorder->subscribeTo(Ints::just(1).concatWith(Ints::error(makeError("stop"))).concatWith(after.stream()));
    EXPECT_EQ(recorder->events(), (Lines{"next(1)", "error(stop)"}));
    EXPECT_EQ(after.subscriptions(), 0);
}

TEST(Concat, ManySynchronousSourcesDoNotGrowTheStack) {
    // 50,000 sources that each emit and complete during their own subscribe. The test expects
    // concat to reach every one and complete without the stack running out.
    std::vector<Ints> sources(50000, Ints::just(1));
    int total = 0;
    bool completed = false;
    Ints::concat(sources).subscribe([&](int v) { total += v; }, {}, [&] { completed = true; });
    EXPECT_EQ(total, 50000);
    EXPECT_TRUE(completed);
}

TEST(Zip, PairsElementsInOrder) {
    rx::PublishSubject<int> a;
    rx::PublishSubject<std::string> b;
    auto recorder = Recorder<std::pair<int, std::string>>::create();
    recorder->subscribeTo(rx::zip(a.asObservable(), b.asObservable()));
    a.onNext(1);
    a.onNext(2);
    b.onNext("x");
    // Now a has 3 waiting while b has not answered yet. zip pairs by position, so 1 goes with "x"
    // and 2 with "y".
    a.onNext(3);
    b.onNext("y");
    EXPECT_EQ(recorder->events(), (Lines{"next((1, \"x\"))", "next((2, \"y\"))"}));
    a.onCompleted();  // 3 still waits for a partner
    EXPECT_EQ(recorder->count(), 2u);
    // "z" pairs with the waiting 3. a has completed and nothing is left waiting, so no further
    // pair can form and the zip completes.
    b.onNext("z");
    EXPECT_EQ(recorder->events(), (Lines{"next((1, \"x\"))", "next((2, \"y\"))", "next((3, \"z\"))", "completed"}));
}

TEST(Zip, EndsAsSoonAsEitherSideFailsOrRunsOut) {
    {
        Probe slow;
        auto recorder = Recorder<int>::create();
        // The first source fails during subscribe, so zip ends before it subscribes to the second
        // source.
        recorder->subscribeTo(rx::zip(Ints::error(makeError("no user")), slow.stream(), [](int a, int b) { return a + b; }));
        EXPECT_EQ(recorder->events(), Lines{"error(no user)"});
        EXPECT_EQ(slow.subscriptions(), 0);
    }
    {
        Probe slow;
        auto recorder = Recorder<int>::create();
        // Here the second source is empty, so no pair can ever form. zip completes and disposes
        // the first source, which was already subscribed.
        recorder->subscribeTo(rx::zip(slow.stream(), Ints::empty(), [](int a, int b) { return a + b; }));
        EXPECT_EQ(recorder->events(), Lines{"completed"});
        EXPECT_TRUE(slow.disposed());
    }
}

TEST(Zip, ThrowingSelectorFailsTheStream) {
    auto recorder = Recorder<int>::create();
    // The exception the selector throws while combining 1 and 2 becomes the stream's error.
    recorder->subscribeTo(rx::zip(Ints::just(1), Ints::just(2), [](int, int) -> int { throw std::runtime_error("nope"); }));
    EXPECT_EQ(recorder->events(), Lines{"error(nope)"});
}

// One amb scenario: which probe emits first, what it emits and the events the recorder must then
// hold.
struct AmbCase {
    const char* name;
    int winner;  // which subject speaks first
    std::function<void(const rx::PublishSubject<int>&)> speak;
    Lines expected;
};

TEST(Amb, FirstEventOfAnyKindWinsAndLosersAreDisposed) {
    const std::vector<AmbCase> cases = {
        {"element from the first", 0, [](const auto& s) { s.onNext(1); }, {"next(1)"}},
        {"element from the second", 1, [](const auto& s) { s.onNext(2); }, {"next(2)"}},
        {"bare completion", 1, [](const auto& s) { s.onCompleted(); }, {"completed"}},
        {"error", 0, [](const auto& s) { s.onError(makeError("time-out")); }, {"error(time-out)"}},
    };
    for (const auto& c : cases) {
        Probe probes[2];
        auto recorder = Recorder<int>::create();
        recorder->subscribeTo(Ints::amb({probes[0].stream(), probes[1].stream()}));
        EXPECT_EQ(probes[0].subscriptions() + probes[1].subscriptions(), 2) << c.name << ": both subscribed together";
        c.speak(probes[c.winner].subject);
        const int loser = 1 - c.winner;
        // The loser emits after the winner has spoken, and this element must be ignored.
        probes[loser].subject.onNext(99);
        EXPECT_EQ(recorder->events(), c.expected) << c.name;
        EXPECT_TRUE(probes[loser].disposed()) << c.name;
        EXPECT_FALSE(probes[loser].subject.hasObservers()) << c.name;
        // The winner is still live only if it sent an element, so only then is a further element
        // checked to pass through.
        if (c.expected.back() == "next(1)" || c.expected.back() == "next(2)") {
            probes[c.winner].subject.onNext(7);  // the winner is followed alone
            EXPECT_EQ(recorder->events().back(), "next(7)") << c.name;
        }
    }
}

TEST(Amb, SynchronousFirstSourceWinsBeforeTheOthersAreSubscribed) {
    Probe later;
    auto recorder = Recorder<int>::create();
    // just(1) emits and completes during its own subscribe, so amb has a winner before it reaches
    // later, and later is never subscribed.
    recorder->subscribeTo(Ints::just(1).ambWith(later.stream()));
    EXPECT_EQ(recorder->events(), (Lines{"next(1)", "completed"}));
    EXPECT_EQ(later.subscriptions(), 0);
}

TEST(TakeUntil, EndsAtTheOthersFirstElement) {
    rx::PublishSubject<int> source;
    rx::PublishSubject<rx::Unit> stop;
    auto recorder = Recorder<int>::create();
    recorder->subscribeTo(source.asObservable().takeUntil(stop.asObservable()));
    source.onNext(1);
    // Any element from stop ends the result with a completion and disposes both subscriptions, so
    // the 2 that follows is dropped.
    stop.onNext({});
    source.onNext(2);
    EXPECT_EQ(recorder->events(), (Lines{"next(1)", "completed"}));
    EXPECT_FALSE(source.hasObservers());
    EXPECT_FALSE(stop.hasObservers());
}

TEST(TakeUntil, OthersCompletionChangesNothingItsErrorFails) {
    {
        rx::PublishSubject<int> source;
        auto recorder = Recorder<int>::create();
        // stop completes without an element, so source keeps flowing and the result stays open.
        recorder->subscribeTo(source.asObservable().takeUntil(rx::Observable<rx::Unit>::empty()));
        source.onNext(1);
        EXPECT_EQ(recorder->events(), Lines{"next(1)"});
    }
    {
        rx::PublishSubject<int> source;
        auto recorder = Recorder<int>::create();
        // An error from stop becomes the result's error and releases source.
        recorder->subscribeTo(source.asObservable().takeUntil(rx::Observable<rx::Unit>::error(makeError("logout"))));
        EXPECT_EQ(recorder->events(), Lines{"error(logout)"});
        EXPECT_FALSE(source.hasObservers());
    }
}

}  // namespace
