// The room client against the Node media server (tests/servers/media.js --rooms) on TLS: two
// users in one room, one publishing, the other subscribing to its video feed.

#include <gtest/gtest.h>

#include <chrono>

#include "NimboKit/Client/NBLog.hpp"
#include "NimboKit/Client/NimboClient.hpp"
#include "NimboKit/Conference/NimboRoom.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Clients/NimboSocket.hpp"
#include "PipeKit/SocketLog.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/rx/Trace.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"
#include "platform/socketio/Options.hpp"
#include "tests/NimboKit/NimboFakes.hpp"
#include "tests/support/NodeServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/Wait.hpp"
#include "tests/support/LowerLayerDebug.hpp"

using namespace NimboKit;
using namespace std::chrono_literals;
using nimbotest::Recorder;
using platform::Unit;
using testsupport::NodeServer;
using testsupport::waitUntil;
using Json = nlohmann::json;

namespace {

// One user's conference side: its media socket, handlers, services and room.
struct Participant {
    std::shared_ptr<NimboEventHandler> nimbo = std::make_shared<NimboEventHandler>("id");
    std::shared_ptr<MediaStreamEventHandler> streams = std::make_shared<MediaStreamEventHandler>();
    std::shared_ptr<PipeKit::SocketClient> socket;
    std::shared_ptr<NimboRoom> room;
    // participants records room participant events, and lost records connection-lost events.
    Recorder<NimboRoom::ParticipantEvent> participants;
    Recorder<PipeKit::SocketConnectionEvent> lost;
    // Stream events as observed on the main thread, with whether they arrived there.
    std::mutex mutex;
    // Guarded by mutex, because the stream callback and the test thread both touch it.
    std::vector<std::pair<MediaStreamEvent, bool>> streamEvents;
    platform::rx::Disposable streamSubscription;

    // The room's media, login and feed services all share this one socket. The recorders subscribe
    // before any connect, so they miss no event.
    explicit Participant(const std::string& url) {
        socket = NimboClient::createSocket(url, nimbo, false);
        auto media = std::make_shared<NBMediaService>(socket);
        room = NimboRoom::create(socket, {}, {nimbo, streams},
                                 {media, std::make_shared<NBLoginService>(socket), std::make_shared<NBFeedService>()});
        participants.subscribe(room->participantEvent());
        lost.subscribe(room->connectionLost());
        streamSubscription = streams->streamEventChannel().subscribe([this](const MediaStreamEvent& event) {
            std::lock_guard lock(mutex);
            streamEvents.emplace_back(event, platform::dispatch::isMainThread());
        });
    }
    // The stream subscription is disposed first, since its callback captures this. Publishers and
    // subscribers still open are then closed before the socket stops.
    ~Participant() {
        streamSubscription.dispose();
        for (const auto& p : room->publishers()) p->unpublish();
        for (const auto& s : room->subscribers()) s->unsubscribe();
        socket->stop();
    }
    // Returns a copy taken under the lock, so callers can index it while callbacks keep appending.
    std::vector<std::pair<MediaStreamEvent, bool>> events() {
        std::lock_guard lock(mutex);
        return streamEvents;
    }
    // The default token is the one SetUp registers for room "r1". The login must end with exactly
    // one true.
    void logIn(const std::string& user, const std::string& token = "room-token") {
        Recorder<bool> connected;
        connected.subscribe(room->connect(user, "r1", token));
        ASSERT_TRUE(connected.waitForEnd());
        ASSERT_EQ(connected.values(), std::vector<bool>{true}) << platform::describe(connected.error());
    }
};

class MediaServerTest : public ::testing::Test {
protected:
    // Runs once per suite, before any participant opens a TLS connection to the server.
    static void SetUpTestSuite() { testsupport::trustTestCertificateAuthority(); }

