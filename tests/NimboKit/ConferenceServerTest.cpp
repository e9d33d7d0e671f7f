// Two users' conferences end to end: the media clients against the Node signalling server
// (tests/servers/signalling.js) and the Node media server with its rooms (tests/servers/media.js
// --rooms, over TLS from the test authority). Rooms name a media server of their own; the media
// sockets are pointed at the test server instead.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "NimboKit/Client/NBLog.hpp"
#include "NimboKit/Client/NimboClient.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Clients/ZimSocket.hpp"
#include "PipeKit/SocketLog.hpp"
#include "platform/rx/Trace.hpp"
#include "tests/NimboKit/MediaKinds.hpp"
#include "tests/support/NodeServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/Wait.hpp"
#include "tests/support/LowerLayerDebug.hpp"

namespace {

using namespace NimboKit;
using Json = nlohmann::json;
using platform::Unit;
using testsupport::Inbox;
using testsupport::NodeServer;
using testsupport::waitUntil;
using State = Conference::State;

using nimbotest::audio;
using nimbotest::video;

// The end of one subscription, handed over from the sockets' threads.
template <class T>
struct Outcome {
    // Exactly one of `value`, `error` and `completed` is set, depending on which observer callback
    // produced this outcome.
    std::optional<T> value;
    std::exception_ptr error;
    bool completed = false;
};

// Subscribes, waits for the first `next`, `error` or `completed` through a shared inbox, then
// disposes, so only the first element of a stream is ever seen. An empty wait result gives an
// empty `Outcome` and a test failure.
template <class T>
Outcome<T> await(const platform::rx::Observable<T>& stream) {
    // The inbox is shared with the callbacks, so a delivery still running after disposal has a
    // live target.
    auto inbox = std::make_shared<Inbox<Outcome<T>>>();
    auto subscription = stream.subscribe([inbox](const T& v) { inbox->push({v, nullptr, false}); },
                                         [inbox](std::exception_ptr e) { inbox->push({std::nullopt, e, false}); },
                                         [inbox] { inbox->push({std::nullopt, nullptr, true}); });
    auto first = inbox->waitForNext();
    // Disposing before returning stops further emissions into an inbox nobody reads any more.
    subscription.dispose();
    if (!first) {
        ADD_FAILURE() << "no result in time";
        return {};
    }
    return *first;
}

// What a conference's streams delivered. The inboxes belong to the subscriptions (a delivery may
// still be under way when the watcher goes).
struct ConferenceWatch {
    std::shared_ptr<Inbox<MediaStreamEvent>> streams = std::make_shared<Inbox<MediaStreamEvent>>();
    std::shared_ptr<Inbox<std::string>> cancellations = std::make_shared<Inbox<std::string>>();
    platform::rx::DisposeBag bag;

    explicit ConferenceWatch(const std::shared_ptr<Conference>& conference) {
        // Both subscriptions end when `bag` goes with the watcher; the inboxes outlive them
        // through the captured pointers.
        conference->streamEventChannel().subscribe([inbox = streams](const MediaStreamEvent& e) { inbox->push(e); }).disposed(bag);
        conference->cancelInvitationEvent().subscribe([inbox = cancellations](const std::string& id) { inbox->push(id); }).disposed(bag);
    }

    // The next event of `kind` for a stream of that kind, from `feed` (a remote one) or local (none).
    std::optional<MediaStreamEvent> waitFor(MediaStreamEvent::Case kind, FeedConstraint constraint,
                                            const std::optional<std::string>& feed) {
        return streams->waitFor([&](const MediaStreamEvent& e) {
            // A local stream has no feed, so `local` must equal `!feed`. Passing `nullopt` matches
            // only the conference's own stream, and passing a feed id matches only a remote stream
            // from that feed.
            return e.kind() == kind && e.stream().constraint == constraint && e.stream().feed == feed && e.stream().local == !feed;
        });
    }
};

// One signalling user with its media client; the conferences others invite it to are collected.
struct User {
    std::string name;
    std::shared_ptr<ZimKit::ZimClient> zim;
    std::shared_ptr<NimboClient> client;
    std::shared_ptr<Inbox<IncomingConference>> incoming = std::make_shared<Inbox<IncomingConference>>();
    platform::rx::DisposeBag bag;

