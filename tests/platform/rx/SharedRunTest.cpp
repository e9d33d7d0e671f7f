#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "RxTestSupport.hpp"
#include "platform/rx/SharedRun.hpp"

namespace {

using namespace rxtest;
using Ints = rx::Observable<int>;

// A run whose source the test drives, and a count of how often it was started.
struct DrivenRun {
    rx::PublishSubject<int> subject;
    std::shared_ptr<int> starts = std::make_shared<int>(0);
    Ints shared() {
        auto source = subject.asObservable().doOnSubscribe([starts = starts] { ++*starts; });
        return std::make_shared<rx::SharedRun<int>>(source)->stream();
    }
};

// Whoever joins the run while it is under way (here: while its first element is still being
// delivered, as a second caller on another thread can) hears what it has missed before anything
// live, and never an end without the elements before it.
TEST(SharedRun, ASubscriberJoiningBetweenAnElementAndTheEndHearsTheElementFirst) {
    struct Case {
        const char* name;
        void (*finish)(rx::PublishSubject<int>&);
        Lines joined;
    };
    const Case cases[] = {
        {"completes", [](rx::PublishSubject<int>& s) { s.onCompleted(); }, Lines{"next(1)", "completed"}},
        {"fails", [](rx::PublishSubject<int>& s) { s.onError(makeError("gone")); }, Lines{"next(1)", "error(gone)"}},
        {"goes on", [](rx::PublishSubject<int>& s) { s.onNext(2); s.onCompleted(); }, Lines{"next(1)", "next(2)", "completed"}},
    };
    for (const auto& c : cases) {
        DrivenRun run;
        auto shared = run.shared();
        auto late = Recorder<int>::create();
        auto first = Recorder<int>::create();
        rx::DisposeBag bag;
        bool joined = false;
        shared.subscribe([&](int value) {
                  first->observer().onNext(value);
                  if (joined) return;
                  joined = true;
                  late->subscribeTo(shared).disposed(bag);
              },
              [&](rx::Error error) { first->observer().onError(error); }, [&] { first->observer().onCompleted(); })
            .disposed(bag);
        run.subject.onNext(1);
        c.finish(run.subject);
        EXPECT_EQ(late->events(), c.joined) << c.name;
        EXPECT_EQ(first->events(), c.joined) << c.name;
        EXPECT_EQ(*run.starts, 1) << c.name;
    }
}

TEST(SharedRun, ALateSubscriberHearsTheWholeOutcomeAndStartsNothing) {
    DrivenRun run;
    auto shared = run.shared();
    auto first = Recorder<int>::create();
    first->subscribeTo(shared);
    run.subject.onNext(1);
    run.subject.onNext(2);
    auto joined = Recorder<int>::create();
    joined->subscribeTo(shared);
    run.subject.onCompleted();
    auto late = Recorder<int>::create();
    late->subscribeTo(shared);
    const Lines outcome{"next(1)", "next(2)", "completed"};
    EXPECT_EQ(first->events(), outcome);
    EXPECT_EQ(joined->events(), outcome);
    EXPECT_EQ(late->events(), outcome);
    EXPECT_EQ(*run.starts, 1);
}

// A run stopped because nobody waited any more starts anew: what the stopped one delivered is not
// replayed as if it belonged to the new run.
TEST(SharedRun, ARunStoppedByItsLastSubscriberStartsAfreshWithoutTheOldElements) {
    DrivenRun run;
    auto shared = run.shared();
    auto gone = shared.subscribe();
    run.subject.onNext(1);
    gone.dispose();
    auto next = Recorder<int>::create();
    next->subscribeTo(shared);
    run.subject.onNext(2);
    run.subject.onCompleted();
    auto late = Recorder<int>::create();
    late->subscribeTo(shared);
    EXPECT_EQ(next->events(), (Lines{"next(2)", "completed"}));
    EXPECT_EQ(late->events(), (Lines{"next(2)", "completed"}));
    EXPECT_EQ(*run.starts, 2);
}

}  // namespace
