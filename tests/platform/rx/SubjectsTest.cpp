#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "RxTestSupport.hpp"

namespace {

using namespace rxtest;

TEST(PublishSubject, DeliversToCurrentSubscribersOnlyWithoutReplay) {
    rx::PublishSubject<int> subject;
    subject.onNext(0);  // nobody listens: lost
    auto early = Recorder<int>::create();
    early->subscribeTo(subject.asObservable());
    subject.onNext(1);
    auto late = Recorder<int>::create();
    late->subscribeTo(subject.asObservable());
    subject.onNext(2);
    EXPECT_EQ(early->events(), (Lines{"next(1)", "next(2)"}));
    EXPECT_EQ(late->events(), (Lines{"next(2)"}));
}

struct StickyCase {
    const char* name;
    std::function<void(const rx::PublishSubject<int>&)> end;
    std::string terminal;
};

TEST(PublishSubject, TerminalEventIsStickyForLateSubscribers) {
    const std::vector<StickyCase> cases = {
        {"completion", [](const auto& s) { s.onCompleted(); }, "completed"},
        {"error", [](const auto& s) { s.onError(makeError("closed")); }, "error(closed)"},
    };
    for (const auto& c : cases) {
        rx::PublishSubject<int> subject;
        auto before = Recorder<int>::create();
        before->subscribeTo(subject.asObservable());
        subject.onNext(1);
        c.end(subject);
        subject.onNext(2);  // ignored once ended
        c.end(subject);     // a second terminal event changes nothing
        auto after = Recorder<int>::create();
        auto subscription = after->subscribeTo(subject.asObservable());
        EXPECT_EQ(before->events(), (Lines{"next(1)", c.terminal})) << c.name;
        EXPECT_EQ(after->events(), Lines{c.terminal}) << c.name;
        EXPECT_TRUE(subscription.isDisposed()) << c.name;
        EXPECT_TRUE(subject.isStopped()) << c.name;
        EXPECT_FALSE(subject.hasObservers()) << c.name;
    }
}

TEST(PublishSubject, DisposingRemovesTheSubscriber) {
    rx::PublishSubject<int> subject;
    auto recorder = Recorder<int>::create();
    auto subscription = recorder->subscribeTo(subject.asObservable());
    EXPECT_TRUE(subject.hasObservers());
    subscription.dispose();
    EXPECT_FALSE(subject.hasObservers());
    subject.onNext(1);
    EXPECT_TRUE(recorder->events().empty());
}

// A subject that goes away without ending can never deliver again: its subscriptions are
// released (and with them everything the operator chain holds) instead of lingering.
TEST(PublishSubject, GoingAwayWhileSubscribedReleasesTheSubscriptions) {
    std::optional<rx::PublishSubject<int>> subject(std::in_place);
    bool released = false;
    auto subscription = subject->asObservable()
                            .map([](int v) { return v + 1; })
                            .doOnDispose([&] { released = true; })
                            .filter([](int v) { return v > 0; })
                            .subscribe([](int) {});
    EXPECT_FALSE(subscription.isDisposed());
    subject.reset();
    EXPECT_TRUE(released);
    EXPECT_TRUE(subscription.isDisposed());
}

TEST(PublishSubject, CopiesShareOneSubjectAndCanBeFedByAStream) {
    rx::PublishSubject<int> subject;
    const auto copy = subject;
    auto recorder = Recorder<int>::create();
    recorder->subscribeTo(copy.asObservable());
    rx::Observable<int>::from({1, 2}).subscribe(subject.asObserver());
    EXPECT_EQ(recorder->events(), (Lines{"next(1)", "next(2)", "completed"}));
}

TEST(BehaviorSubject, ReplaysCurrentValueThenFollowsAndEnds) {
    rx::BehaviorSubject<int> subject(1);
    auto first = Recorder<int>::create();
    first->subscribeTo(subject.asObservable());
    subject.onNext(2);
    auto second = Recorder<int>::create();
    second->subscribeTo(subject.asObservable());
    EXPECT_EQ(subject.value(), 2);
    subject.onCompleted();
    auto third = Recorder<int>::create();
    third->subscribeTo(subject.asObservable());
    EXPECT_EQ(first->events(), (Lines{"next(1)", "next(2)", "completed"}));
    EXPECT_EQ(second->events(), (Lines{"next(2)", "completed"}));
    EXPECT_EQ(third->events(), Lines{"completed"});
    EXPECT_EQ(subject.value(), 2);
}

TEST(BehaviorRelay, ReplaysCurrentValueThenEveryAssignmentIncludingEqualOnes) {
    rx::BehaviorRelay<bool> connected(false);
    auto recorder = Recorder<bool>::create();
    recorder->subscribeTo(connected.asObservable());
    connected.accept(true);
    connected.accept(true);
    connected.accept(false);
    EXPECT_EQ(recorder->events(), (Lines{"next(false)", "next(true)", "next(true)", "next(false)"}));
    EXPECT_FALSE(connected.value());
    auto late = Recorder<bool>::create();
    late->subscribeTo(connected.asObservable());
    EXPECT_EQ(late->events(), Lines{"next(false)"});
}

TEST(BehaviorRelay, DeliversSynchronouslyOnTheAssigningThread) {
    rx::BehaviorRelay<int> relay(0);
    std::atomic<int> last{-1};
    std::thread::id deliveredOn;
    relay.asObservable().subscribe([&](int v) {
        deliveredOn = std::this_thread::get_id();
        last = v;
    });
    std::thread::id assigner;
    std::thread([&] {
        assigner = std::this_thread::get_id();
        relay.accept(5);
        EXPECT_EQ(last.load(), 5);  // already delivered when accept returns
    }).join();
    EXPECT_EQ(deliveredOn, assigner);
}

// One subscriber assigns from inside its delivery: the new value waits until the current one
// has reached every subscriber, so all of them see the assignments in order.
TEST(BehaviorRelay, ReentrantAssignmentIsDeliveredInOrderToEverySubscriber) {
    rx::BehaviorRelay<int> relay(0);
    std::vector<int> first;
    std::vector<int> second;
    relay.asObservable().subscribe([&](int v) {
        first.push_back(v);
        if (v == 1) relay.accept(2);
        if (v == 2) relay.accept(3);
    });
    relay.asObservable().subscribe([&](int v) { second.push_back(v); });
    relay.accept(1);
    EXPECT_EQ(first, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(second, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(relay.value(), 3);
}

TEST(BehaviorRelay, SubscribingFromInsideADeliveryGetsTheCurrentValueThenLaterOnes) {
    rx::BehaviorRelay<int> relay(0);
    auto inner = Recorder<int>::create();
    rx::DisposeBag bag;
    relay.asObservable().subscribe([&](int v) {
        if (v == 1) inner->subscribeTo(relay.asObservable()).disposed(bag);
    });
    relay.accept(1);
    relay.accept(2);
    EXPECT_EQ(inner->events(), (Lines{"next(1)", "next(2)"}));
}

TEST(BehaviorRelay, ConcurrentAssignmentsReachEverySubscriberInOneOrder) {
    rx::BehaviorRelay<int> relay(0);
    std::vector<int> a;
    std::vector<int> b;
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    relay.asObservable().subscribe([&](int v) {
        if (inFlight.fetch_add(1) != 0) overlapped = true;
        a.push_back(v);
        inFlight.fetch_sub(1);
    });
    relay.asObservable().subscribe([&](int v) { b.push_back(v); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&relay, t] {
            for (int i = 1; i <= 500; ++i) relay.accept(t * 1000 + i);
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(a.size(), 2001u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.back(), relay.value());
    // Each thread's own assignments stay in its order.
    for (int t = 0; t < 4; ++t) {
        int previous = t * 1000;
        for (int v : a)
            if (v / 1000 == t && v % 1000 != 0) {
                EXPECT_GT(v, previous);
                previous = v;
            }
    }
}

}  // namespace
