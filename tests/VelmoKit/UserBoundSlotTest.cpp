// How the entry object keeps its services: per signed-in user, refusals never kept.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VelmoKit/Client/UserBoundSlot.hpp"

namespace user_bound_slot_test {

using VelmoKit::UserBoundSlot;
using Value = std::shared_ptr<int>;

// Each call counts itself and, while `refuse` is set, returns null; otherwise it returns a new int
// holding the running count, so every kept build is a distinct pointer. It is passed through
// std::ref so the slot calls this very object and `builds` can be read afterwards.
struct Builder {
    int builds = 0;
    bool refuse = false;
    Value operator()() {
        ++builds;
        return refuse ? nullptr : std::make_shared<int>(builds);
    }
};

// The acceptance check handed to the slot: a null value counts as a refusal, which the slot does
// not keep.
bool built(const Value& value) { return value != nullptr; }

TEST(UserBoundSlot, ARefusalIsNotKeptAndTheNextReadBuildsTheService) {
    UserBoundSlot<Value> slot;
    Builder builder;
    builder.refuse = true;
    // With nobody signed in and the builder refusing, the read answers null. The next read, for
    // u-ann, must therefore build again.
    EXPECT_EQ(slot.get(std::nullopt, std::ref(builder), built), nullptr);
    builder.refuse = false;
    const auto service = slot.get("u-ann", std::ref(builder), built);
    ASSERT_TRUE(service);
    EXPECT_EQ(slot.get("u-ann", std::ref(builder), built), service);
    // Two builds in all: the refused one and u-ann's. The third read was served from the slot.
    EXPECT_EQ(builder.builds, 2);
}

TEST(UserBoundSlot, AnotherUserGetsAServiceOfItsOwn) {
    UserBoundSlot<Value> slot;
    Builder builder;
    const auto ann = slot.get("u-ann", std::ref(builder), built);
    const auto bob = slot.get("u-bob", std::ref(builder), built);
    EXPECT_NE(ann, bob);
    EXPECT_EQ(slot.get("u-bob", std::ref(builder), built), bob);
    // Nobody signed in: what the builder makes then is not the previous user's service.
    EXPECT_NE(slot.get(std::nullopt, std::ref(builder), built), bob);
}

TEST(UserBoundSlot, AnAssignedValueServesTheUserOfItsAssignment) {
    UserBoundSlot<Value> slot;
    Builder builder;
    const auto assigned = std::make_shared<int>(42);
    slot.set("u-ann", assigned);
    EXPECT_EQ(slot.get("u-ann", std::ref(builder), built), assigned);
    // The assigned value answers u-ann without a single build, while u-bob gets a build of his
    // own.
    EXPECT_EQ(builder.builds, 0);
    EXPECT_NE(slot.get("u-bob", std::ref(builder), built), assigned);
}

// Eight threads race on the first read for one user. The slot must build once and hand every
// thread that same pointer.
TEST(UserBoundSlot, FirstReadsOnSeveralThreadsGetOneInstance) {
    UserBoundSlot<Value> slot;
    std::atomic<int> builds{0};
    auto build = [&] {
        ++builds;
        return std::make_shared<int>(1);
    };
    std::vector<Value> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = slot.get("u-ann", build, built); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(builds.load(), 1);
    for (const auto& value : seen) EXPECT_EQ(value, seen.front());
}

}  // namespace user_bound_slot_test