    ~User() {
        // The bag is reset first so the invitation subscription stops before logout. Logout is
        // awaited so the user is logged out before its client pointers are released.
        bag = platform::rx::DisposeBag();
        if (client) await(client->logout());
    }
};

class ConferenceServerTest : public ::testing::Test {
protected:
    // Keeps the lower-layer debug lines on for as long as the fixture lives, so they reach the
    // captured logs.
    testsupport::LowerLayerDebugOn debugLines_;
    // Trusts the test certificate authority once per suite, so the media client accepts the media
    // server's TLS certificate.
    static void SetUpTestSuite() { testsupport::trustTestCertificateAuthority(); }

    // Logs and traces are captured before either server starts, so `output()` sees everything the
    // test produces. The media server runs its rooms over TLS with the test certificate and key,
    // and the signalling server runs with pings off.
    void SetUp() override {
        PipeKit::SocketLog::sharedInstance().add(logs);
        NBLog::sharedInstance().add(logs);
        // The previous trace writer is kept and restored in `TearDown`.
        previousWriter = platform::rx::setTraceWriter([traces = traces](const std::string& line) { traces->push(line); });
        const auto& certificates = testsupport::testCertificates();
        media = NodeServer::start("media.js", {"--rooms", testsupport::tlsCertArgument(certificates.serverCertificate),
                                               testsupport::tlsKeyArgument(certificates.serverKey)});
        signalling = NodeServer::start("signalling.js", {"--ping-interval=0"});
    }

    void TearDown() override {
        // Conferences are released before the users, so each user's destructor logs out with no
        // test-held conference left. The log destinations are then removed by the name `logs` was
        // created with.
        conferences.clear();
        alice.reset();
        bob.reset();
        platform::rx::setTraceWriter(previousWriter);
        PipeKit::SocketLog::sharedInstance().remove("conference-e2e");
        NBLog::sharedInstance().remove("conference-e2e");
    }

    // An optional socket factory replaces the default signalling socket. The media client's
    // factory ignores the URL it is given and always connects to the test media server. A failed
    // connect is recorded as a test failure, but the user is still returned.
    std::unique_ptr<User> loggedIn(const std::string& name, ZimKit::ZimClient::SocketFactory sockets = nullptr) {
        auto user = std::make_unique<User>();
        user->name = name;
        user->zim = sockets ? ZimKit::ZimClient::create(signalling->url("ws", "/zim"), std::move(sockets))
                            : ZimKit::ZimClient::create(signalling->url("ws", "/zim"));
        const auto mediaUrl = media->url("https", "/socket.io");
        user->client = NimboClient::create(user->zim, [mediaUrl](const std::string&, const std::shared_ptr<NimboEventHandler>& handler) {
            return NimboClient::createSocket(mediaUrl, handler, false);
        });
        // Every conference someone invites this user to lands in `incoming`, where the tests take
        // them in arrival order.
        user->client->events()
            .conference.subscribe([inbox = user->incoming](const IncomingConference& c) { inbox->push(c); })
            .disposed(user->bag);
        const auto connected = await(user->client->connect(name, name + "-login-token"));
        EXPECT_TRUE(connected.value) << platform::describe(connected.error);
        return user;
    }

    // The media-room feed id the server gave `username` at its latest login.
    std::string feedOf(const std::string& username) {
        // Searches the media server's output for a `joined` line for `username` and returns its
        // feed. It returns empty text when no such line arrives.
        const auto joined = media->waitFor([&](const Json& line) { return line["event"] == "joined" && line["username"] == username; });
        EXPECT_TRUE(joined) << username << " never joined the media room";
        return joined ? (*joined)["feed"].get<std::string>() : std::string();
    }

