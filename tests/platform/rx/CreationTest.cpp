#include <atomic>

#include <gtest/gtest.h>

#include "RxTestSupport.hpp"

namespace {

using namespace rxtest;

TEST(Creation, CreateDoesItsWorkOncePerSubscription) {
    int subscriptions = 0;
    auto stream = rx::Observable<int>::create([&](const rx::Observer<int>& o) {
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
    EXPECT_EQ(second->events(), (Lines{"next(2)", "completed"}));
}
}  // namespace
