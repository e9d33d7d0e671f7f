/*
 * Tests build a NimboRoom on a fake socket and drive it by pushing feed and destroyed events into
 * its NimboEventHandler. A FakeMediaService records publish, subscribe and close calls and lets
 * the test settle them one by one, and a FakeLoginService can hold logouts. The tests check how
 * feed announcements become the remote-participant map and participant events, how updates add
 * publishers one at a time, and how disconnect orders the media closes, a single logout and the
 * socket's stop. They also cover a room that was destroyed, lost its connection or failed to log
 * out.
 */
#include <gtest/gtest.h>

#include "NimboKit/Conference/NimboRoom.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "tests/NimboKit/MediaKinds.hpp"
#include "tests/NimboKit/NimboFakes.hpp"
#include "tests/ZimKit/FakeSocketClient.hpp"

using namespace NimboKit;
using nimbotest::FakeMediaService;
using nimbotest::Recorder;
using platform::Unit;
using testsupport::waitUntil;
using Json = nlohmann::json;

namespace {

using nimbotest::audio;
using nimbotest::video;

// Logins answer at once; logouts wait for the test when held.
class FakeLoginService : public LoginService {
public:
    // When true, each logout's observer is kept in pendingLogouts for the test to settle with
    // onNext/onCompleted or onError; when false, logout answers true at once.
    bool holdLogout = false;

    // Records "user/in/token" and answers true within the subscribing call, so logIn can check the
    // result right after it subscribes.
    platform::rx::Observable<bool> login(const std::string& user, const std::string& in, const std::string& token) override {
        return platform::rx::Observable<bool>::create([this, user, in, token](const platform::rx::Observer<bool>& observer) {
            {
                std::lock_guard lock(mutex_);
                logins.push_back(user + "/" + in + "/" + token);
            }
            observer.onNext(true);
            observer.onCompleted();
            return platform::rx::Disposable();
        });
    }
    // Every subscription is counted, held or not, so logoutCount tells how many logouts the room
    // sent.
    platform::rx::Observable<bool> logout() override {
        return platform::rx::Observable<bool>::create([this](const platform::rx::Observer<bool>& observer) {
            std::lock_guard lock(mutex_);
            ++logouts;
            if (holdLogout) {
                pendingLogouts.push_back(observer);
            } else {
                observer.onNext(true);
                observer.onCompleted();
            }
            return platform::rx::Disposable();
        });
    }
    int logoutCount() const {
        std::lock_guard lock(mutex_);
        return logouts;
    }

    // One entry per login subscription; QuickUpdatesRunOneAfterAnother reads it to check that the
    // room logged in only once.
    std::vector<std::string> logins;
    std::vector<platform::rx::Observer<bool>> pendingLogouts;

private:
    mutable std::mutex mutex_;
    int logouts = 0;
};

class NimboRoomTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The recorders subscribe right after creation, so every participant event and every write
        // of the participant map is captured.
        room = NimboRoom::create(socket, {}, {nimbo, streams}, {media, login, feedService});
        participantEvents.subscribe(room->participantEvent());
        maps.subscribe(room->remoteParticipants().asObservable());
    }
    // Closes every publisher and subscriber still held by the room when a test ends.
    void TearDown() override {
        for (const auto& p : room->publishers()) p->unpublish();
        for (const auto& s : room->subscribers()) s->unsubscribe();
    }

    // Builds a feed event as the server sends it, with action "new" or "gone" and one feed id and
    // medium, and hands it to the room's handler.
    void feed(const char* action, const std::string& id, const std::string& medium) {
        nimbo->handle({{"incomingEvent", "feed"}, {"event", action}, {"feed", {{"feed", id}, {"medium", medium}}}});
    }
    void logIn() {
        Recorder<bool> connected;
        connected.subscribe(room->connect("ann", "room-1", "room-token"));
        ASSERT_EQ(connected.values(), std::vector<bool>{true});
    }
    // update may finish on other threads, so the helper waits for the stream to end before
    // checking that it carried no error.
    void publish(const std::vector<FeedConstraint>& constraints) {
        Recorder<Unit> updated;
        updated.subscribe(room->update(constraints, ConferenceConfiguration::create()));
        ASSERT_TRUE(updated.waitForEnd());
        ASSERT_FALSE(updated.error());
    }

    std::shared_ptr<NimboEventHandler> nimbo = std::make_shared<NimboEventHandler>("id");
    std::shared_ptr<zimtest::FakeSocketClient> socket = std::make_shared<zimtest::FakeSocketClient>(nimbo);
    std::shared_ptr<MediaStreamEventHandler> streams = std::make_shared<MediaStreamEventHandler>();
    std::shared_ptr<FakeMediaService> media = std::make_shared<FakeMediaService>();
    std::shared_ptr<FakeLoginService> login = std::make_shared<FakeLoginService>();
    std::shared_ptr<NBFeedService> feedService = std::make_shared<NBFeedService>(platform::webrtc::PeerConnectionFactory::create());
    std::shared_ptr<NimboRoom> room;
    Recorder<NimboRoom::ParticipantEvent> participantEvents;
    Recorder<NimboRoom::Participants> maps;
};

