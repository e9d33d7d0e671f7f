/*
 * Pins down how the hot kinds behave. PublishSubject forwards only to current subscribers and
 * keeps its end for late ones, while BehaviorSubject and BehaviorRelay hand each new subscriber
 * the current value first. Single-threaded tests cover replay, terminal events, disposal, release
 * when a subject goes away, copies and reentrant assignment. Parameterised tests then run the
 * kinds behind the Hot face against a Contender thread. They force an emission or a subscribe on
 * one thread to land while another thread is mid-delivery, and check that deliveries stay
 * serialised, ordered and on the calling thread.
 */
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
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
    // Applied twice per case: once to finish the subject, and once more to show that a repeated
    // end changes nothing.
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
        // A subscriber arriving after the end gets the stored terminal event at once. This leaves
        // its subscription already disposed and the subject with no observers.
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
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<int>(0);
    // Observes only whether the map lambda, which owns held, has been destroyed; the weak pointer
    // keeps nothing alive itself.
    const std::weak_ptr<int> chainState = held;
    auto subscription = subject->asObservable()
                            .map([held = std::move(held)](int v) { return v + *held; })
                            .doOnDispose([released] { *released = true; })
                            .filter([](int v) { return v > 0; })
                            .subscribe([](int) {});
    EXPECT_FALSE(subscription.isDisposed());
    subject.reset();
    // Released outside the code that let the subject go (see ReleaseTest), so waited for.
    EXPECT_TRUE(eventually([&] { return released->load() && subscription.isDisposed(); }));
    EXPECT_TRUE(eventually([&] { return chainState.expired(); }));
}