    // Bob accepts `aliceConference`'s invitation `id` by joining it with its kinds; his conference.
    std::shared_ptr<Conference> inviteAndJoin(const std::shared_ptr<Conference>& aliceConference, const std::string& id,
                                              const std::vector<FeedConstraint>& kinds) {
        // The invitation's answer is collected in its own inbox, because it arrives only after
        // Bob's join, which `await` below blocks on.
        auto accepted = std::make_shared<Inbox<Outcome<ZimKit::InvitationResponse>>>();
        auto invitation = aliceConference->invite(id, "bob", kinds, std::nullopt)
                              .subscribe([accepted](const ZimKit::InvitationResponse& r) { accepted->push({r, nullptr, false}); },
                                         [accepted](std::exception_ptr e) { accepted->push({std::nullopt, e, false}); });
        const auto incoming = bob->incoming->waitForNext();
        EXPECT_TRUE(incoming) << "Bob got no invitation";
        if (!incoming) return nullptr;
        auto conference = keep(incoming->conference);
        // Bob joins without kinds of his own; the kinds were sent with the invitation.
        const auto joined = await(conference->join(std::nullopt, ConferenceConfiguration::create()));
        EXPECT_TRUE(joined.value) << platform::describe(joined.error);
        const auto acceptance = accepted->waitForNext();
        // Bob's join is what answers the invitation, so acceptance is checked only after it.
        EXPECT_TRUE(acceptance && acceptance->value) << "the join accepts the invitation";
        invitation.dispose();
        return conference;
    }

    // Holds each conference until `TearDown` clears the list, so none is destroyed while its
    // streams are still watched.
    std::shared_ptr<Conference> keep(std::shared_ptr<Conference> conference) {
        conferences.push_back(conference);
        return conference;
    }

    // Everything the transports and the media client logged and traced so far.
    std::string output() const {
        // Log lines come first, then trace lines, each ending with a newline, so a search covers
        // both.
        std::string out;
        for (const auto& line : logs->lines()) out += line + "\n";
        for (const auto& line : traces->all()) out += line + "\n";
        return out;
    }

    // The destination's name is the one `TearDown` uses to remove it from both loggers.
    std::shared_ptr<platform::log::CapturingDestination> logs = std::make_shared<platform::log::CapturingDestination>("conference-e2e");
    std::shared_ptr<Inbox<std::string>> traces = std::make_shared<Inbox<std::string>>();
    platform::rx::TraceWriter previousWriter;
    std::unique_ptr<NodeServer> media;
    std::unique_ptr<NodeServer> signalling;
    std::unique_ptr<User> alice;
    std::unique_ptr<User> bob;
    std::vector<std::shared_ptr<Conference>> conferences;
};

// A join counts as done only when it delivered a value, not on a bare completion or an error.
bool joinedWith(const Outcome<Unit>& outcome) { return outcome.value.has_value(); }

}  // namespace