using Event = NimboRoom::ParticipantEvent;
// Expected actions of a ParticipantEvent: joining and leaving.
constexpr auto added = NimboEvent::Action::new_;
constexpr auto left = NimboEvent::Action::gone;

}  // namespace

// Participant 5 on two media gives one map entry holding both media and one added event; only the
// video medium reaches the media service as a subscribe. A gone for unknown participant 9, or for
// a medium already gone, changes nothing. The last medium's gone writes the map twice, first with
// 5 holding no media and then without 5, and emits left once.
TEST_F(NimboRoomTest, ParticipantsFollowTheFeedsMediumByMedium) {
    feed("new", "5", "sfuvideo");
    feed("new", "5", "sipcall");
    EXPECT_EQ(room->remoteParticipants().value(), (NimboRoom::Participants{{"5", {"sfuvideo", "sipcall"}}}));
    EXPECT_EQ(participantEvents.values(), (std::vector<Event>{{"5", added}}));
    ASSERT_TRUE(media->waitForCount("subscribe", 1)) << "the video feed is subscribed";
    EXPECT_EQ(room->subscribers().size(), 2u);

    feed("gone", "5", "sfuvideo");
    EXPECT_EQ(room->remoteParticipants().value(), (NimboRoom::Participants{{"5", {"sipcall"}}}));
    feed("gone", "9", "sfuvideo");
    feed("gone", "5", "sfuvideo");
    EXPECT_EQ(participantEvents.values().size(), 1u);

    // Counts the writes so far, so the checks below see exactly the writes caused by the last
    // gone.
    const auto writes = maps.values().size();
    feed("gone", "5", "sipcall");
    EXPECT_EQ(participantEvents.values(), (std::vector<Event>{{"5", added}, {"5", left}}));
    ASSERT_EQ(maps.values().size(), writes + 2);
    EXPECT_EQ(maps.values()[writes], (NimboRoom::Participants{{"5", {}}}));
    EXPECT_TRUE(maps.values().back().empty());
    EXPECT_TRUE(waitUntil([&] { return room->subscribers().empty(); }));
}

// Announcements of a medium are counted: two news need two gones before the participant counts as
// left.
TEST_F(NimboRoomTest, AMediumAnnouncedTwiceNeedsTwoGones) {
    feed("new", "5", "sipcall");
    feed("new", "5", "sipcall");
    feed("gone", "5", "sipcall");
    EXPECT_EQ(participantEvents.values().size(), 1u);
    feed("gone", "5", "sipcall");
    EXPECT_EQ(participantEvents.values(), (std::vector<Event>{{"5", added}, {"5", left}}));
}

// Before login, disconnect emits one value and completes, with no logout and no stop of the
// socket.
TEST_F(NimboRoomTest, DisconnectBeforeLoginSendsNothing) {
    Recorder<Unit> done;
    done.subscribe(room->disconnect());
    EXPECT_EQ(done.values().size(), 1u);
    EXPECT_TRUE(done.completed());
    EXPECT_EQ(login->logoutCount(), 0);
    EXPECT_EQ(socket->stopCount(), 0);
}

