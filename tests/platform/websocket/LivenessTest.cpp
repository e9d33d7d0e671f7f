#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/websocket/Liveness.hpp"

namespace {

using platform::websocket::Liveness;
using platform::websocket::Progress;
using Clock = Liveness::Clock;
using namespace std::chrono_literals;

// A connection as liveness sees it, on virtual time: what it queues, when it wants waking, what it
// answers and whether it cut.
class FakeConnection : public Liveness::Link {
public:
    Progress look() override { return progress; }
    void queuePing(std::string payload) override { pings.push_back(std::move(payload)); }
    void wakeAt(Clock::time_point at) override { wake = at; }
    void answer(std::function<void(bool)> answered, bool alive) override {
        if (answered) answered(alive);
    }
    void cut(std::string why) override {
        cutWhy = std::move(why);
        liveness->end();
    }
    std::optional<std::size_t> messageBeingWritten() override { return std::nullopt; }

    Progress progress;
    std::vector<std::string> pings;
    Clock::time_point wake = Clock::time_point::max();
    std::optional<std::string> cutWhy;
    Liveness* liveness = nullptr;
};

class LivenessTest : public ::testing::Test {
protected:
    LivenessTest() { connection.liveness = &liveness; }

    // A probe whose answers are recorded in `answers`, under `name`.
    void probe(const std::string& name, std::optional<Clock::duration> limit = 1s) {
        liveness.probe(now, limit, [this, name](bool alive) { answers.push_back(name + (alive ? ":alive" : ":dead")); });
    }
    // The connection hands the next queued ping to the stream and the stream writes it.
    void sendPing() {
        liveness.pingLeaving();
        liveness.pingWritten(now);
    }
    void pong(const std::string& payload) {
        if (liveness.pong(payload)) liveness.answerPonged();
    }