    // Starts media.js with --rooms and the test certificate and key. It then creates room "r1"
    // with the token that logIn uses.
    void SetUp() override {
        const auto& certificates = testsupport::testCertificates();
        server = NodeServer::start("media.js", {"--rooms", testsupport::tlsCertArgument(certificates.serverCertificate),
                                                testsupport::tlsKeyArgument(certificates.serverKey)});
        server->command({{"cmd", "room"}, {"room", "r1"}, {"token", "room-token"}});
    }

    std::string url() const { return server->url("https", "/socket.io"); }

    std::unique_ptr<NodeServer> server;
};

}  // namespace

// A publishes video, and B sees the participant, answers the server's offer and gets a remote
// stream. A then unpublishes, and B's stream and subscriber go. Last, the server destroys the
// room.
TEST_F(MediaServerTest, APublishedVideoFeedReachesTheOtherUserAndGoesAgain) {
    Participant a(url());
    Participant b(url());
    a.logIn("ann");
    b.logIn("bob");

    Recorder<Unit> published;
    published.subscribe(a.room->update({FeedConstraint::video}, ConferenceConfiguration::create()));
    ASSERT_TRUE(published.waitForEnd());
    // The server's "published" line carries the feed id that B's events are checked against.
    const auto publishedLine = server->waitForEvent("published");
    ASSERT_TRUE(publishedLine);
    const auto feed = (*publishedLine)["feed"].get<std::string>();
    // The server's answer is accepted: the publisher's connection reaches ICE checking.
    ASSERT_TRUE(waitUntil([&] {
        const auto pc = a.room->publishers().empty() ? nullptr : a.room->publishers()[0]->peerConnection();
        return pc && pc->remoteDescription().has_value();
    }));

    // B's first participant event is "new" for A's feed, and its participant map lists that feed
    // with only "sfuvideo".
    ASSERT_TRUE(b.participants.waitForCount(1));
    EXPECT_EQ(b.participants.values()[0], (NimboRoom::ParticipantEvent{feed, NimboEvent::Action::new_}));
    EXPECT_EQ(b.room->remoteParticipants().value(), (NimboRoom::Participants{{feed, {"sfuvideo"}}}));
    ASSERT_TRUE(server->waitForEvent("answered")) << "B answered the server's offer";
    // The stream is only checked after B has answered and the server logged a completed trickle.
    ASSERT_TRUE(server->waitFor([](const Json& line) { return line["event"] == "trickled" && line["completed"] == true; }));
    ASSERT_TRUE(waitUntil([&] { return !b.events().empty(); }));
    // The first stream event must arrive on the main thread as a remote newStream with one video
    // track.
    const auto [added, onMain] = b.events()[0];
    EXPECT_TRUE(onMain);
    EXPECT_EQ(added.kind(), MediaStreamEvent::Case::newStream);
    EXPECT_EQ(added.stream().feed, feed);
    EXPECT_FALSE(added.stream().local);
    ASSERT_TRUE(added.stream().mediaStream);
    EXPECT_EQ(added.stream().mediaStream->videoTracks().size(), 1u);

    // A stops publishing: B's subscriber goes, its stream is removed on the main thread.
    Recorder<Unit> unpublished;
    // An empty kind list unpublishes A's video publisher.
    unpublished.subscribe(a.room->update({}, ConferenceConfiguration::create()));
    ASSERT_TRUE(unpublished.waitForEnd());
    // B's second participant event is "gone" for the same feed. Its second stream event removes
    // the stream added earlier, again on the main thread.
    ASSERT_TRUE(b.participants.waitForCount(2));
    EXPECT_EQ(b.participants.values()[1], (NimboRoom::ParticipantEvent{feed, NimboEvent::Action::gone}));
    ASSERT_TRUE(waitUntil([&] { return b.events().size() >= 2; }));
    EXPECT_EQ(b.events()[1].first.kind(), MediaStreamEvent::Case::removeStream);
    EXPECT_EQ(b.events()[1].first.stream(), added.stream());
    EXPECT_TRUE(b.events()[1].second);
    ASSERT_TRUE(server->waitForEvent("unsubscribed"));
    EXPECT_TRUE(waitUntil([&] { return b.room->subscribers().empty(); }));

    // The server destroys the room: both sides count as logged out, their sockets stop.
    server->command({{"cmd", "destroy"}, {"room", "r1"}});
    // After the room is destroyed, both rooms report logged out and the server logs two
    // disconnects.
    ASSERT_TRUE(waitUntil([&] { return !a.room->loggedIn() && !b.room->loggedIn(); }));
    ASSERT_TRUE(waitUntil([&] { return server->count("disconnect") == 2u; }));
    Recorder<Unit> left;
    left.subscribe(b.room->disconnect());
    // This is checked without waiting, so disconnect on a room that is already logged out emits
    // its value at once.
    EXPECT_EQ(left.values().size(), 1u);
    EXPECT_EQ(server->count("connection"), 2u) << "the stopped socket does not connect again";
}

