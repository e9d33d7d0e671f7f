/*
 * Exercises FeedService through a fixture that shares one FakeMediaService and one stream handler
 * across all calls in a test. createPublishers builds publishers for a list of kinds.
 * updatedPublishers emits one new list after closing the unwanted publishers and creating the
 * missing ones. updatedSubscribers adds or drops subscribers for feed events. The fake records
 * each media request by name, so tests count "unpublish", "subscribe" and "unsubscribe" calls. It
 * can also hold acknowledgements, which lets a test settle each close by hand.
 */
#include <gtest/gtest.h>

#include "NimboKit/Feed/FeedService.hpp"
#include "platform/core/Error.hpp"
#include "tests/NimboKit/MediaKinds.hpp"
#include "tests/NimboKit/NimboFakes.hpp"

using namespace NimboKit;
using nimbotest::FakeMediaService;
using nimbotest::Recorder;

namespace {

using nimbotest::audio;
using nimbotest::video;

class FeedServiceTest : public ::testing::Test {
protected:
    // Builds publishers at once, with no stream to wait on, through the fixture's shared fake. Any
    // calls they make are counted with those of the later update.
    FeedService::Publishers publishers(const std::vector<FeedConstraint>& constraints) {
        return service.createPublishers(constraints, configuration, {}, media, streams);
    }
    // Waits for the update stream to end and returns its first list. If the stream ended without a
    // value, it returns an empty list, and the EXPECT reports a stream that never ended.
    FeedService::Publishers update(const FeedService::Publishers& current, const std::vector<FeedConstraint>& wanted) {
        Recorder<FeedService::Publishers> result;
        result.subscribe(service.updatedPublishers(current, wanted, configuration, {}, media, streams));
        EXPECT_TRUE(result.waitForEnd());
        return result.values().empty() ? FeedService::Publishers{} : result.values()[0];
    }
    // Reduces publishers to their kinds in list order, so that cases compare plain kind lists.
    static std::vector<FeedConstraint> kinds(const FeedService::Publishers& list) {
        std::vector<FeedConstraint> result;
        for (const auto& p : list) result.push_back(p->constraint());
        return result;
    }

    std::shared_ptr<FakeMediaService> media = std::make_shared<FakeMediaService>();
    std::shared_ptr<MediaStreamEventHandler> streams = std::make_shared<MediaStreamEventHandler>();
    std::shared_ptr<ConferenceConfiguration> configuration = ConferenceConfiguration::create();
    NBFeedService service{platform::webrtc::PeerConnectionFactory::create()};
};

// result is the expected kinds in order. unpublished is the expected count of "unpublish"
// requests. created counts result publishers that were not in the current list.
struct PublisherCase {
    const char* name;
    std::vector<FeedConstraint> current;
    std::vector<FeedConstraint> wanted;
    std::vector<FeedConstraint> result;
    std::size_t unpublished;
    std::size_t created;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] static void PrintTo(const PublisherCase& c, std::ostream* os) { *os << c.name; }

class PublisherUpdate : public FeedServiceTest, public ::testing::WithParamInterface<PublisherCase> {};

}  // namespace

TEST_P(PublisherUpdate, TearsDownTheUnwantedAndCreatesTheMissing) {
    const auto& c = GetParam();
    const auto current = publishers(c.current);
    const auto result = update(current, c.wanted);
    EXPECT_EQ(kinds(result), c.result);
    EXPECT_EQ(media->count("unpublish"), c.unpublished);
    std::size_t created = 0;
    // A publisher counts as new only when its pointer is absent from current. Kept publishers must
    // therefore be the same objects, not rebuilt ones.
    for (const auto& p : result) created += std::find(current.begin(), current.end(), p) == current.end() ? 1 : 0;
    EXPECT_EQ(created, c.created);
    // Every publisher in the result, kept or new, must have a local stream.
    for (const auto& p : result) EXPECT_TRUE(p->localStream()) << "every publisher publishes";
}