// With acknowledgements held, disconnect's unpublish and two unsubscribes stay pending. After two
// of them are acknowledged there is still no logout; the third one failing also counts as settled.
// Only then are exactly one logout and one socket stop sent. A second disconnect emits but sends
// nothing.
TEST_F(NimboRoomTest, DisconnectSendsOneLogoutAfterEveryCloseSettled) {
    logIn();
    publish({video});
    feed("new", "5", "sfuvideo");
    feed("new", "6", "sfuvideo");
    ASSERT_TRUE(media->waitForCount("subscribe", 2));
    media->holdAcknowledgements = true;

    Recorder<Unit> done;
    done.subscribe(room->disconnect());
    ASSERT_TRUE(media->waitForCount("unpublish", 1));
    ASSERT_TRUE(media->waitForCount("unsubscribe", 2));
    media->acknowledge(*media->pending("unsubscribe"));
    media->acknowledge(*media->pending("unpublish"));
    EXPECT_EQ(login->logoutCount(), 0) << "a close is still open";
    media->fail(*media->pending("unsubscribe"), std::make_exception_ptr(PipeKit::ApiClientError::timeout()));
    ASSERT_TRUE(done.waitForEnd());
    EXPECT_EQ(done.values().size(), 1u);
    EXPECT_EQ(login->logoutCount(), 1);
    EXPECT_FALSE(room->loggedIn());
    EXPECT_EQ(socket->stopCount(), 1);

    Recorder<Unit> again;
    again.subscribe(room->disconnect());
    EXPECT_EQ(again.values().size(), 1u);
    EXPECT_EQ(login->logoutCount(), 1);
}

// Between the hang-up and the logout's reply a feed is announced: subscribing to it would leave a
// live connection behind the logout.
TEST_F(NimboRoomTest, AFeedAnnouncedDuringTheTearDownIsIgnored) {
    // The logout is held, so feed 7 arrives between disconnect and the logout's reply: it gets no
    // subscriber, no subscribe call and no participant event, before or after the logout
    // completes.
    logIn();
    login->holdLogout = true;
    Recorder<Unit> done;
    done.subscribe(room->disconnect());
    ASSERT_EQ(login->logoutCount(), 1);
    feed("new", "7", "sfuvideo");
    EXPECT_TRUE(room->subscribers().empty());
    EXPECT_EQ(media->count("subscribe"), 0u);
    EXPECT_TRUE(participantEvents.values().empty());
    login->pendingLogouts[0].onNext(true);
    login->pendingLogouts[0].onCompleted();
    ASSERT_TRUE(done.waitForEnd());
    EXPECT_EQ(media->count("subscribe"), 0u);
}

// The server refused the publisher's "open", which withdrew it: asking for the same kinds again
// publishes again instead of counting the withdrawn one.
TEST_F(NimboRoomTest, AWithdrawnPublisherCountsAsMissing) {
    // The publish fails with status 500 and the refused publisher drops its peer connection. The
    // next update for video publishes again with a new publisher instead of keeping the refused
    // one.
    logIn();
    publish({video});
    ASSERT_TRUE(media->waitForCount("publish", 1));
    const auto refused = room->publishers().at(0);
    media->fail(*media->pending("publish"), std::make_exception_ptr(PipeKit::ApiClientError::badStatus(500)));
    ASSERT_TRUE(waitUntil([&] { return !refused->peerConnection(); }));
    publish({video});
    EXPECT_TRUE(media->waitForCount("publish", 2));
    const auto publishers = room->publishers();
    ASSERT_EQ(publishers.size(), 1u);
    EXPECT_NE(publishers[0], refused);
}