// A wrong token is refused with status 401. After the right login, video and audio are published
// and then the room disconnects. The server's request log must end with a single logout, preceded
// by two closes, one per publisher.
TEST_F(MediaServerTest, LogoutAfterTheClosesAndAWrongTokenIsRefused) {
    Participant a(url());
    Recorder<bool> refused;
    refused.subscribe(a.room->connect("ann", "r1", "wrong"));
    ASSERT_TRUE(refused.waitForEnd());
    const auto* error = platform::errorAs<PipeKit::ApiClientError>(refused.error());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 401);

    a.logIn("ann");
    Recorder<Unit> published;
    published.subscribe(a.room->update({FeedConstraint::video, FeedConstraint::audio}, ConferenceConfiguration::create()));
    ASSERT_TRUE(published.waitForEnd());
    ASSERT_TRUE(waitUntil([&] { return server->count("published") == 2u; }));

    Recorder<Unit> left;
    left.subscribe(a.room->disconnect());
    ASSERT_TRUE(left.waitForEnd());
    EXPECT_EQ(left.values().size(), 1u);
    std::vector<std::string> order;
    for (const auto& line : server->lines())
        if (line["event"] == "request") order.push_back(line["request"]);
    // At least three requests are needed for two closes and one logout.
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order.back(), "logout");
    EXPECT_EQ(std::count(order.begin(), order.end(), "logout"), 1);
    EXPECT_EQ(std::count(order.begin(), order.end(), "close"), 2);
    EXPECT_FALSE(a.room->loggedIn());
}

// Opens are held before A publishes, and later opens get a 503 reply. Two "new" feed events are
// then pushed: one with a feed object for "77" on "sfuvideo", and one whose feed is a bare number.
// The wait matches only a close whose payload names feed "77". Terminating the connection must
// reach both participants' lost streams.
TEST_F(MediaServerTest, ADroppedConnectionIsReportedAndARefusedOpenClosesTheFeed) {
    Participant a(url());
    Participant b(url());
    a.logIn("ann");
    b.logIn("bob");
    server->command({{"cmd", "script"}, {"match", {{"request", "open"}}}, {"action", "hold"}});
    Recorder<Unit> published;
    published.subscribe(a.room->update({FeedConstraint::video}, ConferenceConfiguration::create()));
    // The publisher's open is silenced: push a feed for B by hand, and have its open refused.
    server->command({{"cmd", "script"}, {"match", {{"request", "open"}}}, {"action", "reply"}, {"payload", {{"code", 503}}}});
    server->command({{"cmd", "push"}, {"event", "feed"}, {"args", Json::array({Json{{"event", "new"}, {"feed", {{"feed", "77"}, {"medium", "sfuvideo"}}}}})}});
    server->command({{"cmd", "push"}, {"event", "feed"}, {"args", Json::array({Json{{"event", "new"}, {"feed", 77}}})}});
    ASSERT_TRUE(server->waitFor([](const Json& line) {
        // A publisher whose open was refused sends its own "close", without a feed.
        return line["event"] == "request" && line["request"] == "close" && line["payload"].contains("feed") &&
               line["payload"]["feed"] == "77";
    }));

    server->command({{"cmd", "drop"}, {"mode", "terminate"}});
    // Each participant gets one connection-lost event, and A no longer counts as logged in.
    ASSERT_TRUE(a.lost.waitForCount(1));
    ASSERT_TRUE(b.lost.waitForCount(1));
    EXPECT_FALSE(a.room->loggedIn());
}