TEST_F(ConferenceServerTest, TwoUsersSeeEachOthersMediaUpdateRecordAndLeave) {
    alice = loggedIn("alice");
    bob = loggedIn("bob");

    // Alice makes a conference and joins it with audio and video.
    const auto created = await(alice->client->createConference());
    ASSERT_TRUE(created.value) << platform::describe(created.error);
    auto aliceConference = keep(*created.value);
    ConferenceWatch aliceSees(aliceConference);
    // A freshly created conference waits until its owner joins.
    EXPECT_EQ(aliceConference->state(), State::waiting);
    // The room token is kept so the end of the test can check that it never reached the logs or
    // traces.
    const auto roomToken = aliceConference->room().token.value_or("");
    ASSERT_FALSE(roomToken.empty());
    const auto aliceJoined = await(aliceConference->join(std::vector<FeedConstraint>{audio, video}, ConferenceConfiguration::create()));
    ASSERT_TRUE(joinedWith(aliceJoined)) << platform::describe(aliceJoined.error);
    EXPECT_EQ(aliceConference->state(), State::joined);
    // Feed ids come from the media server's output and serve as the keys for remote streams and
    // participants below.
    const auto aliceFeed = feedOf("alice");
    ASSERT_TRUE(aliceSees.waitFor(MediaStreamEvent::Case::newStream, video, std::nullopt)) << "her own camera stream";
    ASSERT_TRUE(aliceSees.waitFor(MediaStreamEvent::Case::newStream, audio, std::nullopt));

    // She invites Bob, who receives the invitation as a conference on the same room.
    auto invitation = std::make_shared<Inbox<Outcome<ZimKit::InvitationResponse>>>();
    // The subscription is kept until Bob has left, because the acceptance arrives only after his
    // join.
    auto invited = aliceConference->invite("inv-bob", "bob", {audio, video}, std::nullopt)
                       .subscribe([invitation](const ZimKit::InvitationResponse& r) { invitation->push({r, nullptr, false}); },
                                  [invitation](std::exception_ptr e) { invitation->push({std::nullopt, e, false}); });
    const auto incoming = bob->incoming->waitForNext();
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->caller, "alice");
    auto bobConference = keep(incoming->conference);
    ConferenceWatch bobSees(bobConference);
    // Bob's conference is marked as invited, and its room and owner come from Alice's conference.
    EXPECT_TRUE(bobConference->invited());
    EXPECT_EQ(bobConference->room().roomID, aliceConference->room().roomID);
    EXPECT_EQ(bobConference->owner(), "alice");

    // Bob previews (logged in to the media room, publishing nothing), then joins with both kinds.
    const auto previewed = await(bobConference->previewMedia());
    ASSERT_TRUE(previewed.value) << platform::describe(previewed.error);
    EXPECT_EQ(bobConference->state(), State::preview);
    const auto bobFeed = feedOf("bob");
    const auto bobJoined = await(bobConference->join(std::vector<FeedConstraint>{video, audio}, ConferenceConfiguration::create()));
    ASSERT_TRUE(joinedWith(bobJoined)) << platform::describe(bobJoined.error);
    EXPECT_EQ(bobConference->state(), State::joined);
    // One media login per user gives 2, so Bob's preview and join share a single login.
    EXPECT_EQ(media->count("joined"), 2u) << "the preview's login is the join's: one media login for Bob";
    const auto accepted = invitation->waitForNext();
    ASSERT_TRUE(accepted && accepted->value) << "the join accepts the invitation";
    EXPECT_EQ(accepted->value->fromAddress, "alice");
    EXPECT_EQ(accepted->value->toAddress, "bob");

    // Each sees the other's video as a remote stream carrying a video track; audio feeds get no
    // connection of their own, they show in the participants' kinds.
    const auto atBob = bobSees.waitFor(MediaStreamEvent::Case::newStream, video, aliceFeed);
    ASSERT_TRUE(atBob) << "Bob sees Alice's video";
    ASSERT_TRUE(atBob->stream().mediaStream);
    EXPECT_EQ(atBob->stream().mediaStream->videoTracks().size(), 1u);
    const auto atAlice = aliceSees.waitFor(MediaStreamEvent::Case::newStream, video, bobFeed);
    ASSERT_TRUE(atAlice) << "Alice sees Bob's video";
    ASSERT_TRUE(atAlice->stream().mediaStream);
    EXPECT_EQ(atAlice->stream().mediaStream->videoTracks().size(), 1u);
    // Exactly one video and one audio in any order, since Alice joined with audio then video and
    // Bob with video then audio.
    const auto bothKinds = [](const std::vector<FeedConstraint>& kinds) {
        return kinds.size() == 2 && std::count(kinds.begin(), kinds.end(), video) == 1 &&
               std::count(kinds.begin(), kinds.end(), audio) == 1;
    };
    // Polled, because participant kinds arrive later through room updates.
    EXPECT_TRUE(waitUntil([&] {
        const auto kinds = aliceConference->remoteParticipantsConstraints();
        return kinds && kinds->count(bobFeed) && bothKinds(kinds->at(bobFeed));
    }));
    EXPECT_TRUE(waitUntil([&] {
        const auto kinds = bobConference->remoteParticipantsConstraints();
        return kinds && kinds->count(aliceFeed) && bothKinds(kinds->at(aliceFeed));
    }));
    EXPECT_EQ(bobConference->remoteParticipants(), std::vector<std::string>{aliceFeed});
    // Subscribed before Bob leaves, so the removal cannot pass unseen.
    ASSERT_TRUE(aliceConference->participantRemovedEvent());
    auto removed = std::make_shared<Inbox<std::string>>();
    auto removedWatch =
        aliceConference->participantRemovedEvent()->subscribe([removed](const std::string& feed) { removed->push(feed); });

    // Bob goes down to audio only: Alice's subscription to his video ends, its stream goes.
    const auto updated = await(bobConference->update({audio}, ConferenceConfiguration::create()));
    ASSERT_TRUE(updated.value) << platform::describe(updated.error);
    // The `nullopt` feed means Bob's own local video stream.
    ASSERT_TRUE(bobSees.waitFor(MediaStreamEvent::Case::removeStream, video, std::nullopt)) << "his own camera stream goes";
    ASSERT_TRUE(aliceSees.waitFor(MediaStreamEvent::Case::removeStream, video, bobFeed));
    EXPECT_TRUE(waitUntil([&] {
        const auto kinds = aliceConference->remoteParticipantsConstraints();
        return kinds && kinds->count(bobFeed) && kinds->at(bobFeed) == std::vector<FeedConstraint>{audio};
    }));
    // After the update only the audio publisher is left.
    ASSERT_EQ(bobConference->nimboRoom()->publishers().size(), 1u);
    EXPECT_EQ(bobConference->nimboRoom()->publishers()[0]->constraint(), audio);

    // Alice records: her reply and Bob's room update both say so; then she stops.
    ASSERT_TRUE(await(aliceConference->startRecording()).value);
    // Alice's flag follows her own reply at once, while Bob's follows a room update and is
    // therefore polled.
    EXPECT_TRUE(aliceConference->recording());
    EXPECT_TRUE(waitUntil([&] { return bobConference->recording(); }));
    ASSERT_TRUE(await(aliceConference->stopRecording()).value);
    EXPECT_FALSE(aliceConference->recording());
    EXPECT_TRUE(waitUntil([&] { return !bobConference->recording(); }));

    // Bob leaves: his media goes down before he reads disconnected, Alice loses him.
    const auto bobPublisher = bobConference->nimboRoom()->publishers()[0];
    const auto left = await(bobConference->leave());
    EXPECT_TRUE(left.value) << platform::describe(left.error);
    EXPECT_EQ(bobConference->state(), State::disconnected);
    // Polled, since the media tear-down may finish after the state has already read
    // `disconnected`.
    EXPECT_TRUE(waitUntil([&] { return !bobPublisher->peerConnection(); }));
    const auto gone = removed->waitForNext();
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, bobFeed);
    EXPECT_TRUE(waitUntil([&] { return !aliceConference->isParticipant("bob"); })) << "the room update reached Alice";
    EXPECT_TRUE(aliceConference->remoteParticipants().empty());
    removedWatch.dispose();
    invited.dispose();

    // Alice leaves last: the media room is empty, her publications withdrawn.
    EXPECT_TRUE(await(aliceConference->leave()).value);
    EXPECT_EQ(aliceConference->state(), State::disconnected);
    EXPECT_TRUE(media->waitFor([&](const Json& line) { return line["event"] == "left" && line["username"] == "alice"; }));
    // The media server's own publisher list for the room confirms that nothing is left published.
    media->command({{"cmd", "publishers"}, {"room", aliceConference->room().roomID}});
    const auto publishers = media->waitForEvent("publishers");
    ASSERT_TRUE(publishers);
    EXPECT_TRUE((*publishers)["feeds"].empty()) << *publishers;

    // Neither the room token nor an ICE credential may appear in any captured log or trace line.
    const auto everything = output();
    EXPECT_EQ(everything.find(roomToken), std::string::npos) << "the room token reached a log line or trace";
    EXPECT_EQ(everything.find("turn-credential"), std::string::npos) << "an ICE credential reached a log line or trace";
}