// A logout that ends in an error still ends disconnect with one value, a logged-out room and one
// socket stop.
TEST_F(NimboRoomTest, AFailedLogoutStillCleans) {
    logIn();
    login->holdLogout = true;
    Recorder<Unit> done;
    done.subscribe(room->disconnect());
    ASSERT_EQ(login->pendingLogouts.size(), 1u);
    login->pendingLogouts[0].onError(std::make_exception_ptr(PipeKit::ApiClientError::timeout()));
    ASSERT_TRUE(done.waitForEnd());
    EXPECT_EQ(done.values().size(), 1u);
    EXPECT_FALSE(room->loggedIn());
    EXPECT_EQ(socket->stopCount(), 1);
}

// A destroyed event logs the room out, stops the socket and completes the stream channel. A later
// disconnect sends no logout and no close, and a later update fails without publishing again.
TEST_F(NimboRoomTest, ADestroyedRoomCountsAsLoggedOutAndSendsNothingMore) {
    logIn();
    publish({audio});
    feed("new", "5", "sfuvideo");
    // The publisher's offer comes from the engine's thread: let it reach the server before the
    // room goes, so the count below tells only whether the later update published again.
    ASSERT_TRUE(media->waitForCount("publish", 1));
    ASSERT_TRUE(media->waitForCount("subscribe", 1));
    Recorder<MediaStreamEvent> channel;
    channel.subscribe(streams->streamPublisher().asObservable());
    nimbo->handle({{"incomingEvent", "destroyed"}});

    EXPECT_FALSE(room->loggedIn());
    EXPECT_EQ(socket->stopCount(), 1);
    EXPECT_TRUE(channel.completed());
    const auto sent = media->sent().size();
    Recorder<Unit> done;
    done.subscribe(room->disconnect());
    EXPECT_EQ(done.values().size(), 1u);
    EXPECT_EQ(login->logoutCount(), 0);
    EXPECT_EQ(media->sent().size(), sent) << "no close on a stopped socket: it would connect again";

    Recorder<Unit> update;
    update.subscribe(room->update({video}, ConferenceConfiguration::create()));
    ASSERT_TRUE(update.waitForEnd());
    EXPECT_TRUE(update.error());
    EXPECT_EQ(media->count("publish"), 1u);
}

// A connected event reports nothing. A disconnected event is reported once and leaves the room
// logged out, so the following disconnect sends no logout.
TEST_F(NimboRoomTest, ALostConnectionIsReportedUpward) {
    logIn();
    Recorder<PipeKit::SocketConnectionEvent> lost;
    lost.subscribe(room->connectionLost());
    socket->emit(PipeKit::SocketConnectionEvent::connected());
    EXPECT_TRUE(lost.values().empty());
    socket->emit(PipeKit::SocketConnectionEvent::disconnected());
    ASSERT_EQ(lost.values().size(), 1u);
    EXPECT_FALSE(room->loggedIn());
    Recorder<Unit> done;
    done.subscribe(room->disconnect());
    EXPECT_EQ(done.values().size(), 1u);
    EXPECT_EQ(login->logoutCount(), 0);
}

// Three updates are subscribed without waiting and run in order. The second video request reuses
// the first one's publisher, and the third adds only audio: two publishers, two publish calls and
// a single login.
TEST_F(NimboRoomTest, QuickUpdatesRunOneAfterAnother) {
    logIn();
    Recorder<Unit> first;
    Recorder<Unit> second;
    Recorder<Unit> third;
    const auto configuration = ConferenceConfiguration::create();
    first.subscribe(room->update({video}, configuration));
    second.subscribe(room->update({video}, configuration));
    third.subscribe(room->update({video, audio}, configuration));
    ASSERT_TRUE(first.waitForEnd());
    ASSERT_TRUE(second.waitForEnd());
    ASSERT_TRUE(third.waitForEnd());
    const auto publishers = room->publishers();
    ASSERT_EQ(publishers.size(), 2u);
    // The offers go out asynchronously, once the engine made them.
    EXPECT_TRUE(media->waitForCount("publish", 2));
    EXPECT_EQ(media->count("publish"), 2u) << "one video and one audio publisher, never two video ones";
    EXPECT_EQ(login->logins, std::vector<std::string>{"ann/room-1/room-token"});
}
