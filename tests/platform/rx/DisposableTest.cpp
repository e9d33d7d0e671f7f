/*
 * Checks the disposal types through what they do. A Disposable runs its action once, however many
 * copies of it are disposed from however many threads. A DisposeBag disposes its contents when it
 * is destroyed or assigned over, and it drops subscriptions that have already ended. A
 * CompositeDisposable forgets erased members, and a SerialDisposable disposes whatever it
 * replaces. Both dispose anything handed to them after they are disposed.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "RxTestSupport.hpp"

namespace {

using namespace rxtest;

TEST(Disposable, ActionRunsOnceWhateverTheNumberOfCallersAndThreads) {
    std::atomic<int> runs{0};
    auto d = rx::Disposable::create([&] { runs.fetch_add(1); });
    EXPECT_FALSE(d.isDisposed());
    std::vector<std::thread> threads;
    // Each thread captures its own copy of the handle, so the single run and d reporting disposed
    // show that copies share one disposal state.
    for (int i = 0; i < 8; ++i) threads.emplace_back([d] { d.dispose(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(d.isDisposed());
    // A default-constructed handle already reports itself disposed, and disposing it does nothing.
    EXPECT_TRUE(rx::Disposable().isDisposed());
    rx::Disposable().dispose();  // an empty handle is harmless
}

TEST(DisposeBag, DisposesOnDestructionAndOnReplacement) {
    int disposed = 0;
    {
        rx::DisposeBag bag;
        rx::Disposable::create([&] { ++disposed; }).disposed(bag);
        bag.insert(rx::Disposable::create([&] { ++disposed; }));
        EXPECT_EQ(disposed, 0);
    }
    EXPECT_EQ(disposed, 2);

    rx::DisposeBag bag;
    rx::Disposable::create([&] { ++disposed; }).disposed(bag);
    // Assigning a fresh bag disposes what the old one held, so the count goes from 2 to 3.
    bag = rx::DisposeBag();
    EXPECT_EQ(disposed, 3);
    rx::Disposable::create([&] { ++disposed; }).disposed(bag);  // the renewed bag works as before
    // It stays 3 because the renewed bag is still alive.
    EXPECT_EQ(disposed, 3);
}

TEST(DisposeBag, EndedSubscriptionsDoNotAccumulate) {
    rx::DisposeBag bag;
    // Each just(i) completes during subscribe, so its subscription has ended before it reaches the
    // bag; fewer than 200 entries out of 10000 shows the bag prunes ended ones rather than keeping
    // them all.
    for (int i = 0; i < 10000; ++i) rx::Observable<int>::just(i).subscribe().disposed(bag);
    EXPECT_LT(bag.size(), 200u);
    rx::PublishSubject<int> live;
    auto recorder = Recorder<int>::create();
    recorder->subscribeTo(live.asObservable()).disposed(bag);
    for (int i = 0; i < 1000; ++i) rx::Observable<int>::just(i).subscribe().disposed(bag);
    live.onNext(1);
    EXPECT_EQ(recorder->events(), Lines{"next(1)"});  // still subscribed after pruning
}

TEST(CompositeDisposable, DisposesMembersAndLateComers) {
    int disposed = 0;
    rx::CompositeDisposable group;
    group.add(rx::Disposable::create([&] { ++disposed; }));
    const auto key = group.add(rx::Disposable::create([&] { disposed += 100; }));
    // The +100 action never runs, so erase removes a member without disposing it.
    group.erase(key);  // forgotten, not disposed
    group.dispose();
    EXPECT_EQ(disposed, 1);
    // Adding to a composite that is already disposed disposes the newcomer at once: 1 becomes 2.
    group.add(rx::Disposable::create([&] { ++disposed; }));
    EXPECT_EQ(disposed, 2);
    EXPECT_TRUE(group.isDisposed());
}

TEST(SerialDisposable, ReplacingDisposesThePrevious) {
    std::vector<std::string> log;
    rx::SerialDisposable serial;
    serial.set(rx::Disposable::create([&] { log.push_back("first"); }));
    serial.set(rx::Disposable::create([&] { log.push_back("second"); }));
    // Setting disposes the previous value immediately, while the current one waits for the next
    // set or dispose.
    EXPECT_EQ(log, Lines{"first"});
    serial.dispose();
    EXPECT_EQ(log, (Lines{"first", "second"}));
    // Once the serial is disposed, each later set disposes its value at once.
    serial.set(rx::Disposable::create([&] { log.push_back("after"); }));
    EXPECT_EQ(log, (Lines{"first", "second", "after"}));
}

}  // namespace
