/*
 * Checks that share() lets many subscribers ride on one subscription to the source. Source
 * subscriptions are counted through doOnSubscribe and doOnDispose hooks, or by a counter in a
 * create or deferred factory. The tests drive a PublishSubject or a hand-made producer and compare
 * what each Recorder heard. They cover no replay for late joiners, disconnecting on the last
 * disposal and reconnecting after it, a synchronous first emission, a source that goes away
 * without ending, completion and errors.
 */
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "RxTestSupport.hpp"

namespace {

using namespace rxtest;
using Ints = rx::Observable<int>;

// The counts outlive the source: a subscription still open when its subject goes away is
// disposed a moment later.
struct Source {
    struct Counts {
        std::atomic<int> subscriptions{0};
        std::atomic<int> disposals{0};
    };
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();
    rx::PublishSubject<int> subject;
    Ints stream() const {
        // Each hook captures its own copy of the shared pointer, so it can still count after the
        // Source that built the stream is gone.
        return subject.asObservable().doOnSubscribe([counts = counts] { ++counts->subscriptions; }).doOnDispose([counts = counts] {
            ++counts->disposals;
        });
    }
    int subscriptions() const { return counts->subscriptions.load(); }
    int disposals() const { return counts->disposals.load(); }
};

TEST(Share, OneSourceSubscriptionForAllSubscribersWithoutReplay) {
    Source source;
    auto shared = source.stream().share();
    auto a = Recorder<int>::create();
    auto b = Recorder<int>::create();
    rx::DisposeBag bag;
    a->subscribeTo(shared).disposed(bag);
    source.subject.onNext(1);
    b->subscribeTo(shared).disposed(bag);
    source.subject.onNext(2);
    // Two subscribers but only one source subscription; b joined after 1 went out, so it hears
    // only 2.
    EXPECT_EQ(source.subscriptions(), 1);
    EXPECT_EQ(a->events(), (Lines{"next(1)", "next(2)"}));
    EXPECT_EQ(b->events(), Lines{"next(2)"});
}

TEST(Share, LastDisposalDisconnectsAndTheNextSubscriberReconnects) {
    Source source;
    auto shared = source.stream().share();
    auto a = shared.subscribe();
    auto b = shared.subscribe();
    a.dispose();
    // Disposing a leaves b attached, so the source stays connected until b goes too.
    EXPECT_EQ(source.disposals(), 0);
    b.dispose();
    EXPECT_EQ(source.disposals(), 1);
    b.dispose();  // disposing twice does not count twice
    auto c = Recorder<int>::create();
    rx::DisposeBag bag;
    c->subscribeTo(shared).disposed(bag);
    // c reconnects, which makes a second source subscription, and none of the earlier elements are
    // replayed to it.
    EXPECT_EQ(source.subscriptions(), 2);
    source.subject.onNext(3);
    EXPECT_EQ(c->events(), Lines{"next(3)"});
}

TEST(Share, SynchronousFirstEmissionReachesOnlyTheFirstSubscriber) {
    int subscriptions = 0;
    std::vector<rx::Observer<int>> producers;  // a live source keeps its observer
    auto greeting = Ints::create([&](const rx::Observer<int>& o) {
                        ++subscriptions;
                        producers.push_back(o);
                        o.onNext(7);  // emitted while the first subscriber subscribes
                        return rx::Disposable();
                    }).share();
    auto first = Recorder<int>::create();
    auto second = Recorder<int>::create();
    // The 7 is emitted inside the source's subscribe call, before second has subscribed, so only
    // first receives it; second then joins the same connection without a new source subscription.
    first->subscribeTo(greeting);
    second->subscribeTo(greeting);
    EXPECT_EQ(subscriptions, 1);
    EXPECT_EQ(first->events(), Lines{"next(7)"});
    EXPECT_TRUE(second->events().empty());
    // The kept observer still feeds the one connection, so a later element reaches second as well.
    producers.front().onNext(8);
    EXPECT_EQ(second->events(), Lines{"next(8)"});
}

// A source that goes away without ending (its producer let go) leaves the shared subscribers
// released rather than waiting for ever, and the next subscriber connects again.
TEST(Share, SourceGoneWithoutEndingReleasesItsSubscribers) {
    std::optional<rx::PublishSubject<int>> source(std::in_place);
    int subscriptions = 0;
    auto shared = Ints::deferred([&] {
                      ++subscriptions;
                      return source->asObservable();
                  }).share();
    auto a = shared.subscribe();
    EXPECT_FALSE(a.isDisposed());
    source.reset();
    ASSERT_TRUE(eventually([&] { return a.isDisposed(); }));
    // A fresh subject for the factory to return when b makes share() connect again, which raises
    // subscriptions to 2.
    source.emplace();
    auto b = Recorder<int>::create();
    b->subscribeTo(shared);
    source->onNext(1);
    EXPECT_EQ(subscriptions, 2);
    EXPECT_EQ(b->events(), Lines{"next(1)"});
}

TEST(Share, AfterTheSourceEndsANewSubscriberStartsAfresh) {
    int subscriptions = 0;
    auto shared = Ints::deferred([&] { return Ints::just(++subscriptions); }).share();
    auto a = Recorder<int>::create();
    auto b = Recorder<int>::create();
    // a takes next(1) and completed synchronously, which ends the connection before b subscribes;
    // b then runs the factory again and gets 2.
    a->subscribeTo(shared);
    b->subscribeTo(shared);
    EXPECT_EQ(a->events(), (Lines{"next(1)", "completed"}));
    EXPECT_EQ(b->events(), (Lines{"next(2)", "completed"}));
}

TEST(Share, ErrorReachesEveryCurrentSubscriber) {
    Source source;
    auto shared = source.stream().share();
    auto a = Recorder<int>::create();
    auto b = Recorder<int>::create();
    a->subscribeTo(shared);
    b->subscribeTo(shared);
    source.subject.onError(makeError("gone"));
    EXPECT_EQ(a->events(), Lines{"error(gone)"});
    EXPECT_EQ(b->events(), Lines{"error(gone)"});
}

}  // namespace