TEST_F(ConferenceServerTest, DeclineCancelAndExpel) {
    alice = loggedIn("alice");
    bob = loggedIn("bob");
    const auto created = await(alice->client->createConference());
    ASSERT_TRUE(created.value) << platform::describe(created.error);
    auto aliceConference = keep(*created.value);

    // Bob declines: Alice's invitation fails with his code, he joined nothing.
    auto declined = std::make_shared<Inbox<Outcome<ZimKit::InvitationResponse>>>();
    auto first = aliceConference->invite("inv-1", "bob", {video}, std::nullopt)
                     .subscribe([declined](const ZimKit::InvitationResponse& r) { declined->push({r, nullptr, false}); },
                                [declined](std::exception_ptr e) { declined->push({std::nullopt, e, false}); });
    auto incoming = bob->incoming->waitForNext();
    ASSERT_TRUE(incoming);
    auto declinedConference = keep(incoming->conference);
    // The code given to `declineInvitation` must come back as the status of Alice's invitation
    // error.
    declinedConference->declineInvitation(603);
    EXPECT_EQ(declinedConference->state(), State::disconnected);
    const auto refusal = declined->waitForNext();
    ASSERT_TRUE(refusal);
    ASSERT_TRUE(refusal->error) << "a declined invitation is no acceptance";
    const auto* status = platform::errorAs<PipeKit::ApiClientError>(refusal->error);
    ASSERT_TRUE(status) << platform::describe(refusal->error);
    EXPECT_EQ(status->status(), 603);
    // A declined invitation leads to no media login.
    EXPECT_EQ(media->count("joined"), 0u);
    EXPECT_FALSE(aliceConference->isParticipant("bob"));

    // Alice cancels a second invitation: Bob's conference for it hears of it.
    auto cancelled = aliceConference->invite("inv-2", "bob", {audio}, std::nullopt).subscribe([](const auto&) {}, [](auto) {});
    incoming = bob->incoming->waitForNext();
    ASSERT_TRUE(incoming);
    auto cancelledConference = keep(incoming->conference);
    ConferenceWatch bobSees(cancelledConference);
    // Cancels by invitation id; Bob's conference for that invitation must hear the same id.
    aliceConference->cancelInvitation("inv-2");
    const auto cancellation = bobSees.cancellations->waitForNext();
    ASSERT_TRUE(cancellation);
    EXPECT_EQ(*cancellation, "inv-2");
    cancelled.dispose();
    first.dispose();

    // A third invitation is accepted by Bob's join; then Alice expels him from the room.
    ASSERT_TRUE(inviteAndJoin(aliceConference, "inv-3", {audio}));
    const auto roomID = aliceConference->room().roomID;
    // Asks the signalling server, through Bob's own room service, which rooms he belongs to.
    const auto bobsRooms = [&] {
        std::vector<std::string> ids;
        const auto rooms = await(bob->zim->roomService()->rooms());
        EXPECT_TRUE(rooms.value) << platform::describe(rooms.error);
        for (const auto& room : rooms.value.value_or(std::vector<ZimKit::Room>{})) ids.push_back(room.roomID);
        return ids;
    };
    EXPECT_EQ(bobsRooms(), std::vector<std::string>{roomID}) << "the acceptance made Bob a participant";
    // After the expulsion Alice's view and the server's count both drop Bob.
    const auto expelled = await(aliceConference->expel("bob"));
    ASSERT_TRUE(expelled.value) << platform::describe(expelled.error);
    EXPECT_FALSE(aliceConference->isParticipant("bob"));
    EXPECT_EQ(aliceConference->room().participants, std::vector<std::string>{"alice"});
    EXPECT_TRUE(bobsRooms().empty()) << "the server no longer counts Bob in the room";
}