    FakeConnection connection;
    Liveness liveness{connection, "ws://peer", std::nullopt};
    Clock::time_point now = Clock::time_point{} + 1h;
    std::vector<std::string> answers;
};

// A pong that does not carry one of our pings' payloads (a heartbeat, a count, a payload
// guessed from another connection's, a number of ours that was never sent) answers nothing and
// keeps nothing from the pong that does.
TEST_F(LivenessTest, OnlyThePongCarryingItsPingsPayloadAnswersAProbe) {
    probe("a");
    ASSERT_EQ(connection.pings.size(), 1u);
    const auto ours = connection.pings[0];
    sendPing();
    const auto token = ours.substr(0, ours.find('-'));
    for (const std::string& other : {std::string("424242"), std::string(""), std::string("1"),
                                    std::string("0123456789abcdef-1"), token + "-2", token + "-99", token + "-",
                                    token + "-1x", ours + "0"}) {
        EXPECT_FALSE(liveness.pong(other)) << other;
    }
    EXPECT_TRUE(answers.empty());
    pong(ours);
    EXPECT_THAT(answers, ::testing::ElementsAre("a:alive"));
    // Its ping's pong once more: nothing left to answer.
    EXPECT_FALSE(liveness.pong(ours));
}

TEST_F(LivenessTest, EveryConnectionPingsWithPayloadsOfItsOwn) {
    FakeConnection other;
    Liveness second{other, "ws://peer", std::nullopt};
    other.liveness = &second;
    probe("a");
    second.probe(now, 1s, {});
    ASSERT_EQ(connection.pings.size(), 1u);
    ASSERT_EQ(other.pings.size(), 1u);
    EXPECT_NE(connection.pings[0], other.pings[0]);
    second.pingLeaving();
    EXPECT_FALSE(second.pong(connection.pings[0]));
}

// A probe needs a ping that leaves after it began: one already handed to the stream may be
// answered by a pong on its way before anything of the probe's time. A ping still waiting in the
// queue, with no frame queued behind it, does as well as a new one.
TEST_F(LivenessTest, AProbeWaitsForAPingThatLeavesAfterItBegan) {
    probe("a");
    probe("b");  // the ping of "a" still waits in the queue: shared
    ASSERT_EQ(connection.pings.size(), 1u);
    liveness.frameQueued();
    probe("c");  // a frame behind the ping: "c" needs a ping after that frame
    ASSERT_EQ(connection.pings.size(), 2u);
    sendPing();
    probe("d");  // the first ping left: "d" shares the second, still queued
    ASSERT_EQ(connection.pings.size(), 2u);
    liveness.pingLeaving();
    probe("e");  // both left
    ASSERT_EQ(connection.pings.size(), 3u);

    pong(connection.pings[0]);
    EXPECT_THAT(answers, ::testing::ElementsAre("a:alive", "b:alive"));
    // A peer may answer only the latest of the pings it read: that pong answers the earlier ones too.
    pong(connection.pings[2]);
    EXPECT_THAT(answers, ::testing::ElementsAre("a:alive", "b:alive", "c:alive", "d:alive", "e:alive"));
    EXPECT_FALSE(connection.cutWhy);
}

// Without proof a probe's limit cuts the connection, unless a close is under way: that close ends
// it, and the probe hears false then.
TEST_F(LivenessTest, AProbeLimitCutsTheConnectionUnlessACloseIsUnderWay) {
    probe("a", 400ms);
    probe("b", 10s);
    sendPing();
    ASSERT_NE(connection.wake, Clock::time_point::max());
    while (!connection.cutWhy && connection.wake <= now + 1s) {
        now = connection.wake;
        liveness.onTimer(now);
    }
    ASSERT_TRUE(connection.cutWhy);
    EXPECT_THAT(*connection.cutWhy, ::testing::HasSubstr("within 400 ms of a probe"));
    EXPECT_THAT(*connection.cutWhy, ::testing::HasSubstr("went unanswered"));
    EXPECT_THAT(answers, ::testing::ElementsAre("a:dead", "b:dead"));

    FakeConnection closing;
    Liveness other{closing, "ws://peer", std::nullopt};
    closing.liveness = &other;
    bool answered = false;
    other.probe(now, 400ms, [&](bool) { answered = true; });
    other.closing();
    EXPECT_EQ(closing.wake, Clock::time_point::max());
    other.onTimer(now + 1s);
    EXPECT_FALSE(closing.cutWhy);
    EXPECT_FALSE(answered);
    other.end();
    EXPECT_TRUE(answered);
}

// While its ping waits behind our held-back bytes, the peer taking more of them keeps a probe's
// limit from cutting, window after window, but never answers it: only the pong proves that the
// peer read what was written before the probe. A peer that stops taking them is cut a limit later.
TEST_F(LivenessTest, HeldBackBytesTakenKeepAProbeWaitingForItsPong) {
    liveness.frameQueued();  // a large message being written, ahead of the probe's ping
    probe("a", 800ms);
    connection.progress.heldBack = 1 << 20;
    auto runUntil = [&](Clock::time_point until, bool peerReads) {
        while (!connection.cutWhy && connection.wake <= until) {
            now = connection.wake;
            if (peerReads) connection.progress.acked += 1000;
            liveness.onTimer(now);
        }
    };
    runUntil(now + 5s, true);  // six limits and more of a peer reading steadily
    EXPECT_FALSE(connection.cutWhy);
    EXPECT_TRUE(answers.empty());

    const auto stopped = now;
    runUntil(now + 5s, false);
    ASSERT_TRUE(connection.cutWhy);
    EXPECT_THAT(*connection.cutWhy, ::testing::HasSubstr("within 800 ms of a probe"));
    EXPECT_LE(now - stopped, 800ms);
    EXPECT_THAT(answers, ::testing::ElementsAre("a:dead"));
}

// The same, answered: the write ends, the ping goes out and its pong answers.
TEST_F(LivenessTest, AProbeKeptWaitingByHeldBackBytesIsAnsweredByItsPong) {
    liveness.frameQueued();
    probe("a", 800ms);
    connection.progress.heldBack = 1 << 20;
    for (int i = 0; i < 20 && !connection.cutWhy; ++i) {
        now = connection.wake;
        connection.progress.acked += 1000;
        liveness.onTimer(now);
    }
    ASSERT_FALSE(connection.cutWhy);
    EXPECT_TRUE(answers.empty());
    connection.progress.heldBack = 0;
    sendPing();
    pong(connection.pings.at(0));
    EXPECT_THAT(answers, ::testing::ElementsAre("a:alive"));
    EXPECT_FALSE(connection.cutWhy);
}

// The ping's write may end while the kernel still holds bytes ahead of it: the peer taking more of
// them is still progress toward its pong, and cuts nothing.
TEST_F(LivenessTest, APingStillBehindHeldBackBytesInTheKernelIsWaitedFor) {
    liveness.frameQueued();
    probe("a", 800ms);
    connection.progress.heldBack = 1 << 20;
    auto wakes = [&](int count) {
        for (int i = 0; i < count && !connection.cutWhy; ++i) {
            now = connection.wake;
            connection.progress.acked += 1000;
            liveness.onTimer(now);
        }
    };
    wakes(10);
    sendPing();  // handed to the kernel, behind what it still holds
    wakes(40);
    EXPECT_FALSE(connection.cutWhy);
    EXPECT_TRUE(answers.empty());
    pong(connection.pings.at(0));
    EXPECT_THAT(answers, ::testing::ElementsAre("a:alive"));
}

}  // namespace
