#include <optional>

#include <gtest/gtest.h>

#include "RxTestSupport.hpp"

namespace {

using namespace rxtest;
using Ints = rx::Observable<int>;

TEST(Operators, EveryOperatorComposes) {
    auto scheduler = rx::VirtualTimeScheduler::create();
    auto owner = std::make_shared<int>(7);
    auto stream = Ints::from({1, 2, 3, 4})
                      .map([](int v) { return v * 10; })
                      .filter([](int v) { return v != 20; })
                      .compactMap([](int v) -> std::optional<int> { return v == 30 ? std::nullopt : std::optional<int>(v); })
                      .flatMap([](int v) { return Ints::just(v + 1); })
                      .concatWith(Ints::just(99))
                      .mergeWith(Ints::empty())
                      .ambWith(Ints::never())
                      .take(10)
                      .takeWhile([](int v) { return v < 1000; })
                      .takeUntil(rx::Observable<rx::Unit>::never())
                      .skip(0)
                      .catchError([](const rx::Error&) { return Ints::just(-1); })
                      .catchErrorJustReturn(-2)
                      .ifEmpty(5)
                      .ifEmpty(Ints::just(6))
                      .doOnNext([](int) {})
                      .doOnError([](const rx::Error&) {})
                      .doOnCompleted([] {})
                      .doOnSubscribe([] {})
                      .doOnDispose([] {})
                      .observeOn(scheduler)
                      .subscribeOn(scheduler)
                      .delaySubscription(1s, scheduler)
                      .share()
                      .debug("all")
                      .withUnretained(owner)
                      .map([](const std::pair<std::shared_ptr<int>, int>& p) { return *p.first + p.second; });
    auto zipped = rx::zip(stream, Ints::from({1, 2, 3}));
    auto previous = rx::setTraceWriter([](const std::string&) {});
    auto recorder = Recorder<std::pair<int, int>>::create();
    recorder->subscribeTo(zipped);
    scheduler->start();
    rx::setTraceWriter(previous);
    EXPECT_EQ(recorder->events(), (Lines{"next((18, 1))", "next((48, 2))", "next((106, 3))", "completed"}));

    auto sum = Recorder<int>::create();
    sum->subscribeTo(Ints::from({1, 2, 3}).reduce(0, [](int a, int v) { return a + v; }));
    EXPECT_EQ(sum->events(), (Lines{"next(6)", "completed"}));
    auto all = Recorder<std::vector<int>>::create();
    all->subscribeTo(Ints::from({1, 2}).toArray());
    EXPECT_EQ(all->events(), (Lines{"next({ 1, 2 })", "completed"}));
}

}  // namespace
