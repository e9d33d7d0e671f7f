// What happens when a producer lets go of every copy of its observer without ending the stream:
// the subscription is disposed (its source's teardown runs, the chain is freed), but never inside
// the code that let go, which may hold the very lock the teardown takes; and never() is not a
// producer that went away.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "RxTestSupport.hpp"

namespace {

using namespace rxtest;
using Ints = rx::Observable<int>;

// Releases run one at a time in order: once a subscription whose producer let go after the
// others has been disposed, those queued before it have run. A few rounds let releases that
// cause further releases (a chain of operators) settle as well.
void settleReleases(int rounds = 4) {
    for (int i = 0; i < rounds; ++i) {
        auto marker = Ints::create([](const rx::Observer<int>&) { return rx::Disposable(); }).subscribe();
        ASSERT_TRUE(eventually([&] { return marker.isDisposed(); }));
    }
}

// A producer that files its observers in a table under its own lock, and whose teardown takes
// that lock to remove the entry: the shape of a request client keyed by request id.
class Registry : public std::enable_shared_from_this<Registry> {
public:
    Ints request(int id) {
        auto weak = weak_from_this();
        return Ints::create([weak, id](const rx::Observer<int>& observer) {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex_);
                self->pending_.insert_or_assign(id, observer);
            }
            return rx::Disposable::create([weak, id] {
                if (auto self = weak.lock()) self->tornDown(id);
            });
        });
    }

    // Forgets every request under the lock, which lets go of their observers there.
    void forgetAll() {
        std::lock_guard lock(mutex_);
        holder_ = std::this_thread::get_id();
        pending_.clear();
        holder_ = std::thread::id();
    }

    int teardowns() const { return teardowns_.load(); }
    int teardownsInsideTheLock() const { return inside_.load(); }

private:
    void tornDown(int id) {
        // On the thread holding the lock, locking again would never return: count it instead.
        if (holder_.load() == std::this_thread::get_id()) {
            inside_.fetch_add(1);
        } else {
            std::lock_guard lock(mutex_);
            pending_.erase(id);
        }
        teardowns_.fetch_add(1);
    }

    std::mutex mutex_;
    std::atomic<std::thread::id> holder_{};
    std::map<int, rx::Observer<int>> pending_;
    std::atomic<int> teardowns_{0};
    std::atomic<int> inside_{0};
};

TEST(Release, ATeardownNeverRunsInsideTheCodeThatLetGoOfTheObserver) {
    auto registry = std::make_shared<Registry>();
    auto first = registry->request(1).map([](int v) { return v * 2; }).subscribe();
    auto second = registry->request(2).subscribe();
    registry->forgetAll();
    ASSERT_TRUE(eventually([&] { return registry->teardowns() == 2; }));
    EXPECT_EQ(registry->teardownsInsideTheLock(), 0);
    // The requests can never answer: their subscriptions are over.
    EXPECT_TRUE(eventually([&] { return first.isDisposed() && second.isDisposed(); }));
}

TEST(Release, NeverIsNotDisposedUntilItsOwnerDisposesIt) {
    auto recorder = Recorder<int>::create();
    auto subscription = recorder->subscribeTo(Ints::never());
    settleReleases();
    EXPECT_FALSE(subscription.isDisposed());
    subscription.dispose();
    EXPECT_TRUE(subscription.isDisposed());
    EXPECT_TRUE(recorder->events().empty());
}

// never() keeps no cycle alive: a chain over it that its owner drops without disposing is freed.
TEST(Release, AChainOverNeverDroppedUndisposedIsFreed) {
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> state = held;
    {
        auto subscription = Ints::never().map([held = std::move(held)](int v) { return v + *held; }).subscribe();
    }
    EXPECT_TRUE(eventually([&] { return state.expired(); }));
}

}  // namespace