TEST_F(ConferenceServerTest, ADestroyedRoomDisconnectsBothConferencesWithTheirMediaDown) {
    alice = loggedIn("alice");
    bob = loggedIn("bob");
    const auto created = await(alice->client->createConference());
    ASSERT_TRUE(created.value) << platform::describe(created.error);
    auto aliceConference = keep(*created.value);
    ASSERT_TRUE(await(aliceConference->join(std::vector<FeedConstraint>{video}, ConferenceConfiguration::create())).value);
    auto bobConference = inviteAndJoin(aliceConference, "inv-1", {video, audio});
    ASSERT_TRUE(bobConference);
    std::vector<std::shared_ptr<Publisher>> publishers;
    for (const auto& conference : {aliceConference, bobConference})
        for (const auto& publisher : conference->nimboRoom()->publishers()) publishers.push_back(publisher);
    // Alice publishes video and Bob publishes video and audio, giving 3 publishers.
    ASSERT_EQ(publishers.size(), 3u);

    // The room is destroyed from the server side; neither client asked for it.
    signalling->command({{"cmd", "destroyRoom"}, {"room", aliceConference->room().roomID}});
    EXPECT_TRUE(waitUntil([&] {
        return aliceConference->state() == State::disconnected && bobConference->state() == State::disconnected;
    }));
    // A publisher step still running on an engine thread puts the tear-down right behind it.
    for (const auto& publisher : publishers)
        EXPECT_TRUE(waitUntil([&] { return !publisher->peerConnection(); })) << publisher->description();
    // The media server must also see both users leave the room.
    EXPECT_TRUE(media->waitFor([](const Json& line) { return line["event"] == "left" && line["username"] == "alice"; }));
    EXPECT_TRUE(media->waitFor([](const Json& line) { return line["event"] == "left" && line["username"] == "bob"; }));
}