// SocketLog and NBLog lines at verbose level, plus rx trace lines, are captured while a login and
// a held logout run on a virtual-time scheduler. At 14 s of virtual time the logout has not ended,
// and at 15 s it fails with a timeout. Afterwards the text must mention "login" but never the room
// token.
TEST_F(MediaServerTest, TheRoomTokenReachesNoLogLineOrTraceAndRequestsTimeOutOnVirtualTime) {
    testsupport::LowerLayerDebugOn debugLines;
    auto lines = std::make_shared<platform::log::CapturingDestination>("media.capture");
    lines->outputLevel = platform::log::Level::verbose;
    PipeKit::SocketLog::sharedInstance().add(lines);
    NBLog::sharedInstance().add(lines);
    // The writer holds what it writes into: a socket thread may still trace through its copy of it
    // after the test has put the previous writer back.
    auto traces = std::make_shared<testsupport::Inbox<std::string>>();
    auto previous = platform::rx::setTraceWriter([traces](const std::string& line) { traces->push(line); });

    auto scheduler = platform::rx::VirtualTimeScheduler::create();
    auto handler = std::make_shared<NimboEventHandler>("id");
    // This is a fresh connection over websockets only, with TLS and no reconnects, so one dropped
    // socket stays dropped.
    platform::socketio::Options options;
    options.forceNew = true;
    options.forceWebsockets = true;
    options.secure = true;
    options.reconnects = false;
    options.path = "/socket.io";
    auto socket = PipeKit::NimboSocket::create(url(), options, handler, scheduler);
    NBLoginService login(socket);

    Recorder<bool> first;
    first.subscribe(login.login("ann", "r1", "room-token"));
    // Replies are delivered on the virtual scheduler: run what is due until the login ends.
    ASSERT_TRUE(waitUntil([&] {
        // Advancing by zero runs only the work already due, without moving the virtual clock.
        scheduler->advanceBy(0s);
        return first.ended();
    }));
    EXPECT_EQ(first.values(), std::vector<bool>{true});

    server->command({{"cmd", "script"}, {"match", {{"request", "logout"}}}, {"action", "hold"}});
    Recorder<bool> held;
    held.subscribe(login.logout());
    ASSERT_TRUE(server->waitFor([](const Json& line) { return line["event"] == "request" && line["request"] == "logout"; }));
    // The clock only advances once the timeout is scheduled. Advancing earlier would pass before
    // the timer existed, and the request would never time out.
    ASSERT_TRUE(waitUntil([&] { return scheduler->pendingCount() > 0; }));
    scheduler->advanceBy(14s);
    EXPECT_FALSE(held.ended());
    scheduler->advanceBy(1s);
    ASSERT_TRUE(held.ended());
    const auto* error = platform::errorAs<PipeKit::ApiClientError>(held.error());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), PipeKit::ApiClientError::Case::timeout);
    // The socket is stopped before the writer and destinations are removed, so its last lines are
    // still captured.
    socket->stop();

    platform::rx::setTraceWriter(previous);
    PipeKit::SocketLog::sharedInstance().remove("media.capture");
    NBLog::sharedInstance().remove("media.capture");
    // Log lines and trace lines are joined into one text, which is searched for the request name
    // and the token.
    std::string all;
    for (const auto& line : lines->lines()) all += line + "\n";
    for (const auto& line : traces->all()) all += line + "\n";
    EXPECT_NE(all.find("login"), std::string::npos) << "the request was logged";
    EXPECT_EQ(all.find("room-token"), std::string::npos) << all;
}
