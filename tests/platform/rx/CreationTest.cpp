/*
 * Checks the ways streams are created. Nothing runs before subscribe, each subscription runs the
 * producer afresh, and exceptions from a factory or producer arrive as the stream's error. A
 * Recorder subscribes and collects event lines that are compared with the expected ones. Timer
 * streams run on a virtual-time scheduler that the test advances by hand, so no real time passes.
 */
#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include "RxTestSupport.hpp"

namespace {

using namespace rxtest;
using Ints = rx::Observable<int>;

TEST(Creation, CreateDoesItsWorkOncePerSubscription) {
    int subscriptions = 0;
    auto stream = Ints::create([&](const rx::Observer<int>& o) {
        ++subscriptions;
        o.onNext(subscriptions);
        o.onCompleted();
        return rx::Disposable();
    });
    EXPECT_EQ(subscriptions, 0);  // nothing happens before subscribing

    auto first = Recorder<int>::create();
    auto second = Recorder<int>::create();
    first->subscribeTo(stream);
    second->subscribeTo(stream);
    EXPECT_EQ(subscriptions, 2);
    EXPECT_EQ(first->events(), (Lines{"next(1)", "completed"}));
    // Each subscription ran the producer again, so the second one saw the counter at 2.
    EXPECT_EQ(second->events(), (Lines{"next(2)", "completed"}));
}

// A factory under test and the event lines its stream must produce.
struct FactoryCase {
    const char* name;
    std::function<Ints()> make;
    Lines expected;
};

TEST(Creation, FactoriesDeliverTheirEvents) {
    // Each case builds its stream fresh. never must leave the recorder with no event at all, and
    // in the throwing cases the exception must arrive as an error event instead of escaping.
    const std::vector<FactoryCase> cases = {
        {"just", [] { return Ints::just(4); }, {"next(4)", "completed"}},
        {"from", [] { return Ints::from({1, 2, 3}); }, {"next(1)", "next(2)", "next(3)", "completed"}},
        {"from nothing", [] { return Ints::from({}); }, {"completed"}},
        {"empty", [] { return Ints::empty(); }, {"completed"}},
        {"never", [] { return Ints::never(); }, {}},
        {"error", [] { return Ints::error(makeError("boom")); }, {"error(boom)"}},
        {"error from a value", [] { return Ints::error(platform::GenericError("d", 2, "typed")); }, {"error(typed)"}},
        {"deferred", [] { return Ints::deferred([] { return Ints::just(8); }); }, {"next(8)", "completed"}},
        {"deferred factory throws",
         [] { return Ints::deferred([]() -> Ints { throw platform::GenericError("d", 3, "no stream"); }); },
         {"error(no stream)"}},
        {"create throws",
         [] { return Ints::create([](const rx::Observer<int>&) -> rx::Disposable { throw std::runtime_error("bad"); }); },
         {"error(bad)"}},
    };
    for (const auto& c : cases) {
        auto recorder = Recorder<int>::create();
        recorder->subscribeTo(c.make());
        EXPECT_EQ(recorder->events(), c.expected) << c.name;
    }
}

TEST(Creation, DeferredBuildsAStreamPerSubscription) {
    int built = 0;
    // ++built runs inside the factory once per subscription, so a gets 1 and b gets 2.
    auto stream = Ints::deferred([&] { return Ints::just(++built); });
    auto a = Recorder<int>::create();
    auto b = Recorder<int>::create();
    a->subscribeTo(stream);
    b->subscribeTo(stream);
    EXPECT_EQ(a->values(), std::vector<int>{1});
    EXPECT_EQ(b->values(), std::vector<int>{2});
}

// A cache answering during subscribe: the answer arrives before subscribe() returns, and the
// subscription is already over (its resources released) when the caller gets it.
TEST(Creation, EmissionDuringSubscribeEndsTheSubscriptionCleanly) {
    bool released = false;
    auto cached = Ints::create([&](const rx::Observer<int>& o) {
        o.onNext(42);
        o.onCompleted();
        return rx::Disposable::create([&] { released = true; });
    });
    auto recorder = Recorder<int>::create();
    auto subscription = recorder->subscribeTo(cached);
    EXPECT_EQ(recorder->events(), (Lines{"next(42)", "completed"}));
    EXPECT_TRUE(subscription.isDisposed());
    EXPECT_TRUE(released);
}

TEST(Creation, FromStopsProducingOnceTheSubscriberLeaves) {
    std::vector<int> many(10000);
    int produced = 0;
    auto recorder = Recorder<int>::create();
    // take(2) leaves after the second element, and from must notice and stop, so doOnNext counts
    // only 2 of the 10,000 elements.
    recorder->subscribeTo(Ints::from(many).doOnNext([&](int) { ++produced; }).take(2));
    EXPECT_EQ(produced, 2);
    // Two elements plus the completion.
    EXPECT_EQ(recorder->count(), 3u);
}

TEST(Creation, IntervalAndTimerAreColdPerSubscription) {
    auto scheduler = rx::VirtualTimeScheduler::create();
    auto ticks = rx::interval(1s, scheduler);
    auto a = Recorder<std::int64_t>::create();
    a->subscribeTo(ticks.take(3));
    scheduler->advanceBy(1s);
    auto b = Recorder<std::int64_t>::create();
    b->subscribeTo(ticks.take(2));
    // a subscribed at 0s and b at 1s, and the clock now reaches 3s. a got its ticks at 1, 2 and 3s
    // and b at 2 and 3s, each counting from 0, which shows the two do not share one timer.
    scheduler->advanceBy(2s);
    EXPECT_EQ(a->events(), (Lines{"next(0)", "next(1)", "next(2)", "completed"}));
    EXPECT_EQ(b->events(), (Lines{"next(0)", "next(1)", "completed"}));
}

}  // namespace