// Worked case "addAudio": current {video}, wanted {video, audio}. The result is {audio, video}, so
// the new audio publisher precedes the kept video one, with nothing unpublished and one created.
// In "sameSetOtherOrder" the current order {video, audio} is kept. Repeated wanted kinds count
// once.
INSTANTIATE_TEST_SUITE_P(
    Lists, PublisherUpdate,
    ::testing::Values(PublisherCase{"fromNothing", {}, {video, audio}, {video, audio}, 0, 2},
                      PublisherCase{"sameSetOtherOrder", {video, audio}, {audio, video}, {video, audio}, 0, 0},
                      PublisherCase{"dropAudio", {video, audio}, {video}, {video}, 1, 0},
                      PublisherCase{"addAudio", {video}, {video, audio}, {audio, video}, 0, 1},
                      PublisherCase{"dropAll", {video, audio}, {}, {}, 2, 0},
                      PublisherCase{"repeatedKindIsOnePublisher", {}, {video, video}, {video}, 0, 1},
                      PublisherCase{"repeatedKindDoesNotHideAMissingOne", {video}, {video, video, audio}, {audio, video}, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// With acknowledgements held, both unpublish requests stay pending. After one is acknowledged, the
// stream has still not ended. The other then fails, yet the update ends with one empty list, so a
// failed close still counts as settled and does not fail the update.
TEST_F(FeedServiceTest, TheNewListComesOnlyAfterEveryCloseSettled) {
    media->holdAcknowledgements = true;
    const auto current = publishers({video, audio});
    Recorder<FeedService::Publishers> result;
    result.subscribe(service.updatedPublishers(current, {}, configuration, {}, media, streams));
    ASSERT_TRUE(media->waitForCount("unpublish", 2));
    media->acknowledge(*media->pending("unpublish"));
    EXPECT_FALSE(result.ended());
    media->fail(*media->pending("unpublish"), std::make_exception_ptr(std::runtime_error("gone")));
    ASSERT_TRUE(result.waitForEnd());
    ASSERT_EQ(result.values().size(), 1u);
    EXPECT_TRUE(result.values()[0].empty());
}

// A new event for feed "7" on "sfuvideo" gives one subscriber, which subscribes at once. The same
// event again returns the same list. Feed "7" on "sipcall" adds a second subscriber. A gone event
// for unknown feed "8" changes nothing. A gone event for 7/sfuvideo removes only that subscriber,
// with one unsubscribe.
TEST_F(FeedServiceTest, SubscriberUpdates) {
    Recorder<FeedService::Subscribers> first;
    first.subscribe(service.updatedSubscribers({}, NimboEvent::Action::new_, {}, "7", "sfuvideo", media, streams));
    ASSERT_EQ(first.values().size(), 1u);
    auto list = first.values()[0];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0]->provides("7", "sfuvideo"));
    EXPECT_TRUE(media->waitForCount("subscribe", 1)) << "subscribes at once";

    Recorder<FeedService::Subscribers> duplicate;
    duplicate.subscribe(service.updatedSubscribers(list, NimboEvent::Action::new_, {}, "7", "sfuvideo", media, streams));
    ASSERT_EQ(duplicate.values().size(), 1u);
    EXPECT_EQ(duplicate.values()[0], list);

    Recorder<FeedService::Subscribers> otherMedium;
    otherMedium.subscribe(service.updatedSubscribers(list, NimboEvent::Action::new_, {}, "7", "sipcall", media, streams));
    ASSERT_EQ(otherMedium.values().size(), 1u);
    list = otherMedium.values()[0];
    EXPECT_EQ(list.size(), 2u);

    Recorder<FeedService::Subscribers> unknownGone;
    unknownGone.subscribe(service.updatedSubscribers(list, NimboEvent::Action::gone, {}, "8", "sfuvideo", media, streams));
    ASSERT_EQ(unknownGone.values().size(), 1u);
    EXPECT_EQ(unknownGone.values()[0], list);

    Recorder<FeedService::Subscribers> gone;
    gone.subscribe(service.updatedSubscribers(list, NimboEvent::Action::gone, {}, "7", "sfuvideo", media, streams));
    ASSERT_TRUE(gone.waitForEnd());
    // If no value came, the failure shows the stream's error.
    ASSERT_EQ(gone.values().size(), 1u) << platform::describe(gone.error());
    ASSERT_EQ(gone.values()[0].size(), 1u);
    EXPECT_TRUE(gone.values()[0][0]->provides("7", "sipcall"));
    EXPECT_EQ(media->count("unsubscribe"), 1u);
    const auto remaining = gone.values()[0];
    // The remaining sipcall subscriber is unsubscribed before the fixture is destroyed.
    for (const auto& subscriber : remaining) subscriber->unsubscribe();
}
