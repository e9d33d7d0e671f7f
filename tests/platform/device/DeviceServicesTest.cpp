/*
 * Tests three device services: CameraAuthorization answering requests asynchronously by status and
 * user answer, BackgroundTasks recording begin and end with a bounded history, and ObjectCache
 * evicting the least recently used entry under a count limit while staying consistent across
 * threads. Each test creates its own instance.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "platform/core/Types.hpp"
#include "platform/device/BackgroundTasks.hpp"
#include "platform/device/CameraAuthorization.hpp"
#include "platform/device/ObjectCache.hpp"

namespace platform::device {
namespace {

using S = AuthorizationStatus;

// One row: starting status, what the user would answer, expected grant, prompt count and final
// status.
struct CameraCase {
    S status;
    bool userGrants;
    bool granted;
    int prompts;
    S after;
};

// Only notDetermined prompts; in every row the answer arrives on a thread other than the test's,
// waited for up to five seconds.
TEST(CameraAuthorizationTest, RequestsAreAnsweredLaterAsTheStatusAndUserDecide) {
    const std::vector<CameraCase> cases{{S::authorized, false, true, 0, S::authorized},
                                        {S::notDetermined, true, true, 1, S::authorized},
                                        {S::notDetermined, false, false, 1, S::denied},
                                        {S::denied, true, false, 0, S::denied},
                                        {S::restricted, true, false, 0, S::restricted}};
    for (const auto& c : cases) {
        SCOPED_TRACE(toString(c.status));
        auto camera = CameraAuthorization::create();
        camera->setStatus(c.status);
        camera->setUserAnswer(c.userGrants);
        EXPECT_EQ(camera->status(), c.status);
        std::promise<std::pair<bool, std::thread::id>> answer;
        camera->requestAccess([&](bool granted) { answer.set_value({granted, std::this_thread::get_id()}); });
        auto future = answer.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const auto [granted, thread] = future.get();
        EXPECT_EQ(granted, c.granted);
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_EQ(camera->accessPrompts(), c.prompts);
        EXPECT_EQ(camera->status(), c.after);
    }
}

// begin returns distinct identifiers, none equal to kInvalidBackgroundTask; ending an ended,
// invalid or never-issued identifier changes nothing, tasks() keeps ended records in begin order
// flagged as ended, and runningTasks() lists only the open ones.
TEST(BackgroundTasksTest, TasksAreRecordedFromBeginToEnd) {
    auto tasks = BackgroundTasks::create();
    const auto action = tasks->begin("Suspend action");
    const auto session = tasks->begin("Suspend session");
    EXPECT_NE(action, kInvalidBackgroundTask);
    EXPECT_NE(action, session);
    EXPECT_EQ(tasks->runningTasks().size(), 2u);

    tasks->end(session);
    tasks->end(session);                  // already ended: ignored
    tasks->end(kInvalidBackgroundTask);   // never begun: ignored
    tasks->end(12345);
    EXPECT_EQ(tasks->tasks(), (std::vector<BackgroundTaskRecord>{{action, "Suspend action", false},
                                                                 {session, "Suspend session", true}}));
    EXPECT_EQ(tasks->runningTasks(), (std::vector<BackgroundTaskRecord>{{action, "Suspend action", false}}));
}

// 201 tasks are begun and 200 ended; at most 65 records remain, and the one still running stays
// first.
TEST(BackgroundTasksTest, OldEndedTasksAreForgottenButRunningOnesStay) {
    auto tasks = BackgroundTasks::create();
    const auto longRunning = tasks->begin("long");
    for (int i = 0; i < 200; ++i) tasks->end(tasks->begin("short"));
    const auto records = tasks->tasks();
    EXPECT_LE(records.size(), 65u);
    EXPECT_EQ(records.front().identifier, longRunning);
    EXPECT_FALSE(records.front().ended);
}

// With a limit of 50, reading k0 marks it recent, so the 51st key evicts k1, the least recently
// used. Replacing a key keeps the count, lowering the limit to 10 keeps the ten most recent, and
// removing an absent key is ignored.
TEST(ObjectCacheTest, HoldsAtMostItsCountLimitDroppingTheLeastRecentlyUsed) {
    ObjectCache<std::string, Data> cache(50);
    for (int i = 0; i < 50; ++i) cache.setObject(Data{static_cast<std::uint8_t>(i)}, "k" + std::to_string(i));
    EXPECT_EQ(cache.count(), 50u);
    ASSERT_TRUE(cache.object("k0"));  // k0 is now the most recently used
    cache.setObject(Data{99}, "k50");
    EXPECT_EQ(cache.count(), 50u);
    EXPECT_TRUE(cache.object("k0"));
    EXPECT_FALSE(cache.object("k1"));
    EXPECT_EQ(cache.object("k50"), Data{99});

    cache.setObject(Data{7}, "k0");  // replacing keeps the count
    EXPECT_EQ(cache.count(), 50u);
    EXPECT_EQ(cache.object("k0"), Data{7});

    cache.setCountLimit(10);
    EXPECT_EQ(cache.count(), 10u);
    EXPECT_TRUE(cache.object("k50"));

    cache.removeObject("k50");
    cache.removeObject("never stored");
    EXPECT_FALSE(cache.object("k50"));
    cache.removeAllObjects();
    EXPECT_EQ(cache.count(), 0u);
}

// Without a limit nothing is evicted. Each of 4 threads stores keys t*1000 to t*1000+499
// (setObject takes the value first) and removes the five whose i is a multiple of 100, leaving 495
// per thread, 1980 in all.
TEST(ObjectCacheTest, UnlimitedWithoutCountLimitAndSafeAcrossThreads) {
    ObjectCache<int, int> cache;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 500; ++i) {
                cache.setObject(i, t * 1000 + i);
                (void)cache.object(i);
                if (i % 100 == 0) cache.removeObject(t * 1000 + i);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(cache.count(), 4u * 495u);
}

}  // namespace
}  // namespace platform::device