TEST(PublishSubject, CopiesShareOneSubjectAndCanBeFedByAStream) {
    rx::PublishSubject<int> subject;
    // A const copy still subscribes to the same subject that the original is fed through.
    const auto copy = subject;
    auto recorder = Recorder<int>::create();
    recorder->subscribeTo(copy.asObservable());
    // Feeding the subject from a finite stream passes that stream's completion on as well, so the
    // recorder ends with completed.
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
    // second subscribed after 2 was assigned, so 2 is its first value. third subscribed after
    // completion and gets only the end. value() keeps the last element.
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
    // Assigning true twice delivers it twice: the relay does not drop values equal to the current
    // one.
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
    // The delivery ran on the thread that called accept, not on a thread of the relay's own.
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
        // Trace: accept(1) delivers 1 to this subscriber, which calls accept(2). second still gets
        // 1 before either subscriber sees 2, and the delivery of 2 here in turn triggers
        // accept(3).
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
        // Subscribing during the delivery of 1 hands inner the current value, 1, straight away. It
        // does not get 1 a second time as that delivery carries on.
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
        // Counts deliveries in progress: a second one entering before the first has left means two
        // threads delivered at once.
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
    // Four threads times 500 assignments, plus the initial 0, makes 2001 values with none lost.
    EXPECT_EQ(a.size(), 2001u);
    // Both subscribers saw the same interleaving of the four threads.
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

// The three hot kinds behind one face, for the behaviour they share.
struct Hot {
    // Pushes a value through whichever call the kind has: onNext for the subjects, accept for the
    // relay.
    std::function<void(int)> emit;
    rx::Observable<int> stream;
};

struct HotCase {
    const char* name;
    std::function<Hot()> make;  // value-holding kinds start at 0
};

const HotCase publishSubject{"PublishSubject", [] {
                                 rx::PublishSubject<int> s;
                                 // The lambda holds a copy of the subject, and copies share one
                                 // subject, so the stream stays fed after make returns.
                                 return Hot{[s](int v) { s.onNext(v); }, s.asObservable()};
                             }};
const HotCase behaviorSubject{"BehaviorSubject", [] {
                                  rx::BehaviorSubject<int> s(0);
                                  return Hot{[s](int v) { s.onNext(v); }, s.asObservable()};
                              }};
const HotCase behaviorRelay{"BehaviorRelay", [] {
                                rx::BehaviorRelay<int> r(0);
                                return Hot{[r](int v) { r.accept(v); }, r.asObservable()};
                            }};

// Uses the case's name as the suffix gtest puts on each instantiated test.
std::string hotCaseName(const ::testing::TestParamInfo<HotCase>& info) { return info.param.name; }
// Lets gtest print a case by its name in failure messages.
void PrintTo(const HotCase& c, std::ostream* os) { *os << c.name; }

// A second thread that repeatedly calls `work`, counting calls started and returned, so that a
// delivery on the test's thread can hold on until that thread is inside a call.
class Contender {
public:
    template <class F>
    void start(int rounds, F work) {
        thread_ = std::thread([this, rounds, work] {
            for (int i = 1; i <= rounds; ++i) {
                // calls_ is raised before work and returns_ after it, so calls_ being ahead of
                // returns_ means the thread is inside work right now.
                calls_.fetch_add(1);
                work(i);
                returns_.fetch_add(1);
            }
            done_ = true;
        });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    ~Contender() { join(); }

    // Waits until the other thread is inside `work` (or has finished).
    void awaitInside() const {
        // done_ releases the waiter once every round has run, so a delivery late in the test does
        // not wait for a call that will never come.
        eventually([this] { return calls_.load() > returns_.load() || done_.load(); });
    }
    std::thread::id id() const { return thread_.get_id(); }

private:
    std::thread thread_;
    std::atomic<int> calls_{0};
    std::atomic<int> returns_{0};
    std::atomic<bool> done_{false};
};

class HotStream : public ::testing::TestWithParam<HotCase> {};

// Two threads emit; each delivery of the test thread's values holds on until the other thread
// is inside an emission of its own. That emission waits for its turn, then is delivered on its
// own thread: it has reached the subscriber when the call returns.
TEST_P(HotStream, AnEmissionFromAnotherThreadDuringADeliveryIsDeliveredByThatThreadBeforeItReturns) {
    auto hot = GetParam().make();
    std::mutex mutex;
    std::map<int, std::thread::id> deliveredOn;
    Contender other;
    // Records which thread delivered each value. Negative values are the test thread's, and each
    // of their deliveries waits until the contender is inside its own emit, so that emit arrives
    // while a delivery is under way.
    auto subscription = hot.stream.subscribe([&](int v) {
        {
            std::lock_guard lock(mutex);
            deliveredOn[v] = std::this_thread::get_id();
        }
        if (v < 0) other.awaitInside();
    });
    constexpr int rounds = 200;
    std::vector<int> lateOrElsewhere;
    other.start(rounds, [&](int i) {
        hot.emit(i);
        std::lock_guard lock(mutex);
        auto it = deliveredOn.find(i);
        // Once emit returns, the contender's value must already be recorded, and by its own
        // thread; any value failing that is listed.
        if (it == deliveredOn.end() || it->second != std::this_thread::get_id()) lateOrElsewhere.push_back(i);
    });
    for (int i = 1; i <= rounds; ++i) hot.emit(-i);
    other.join();
    subscription.dispose();
    EXPECT_TRUE(lateOrElsewhere.empty()) << lateOrElsewhere.size() << " of " << rounds
                                         << " emissions returned before reaching the subscriber on their own thread";
    std::lock_guard lock(mutex);
    for (int i = 1; i <= rounds; ++i) {
        ASSERT_EQ(deliveredOn.count(-i), 1u) << -i;
        // Each of the test thread's values was delivered once, and on the test thread.
        EXPECT_EQ(deliveredOn[-i], std::this_thread::get_id()) << -i;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, HotStream, ::testing::Values(publishSubject, behaviorSubject, behaviorRelay), hotCaseName);

class ValueStream : public ::testing::TestWithParam<HotCase> {};

// Another thread subscribes while the test thread delivers (each delivery holds on until that
// thread is inside subscribe): every new subscriber has the current value when subscribe()
// returns, then every later value once, in order.
TEST_P(ValueStream, ANewSubscriberHasTheCurrentValueWhenSubscribeReturnsAndThenEveryLaterOne) {
    auto hot = GetParam().make();
    Contender other;
    auto holder = hot.stream.subscribe([&](int v) {
        // Each positive delivery waits until the other thread is inside subscribe, so
        // subscriptions land in the middle of deliveries.
        if (v > 0) other.awaitInside();
    });
    constexpr int rounds = 300;
    constexpr int subscribers = 100;
    std::vector<std::shared_ptr<Recorder<int>>> recorders;
    std::vector<rx::Disposable> subscriptions;
    std::vector<int> withoutValue;
    other.start(subscribers, [&](int i) {
        auto recorder = Recorder<int>::create();
        subscriptions.push_back(recorder->subscribeTo(hot.stream));
        // A count of zero right after subscribe returns means the subscriber was attached without
        // the current value.
        if (recorder->count() == 0) withoutValue.push_back(i);
        recorders.push_back(recorder);
    });
    for (int i = 1; i <= rounds; ++i) hot.emit(i);
    other.join();
    EXPECT_TRUE(withoutValue.empty()) << withoutValue.size() << " of " << subscribers
                                      << " subscribers had no value when subscribe returned";
    for (const auto& recorder : recorders) {
        const auto values = recorder->values();
        ASSERT_FALSE(values.empty());
        // Values must climb by one at each step: a gap means a value was missed, and an equal
        // neighbour means one was delivered twice. The last is rounds because a subscriber joining
        // before or after the final emit ends with that value.
        for (std::size_t k = 1; k < values.size(); ++k) ASSERT_EQ(values[k], values[k - 1] + 1) << "missed or repeated";
        EXPECT_EQ(values.back(), rounds);
    }
    for (const auto& s : subscriptions) s.dispose();
    holder.dispose();
}

// PublishSubject is left out: it holds no current value to hand a new subscriber.
INSTANTIATE_TEST_SUITE_P(Kinds, ValueStream, ::testing::Values(behaviorSubject, behaviorRelay), hotCaseName);

}  // namespace