// The signalling path goes silent (the network keeps taking writes, nothing comes back) just
// before Alice hangs up with an invitation still pending. The leave times out; the check that
// follows goes unanswered and cuts the connection; the client reconnects and logs in again; then
// the leave reaches the room and the cancellation reaches Bob. Short request and check times keep
// the test quick; the idle time stays long, so only the check can notice the dead path.
TEST_F(ConferenceServerTest, ASilentPathHoldsTheLeaveAndTheCancellationUntilTheSessionIsBack) {
    using namespace std::chrono_literals;
    // Only Alice's socket gets the short request and check times and the quick reconnects; Bob
    // keeps the defaults.
    alice = loggedIn("alice", [](const std::string& url, const std::shared_ptr<PipeKit::SocketEventHandler>& handler)
                                  -> std::shared_ptr<PipeKit::SocketClient> {
        PipeKit::ZimSocketTiming timing;
        timing.requestTimeout = 2s;
        timing.probeTimeout = 1s;
        timing.firstReconnectDelay = 50ms;
        timing.reconnectPeriod = 50ms;
        return PipeKit::ZimSocket::create(url, handler, nullptr, timing);
    });
    bob = loggedIn("bob");
    // Alice's login line carries her connection's client id, which is used both to stall it and to
    // tell the new connection apart.
    const auto aliceLogin = signalling->waitFor(
        [](const Json& line) { return line.value("event", "") == "login" && line.value("username", "") == "alice"; });
    ASSERT_TRUE(aliceLogin);
    const auto created = await(alice->client->createConference());
    ASSERT_TRUE(created.value) << platform::describe(created.error);
    auto aliceConference = keep(*created.value);
    const auto roomID = aliceConference->room().roomID;
    // The invitation stays pending, so cancelling it later has something to cancel.
    auto invited = aliceConference->invite("inv-silent", "bob", {audio}, std::nullopt).subscribe([](const auto&) {}, [](auto) {});
    const auto incoming = bob->incoming->waitForNext();
    ASSERT_TRUE(incoming);
    auto bobConference = keep(incoming->conference);
    ConferenceWatch bobSees(bobConference);

    // From here on, Alice's connection takes writes but gets no answers.
    signalling->command({{"cmd", "stall"}, {"client", (*aliceLogin)["client"]}});
    // The cancel and the leave are both issued while the path is silent.
    aliceConference->cancelInvitation("inv-silent");
    // The leave is expected to succeed in the end, once it has gone out again on the reconnected
    // session.
    const auto hungUp = await(aliceConference->leave());
    EXPECT_TRUE(hungUp.value) << platform::describe(hungUp.error);

    // A login for Alice from a different client id shows that the dead connection was replaced.
    const auto loggedInAgain = signalling->waitFor([&](const Json& line) {
        return line.value("event", "") == "login" && line.value("username", "") == "alice" &&
               line["client"] != (*aliceLogin)["client"];
    });
    ASSERT_TRUE(loggedInAgain) << "the dead connection was replaced";
    EXPECT_TRUE(signalling->waitFor([&](const Json& line) {
        return line.value("event", "") == "request" && line.value("action", "") == "leaveRoom" &&
               line["client"] == (*loggedInAgain)["client"];
    })) << "the leave went out on the new connection";
    const auto cancellation = bobSees.cancellations->waitForNext();
    ASSERT_TRUE(cancellation) << "the cancellation reached Bob";
    EXPECT_EQ(*cancellation, "inv-silent");
    // Only a listed room is checked: Alice must not be among its participants, and an absent room
    // passes as well.
    signalling->command({{"cmd", "listRooms"}});
    const auto rooms = signalling->waitForEvent("rooms");
    ASSERT_TRUE(rooms);
    for (const auto& room : (*rooms)["rooms"]) {
        if (room["room"] == roomID) {
            EXPECT_EQ(std::count(room["participants"].begin(), room["participants"].end(), "alice"), 0);
        }
    }
    invited.dispose();
}
