/*
 * Tests Conference on fake signalling and media sides: joining, previewing, updating and leaving,
 * with each end of a conference and each way a signalling session can change under a leave or a
 * cancellation still owed. The fixture builds a ZimClient whose socket factory stores each socket
 * it makes in `signalling`, so after a resume the field points at the new socket. The fixture also
 * builds a FakeLogin, a FakeMediaService and a media socket tied to a NimboEventHandler. Tests
 * push events, emit connection changes and reply to or fail requests by hand. They then count the
 * requests, answers, logins, logouts and publishes that resulted. Parameterized suites run one
 * scenario over each end, moment, session fate or leave path.
 */
#include <gtest/gtest.h>

#include "NimboKit/Conference/Conference.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "platform/rx/Trace.hpp"
#include "tests/NimboKit/MediaKinds.hpp"
#include "tests/NimboKit/NimboFakes.hpp"
#include "tests/ZimKit/FakeSocketClient.hpp"
#include "tests/support/LowerLayerDebug.hpp"

using namespace NimboKit;
using nimbotest::FakeMediaService;
using nimbotest::Recorder;
using platform::Unit;
using testsupport::waitUntil;
using Json = nlohmann::json;
using State = Conference::State;

namespace {

using nimbotest::audio;
using nimbotest::video;

// Media logins answer at once unless held; logouts always answer.
class FakeLogin : public LoginService {
public:
    // When true, login() parks its observer in `pending` and answers nothing until release(), so a
    // join stays under way. release() does not reset it, so later logins are held as well.
    bool hold = false;

    // Each run of the subscribe function records "user/in/token", so loginCount() counts
    // subscriptions. The answer is chosen under the lock but sent after it: mutex_ is a
    // non-recursive std::mutex, and an observer that called back into loginCount() from onNext
    // would otherwise deadlock.
    platform::rx::Observable<bool> login(const std::string& user, const std::string& in, const std::string& token) override {
        return platform::rx::Observable<bool>::create([this, user, in, token](const platform::rx::Observer<bool>& observer) {
            bool answer = false;
            {
                std::lock_guard lock(mutex_);
                logins.push_back(user + "/" + in + "/" + token);
                answer = !hold;
                if (hold) pending.push_back(observer);
            }
            if (answer) {
                observer.onNext(true);
                observer.onCompleted();
            }
            // The empty Disposable means unsubscribing leaves a held observer in `pending`, and
            // release() still answers it. Late logins after a leave rely on that.
            return platform::rx::Disposable();
        });
    }
    // Logouts are never held; each subscription adds one to `logouts` and answers true at once.
    platform::rx::Observable<bool> logout() override {
        return platform::rx::Observable<bool>::create([this](const platform::rx::Observer<bool>& observer) {
            {
                std::lock_guard lock(mutex_);
                ++logouts;
            }
            observer.onNext(true);
            observer.onCompleted();
            return platform::rx::Disposable();
        });
    }
    // `pending` is swapped out under the lock and the observers are answered outside it. A login
    // that arrives during the answers, with `hold` still set, lands in the fresh list and waits
    // for the next release().
    void release() {
        std::vector<platform::rx::Observer<bool>> waiting;
        {
            std::lock_guard lock(mutex_);
            waiting.swap(pending);
        }
        for (auto& observer : waiting) {
            observer.onNext(true);
            observer.onCompleted();
        }
    }
    // Both counters lock the same mutex as the writers, so tests can poll them in waitUntil while
    // logins and logouts run elsewhere.
    std::size_t loginCount() const {
        std::lock_guard lock(mutex_);
        return logins.size();
    }
    int logoutCount() const {
        std::lock_guard lock(mutex_);
        return logouts;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> logins;
    std::vector<platform::rx::Observer<bool>> pending;
    int logouts = 0;
};

// Builds a room with a media server, one ICE entry, a room token and the participants "alice" and
// "bob". The "room" id decides which conference a pushed event concerns: "room-1" matches the room
// make() decodes, and "room-2" does not. Tests also reply with it to expel and recording requests,
// changing `owner`, `record` or the participants.
Json roomPayload(const std::string& id, const std::string& owner = "alice", bool record = false) {
    return Json{{"room", id},
                {"owner", owner},
                {"record", record},
                {"server", {{"https", "https://media.example/socket.io"}}},
                {"ice", Json::array({Json{{"url", "turn:turn.example"}, {"username", "u"}, {"credential", "ice-secret"}}})},
                {"token", "room-token"},
                {"participants", Json::array({"alice", "bob"})}};
}

// Counts "leaveRoom" requests on the given socket. A request without a "request" key reads as ""
// and counts zero. Taking the socket as an argument lets tests count on a socket that a resume has
// replaced.
std::size_t leaveRoomsOn(const zimtest::FakeSocketClient& socket) {
    std::size_t count = 0;
    for (const auto& request : socket.requests()) count += request.value("request", "") == "leaveRoom" ? 1 : 0;
    return count;
}

// The reply to a login request that makes "bob" signed in. It is used for the first sign-in and
// for each login the client sends again after a reconnect.
const Json kBobsSession{{"token", "session-secret"}, {"username", "bob"}, {"id", "peer-1"}};

// The cancellations written on `socket`.
std::size_t cancelsOn(const zimtest::FakeSocketClient& socket) {
    // Each written answer with a "cancel" key counts, so a cancellation sent again is counted
    // again.
    std::size_t count = 0;
    for (const auto& answer : socket.answers()) count += answer.contains("cancel") ? 1 : 0;
    return count;
}

// A conference on fake signalling and media sides, signed in as "bob".
class ConferenceTest : public ::testing::Test {
protected:
    // The factory runs each time the client needs a socket, so `signalling` is reassigned by a
    // resume. Tests that must still see the old socket copy the pointer first. The username alone,
    // without a login, is enough for join to send its acceptance; clearing it makes join fail.
    void SetUp() override {
        zim = ZimKit::ZimClient::create("wss://signalling.example/zim", [this](const std::string&, const auto& handler) {
            signalling = std::make_shared<zimtest::FakeSocketClient>(handler);
            return signalling;
        });
        zim->setUsername("bob");
    }
    void TearDown() override {
        // Tears the media down even when a test failed half way. Tests that reset `conference` to
        // check release skip this.
        if (conference) conference->leave();
    }

    // With `invited`, the conference answers invitation "inv-1" from "alice" to "bob". Its default
    // media is video on and audio off, so a join without constraints publishes video only. Each
    // call replaces `nimbo` and `mediaSocket`, so after two calls the fields belong to the second
    // conference.
    std::shared_ptr<Conference> make(bool invited, std::map<std::string, bool> media = {{"video", true}, {"audio", false}}) {
        // The room is "room-1", the id that pushed room events must carry to apply to this
        // conference.
        const auto room = ZimKit::Room::decode(platform::json::Value(roomPayload("room-1")));
        nimbo = std::make_shared<NimboEventHandler>();
        // The media socket is built around the `nimbo` handler. Tests emit connection changes on
        // this socket and hand media events straight to `nimbo`.
        mediaSocket = std::make_shared<zimtest::FakeSocketClient>(nimbo);
        NimboRoom::EventHandlers handlers{nimbo, streams};
        NimboRoom::Services services{mediaService, login, std::make_shared<NBFeedService>(factory)};
        if (invited)
            return Conference::create(ZimKit::Invitation("inv-1", "", "alice", "bob", std::move(media)), room, zim, mediaSocket,
                                      handlers, services);
        return Conference::create(room, zim, mediaSocket, handlers, services);
    }
    // Bob's signalling session, logged in on a connected socket.
    void signInAsBob() {
        // The socket is connected before the login goes out, and the login is then answered with
        // the session. The ASSERT only leaves this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        signalling->emit(PipeKit::SocketConnectionEvent::connected());
        // The fixture member keeps the login's subscription and outcome for the whole test. Later
        // re-logins are recorded into it too.
        bobsLogins.subscribe(zim->login("bob", "login-secret"));
        ASSERT_TRUE(signalling->replyToLast(kBobsSession));
    }
    // Expects exactly one value and an end. With std::nullopt, a conference without an invitation
    // publishes two feeds here (see LeaveTearsMediaDownBeforeSayingDisconnected), and an invited
    // one publishes the invitation's kinds.
    void joinAndWait(const std::optional<std::vector<FeedConstraint>>& constraints = std::nullopt) {
        Recorder<Unit> joined;
        joined.subscribe(conference->join(constraints, ConferenceConfiguration::create()));
        ASSERT_TRUE(joined.waitForEnd());
        ASSERT_EQ(joined.values().size(), 1u);
    }
    static bool isNotJoined(const std::exception_ptr& error) {
        // The null check makes any error that errorAs does not give back as a ConferenceError
        // count as false, so only notJoinedConference passes.
        const auto* own = platform::errorAs<ConferenceError>(error);
        return own && own->kind() == ConferenceError::Case::notJoinedConference;
    }

    std::shared_ptr<ZimKit::ZimClient> zim;
    // Reassigned by the ZimClient's socket factory each time it makes a socket. It is not set
    // here.
    std::shared_ptr<zimtest::FakeSocketClient> signalling;
    std::shared_ptr<zimtest::FakeSocketClient> mediaSocket;
    std::shared_ptr<NimboEventHandler> nimbo;
    // Each gtest test gets a fresh fixture, so these fakes and the factory are never shared
    // between tests.
    std::shared_ptr<platform::webrtc::PeerConnectionFactory> factory = platform::webrtc::PeerConnectionFactory::create();
    std::shared_ptr<FakeMediaService> mediaService = std::make_shared<FakeMediaService>();
    std::shared_ptr<FakeLogin> login = std::make_shared<FakeLogin>();
    std::shared_ptr<MediaStreamEventHandler> streams = std::make_shared<MediaStreamEventHandler>();
    // Some tests reset this to check what releasing the conference tears down. TearDown then has
    // nothing to leave.
    std::shared_ptr<Conference> conference;
    // Holds the outcome of each login the tests send for "bob".
    Recorder<ZimKit::Session> bobsLogins;
};

}  // namespace

TEST(ConferenceState, RawValuesRoundTrip) {
    // Each of the four names maps to a state and back to the same text.
    for (const auto* text : {"waiting", "preview", "joined", "disconnected"})
        EXPECT_STREQ(Conference::toString(*Conference::stateFromString(text)), text);
    // The lookup is case-sensitive: "Joined" gives an empty optional.
    EXPECT_FALSE(Conference::stateFromString("Joined"));
}

// With neither an invitation nor a joined room, preview and update fail at once with
// notJoinedConference rather than leaving their subscribers waiting. Nothing reaches the login or
// the media socket, and the state stays waiting.
TEST_F(ConferenceTest, WithoutInvitationOrRoomOperationsFailInsteadOfNeverAnswering) {
    conference = make(false);
    EXPECT_EQ(conference->state(), State::waiting);
    EXPECT_FALSE(conference->invited());
    EXPECT_FALSE(conference->isAnswerToInvitationRequest());
    Recorder<Unit> preview;
    preview.subscribe(conference->previewMedia());
    EXPECT_TRUE(isNotJoined(preview.error()));
    Recorder<Unit> update;
    update.subscribe(conference->update({video}, ConferenceConfiguration::create()));
    EXPECT_TRUE(isNotJoined(update.error()));
    EXPECT_EQ(conference->state(), State::waiting);
    EXPECT_TRUE(conference->remoteParticipants().empty());
    EXPECT_FALSE(conference->remoteParticipantsConstraints());
    EXPECT_FALSE(conference->participantAddedEvent());
    EXPECT_EQ(login->loginCount(), 0u);
    EXPECT_TRUE(mediaSocket->requests().empty());
}

TEST_F(ConferenceTest, ASecondJoinUnderWaySharesTheFirst) {
    conference = make(true);
    // Holding the login keeps the first join under way while the second one subscribes.
    login->hold = true;
    Recorder<Unit> first, second;
    first.subscribe(conference->join(std::nullopt, ConferenceConfiguration::create()));
    // The second join asks for video and audio, but it shares the first join. Only the first
    // join's std::nullopt, which means the invitation's video, decides what is published.
    second.subscribe(conference->join(std::vector<FeedConstraint>{video, audio}, ConferenceConfiguration::create()));
    ASSERT_EQ(login->loginCount(), 1u) << "one media login on the socket";
    // One join in flight sends one "invitation" answer and one media login, however many
    // subscribers it has.
    ASSERT_EQ(signalling->answers().size(), 1u) << "one acceptance";
    EXPECT_EQ(signalling->answers()[0]["answer"], "invitation");
    // One release answers the single held login, and both subscribers then get their one value.
    login->release();
    ASSERT_TRUE(first.waitForEnd());
    ASSERT_TRUE(second.waitForEnd());
    EXPECT_EQ(first.values().size(), 1u);
    EXPECT_EQ(second.values().size(), 1u);
    EXPECT_EQ(conference->state(), State::joined);
    const auto publishers = conference->nimboRoom()->publishers();
    ASSERT_EQ(publishers.size(), 1u) << "the invitation's kinds: video only";
    EXPECT_EQ(publishers[0]->constraint(), video);
}

TEST_F(ConferenceTest, PreviewThenJoinLogsInOnce) {
    conference = make(true);
    Recorder<Unit> preview;
    // The preview answers during subscribe, so its value is checked without waiting, and the state
    // is already preview.
    preview.subscribe(conference->previewMedia());
    EXPECT_EQ(preview.values().size(), 1u);
    EXPECT_EQ(conference->state(), State::preview);
    // The join reuses the preview's media login, so loginCount stays 1. The doubled audio gives
    // one publisher.
    joinAndWait(std::vector<FeedConstraint>{audio, audio});
    EXPECT_EQ(conference->state(), State::joined);
    EXPECT_EQ(login->loginCount(), 1u);
    EXPECT_EQ(conference->nimboRoom()->publishers().size(), 1u) << "a repeated kind is one publisher";
}

TEST_F(ConferenceTest, JoinWithoutUserNameSendsNothing) {
    conference = make(true);
    // Without a username the join fails with clientNotReady from PipeKit before writing any answer
    // or logging in.
    zim->setUsername(std::nullopt);
    Recorder<Unit> joined;
    joined.subscribe(conference->join(std::nullopt, ConferenceConfiguration::create()));
    const auto* error = platform::errorAs<PipeKit::ApiClientError>(joined.error());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), PipeKit::ApiClientError::Case::clientNotReady);
    EXPECT_TRUE(signalling->answers().empty());
    EXPECT_EQ(login->loginCount(), 0u);
}

TEST_F(ConferenceTest, JoinAfterTheConferenceIsGoneFails) {
    conference = make(false);
    // The observable is taken while the conference exists and is subscribed only after the
    // conference is released. That late subscription still fails with notJoinedConference.
    auto join = conference->join(std::nullopt, ConferenceConfiguration::create());
    conference.reset();
    Recorder<Unit> joined;
    joined.subscribe(join);
    EXPECT_TRUE(isNotJoined(joined.error()));
}

TEST_F(ConferenceTest, LeaveTearsMediaDownBeforeSayingDisconnected) {
    conference = make(false);
    joinAndWait();
    const auto publishers = conference->nimboRoom()->publishers();
    ASSERT_EQ(publishers.size(), 2u);
    // leave() changes the state and starts the media tear-down before anyone subscribes. The
    // "leaveRoom" request goes out only when `left` subscribes, hence the count taken just before.
    auto leave = conference->leave();
    EXPECT_EQ(conference->state(), State::disconnected);
    // A publisher step still running on an engine thread puts the tear-down right behind it.
    for (const auto& publisher : publishers)
        EXPECT_TRUE(waitUntil([&] { return !publisher->peerConnection(); })) << publisher->description();
    // The media login is logged out once, still before the leave is subscribed.
    EXPECT_TRUE(waitUntil([&] { return login->logoutCount() == 1; }));
    const auto before = signalling->requests().size();
    Recorder<Unit> left;
    left.subscribe(leave);
    ASSERT_EQ(signalling->requests().size(), before + 1);
    EXPECT_EQ(signalling->lastRequest()["request"], "leaveRoom");
    // An empty object as reply counts as left, and the subscriber gets its one value.
    signalling->replyToLast(Json::object());
    EXPECT_EQ(left.values().size(), 1u);
}

TEST_F(ConferenceTest, DeclineWhileJoinedTearsDownAndDeclines) {
    conference = make(true);
    joinAndWait();
    // A joined invited conference publishes only video here, so index 0 is that publisher.
    const auto publisher = conference->nimboRoom()->publishers().at(0);
    conference->declineInvitation(603);
    EXPECT_EQ(conference->state(), State::disconnected);
    EXPECT_TRUE(waitUntil([&] { return !publisher->peerConnection(); }));
    // Answer 0 is the acceptance written by the join. Answer 1 is the decline carrying the given
    // code 603 and the invitation's id.
    ASSERT_EQ(signalling->answers().size(), 2u);
    EXPECT_EQ(signalling->answers()[1]["error"], 603);
    EXPECT_EQ(signalling->answers()[1]["requestID"], "inv-1");
}

TEST_F(ConferenceTest, LeaveDuringTheLoginKeepsTheRoomDown) {
    conference = make(false);
    login->hold = true;
    Recorder<Unit> joined;
    joined.subscribe(conference->join(std::nullopt, ConferenceConfiguration::create()));
    // With the login held, the conference is still joining when leave() runs.
    EXPECT_TRUE(conference->joining());
    conference->leave();
    EXPECT_FALSE(conference->joining()) << "the leave ended the join";
    // The login answers after the leave. The join must already have ended with
    // notJoinedConference, and the late media login is logged out once with nothing published.
    login->release();
    ASSERT_TRUE(joined.waitForEnd());
    EXPECT_TRUE(isNotJoined(joined.error()));
    EXPECT_EQ(conference->state(), State::disconnected);
    EXPECT_TRUE(waitUntil([&] { return login->logoutCount() == 1; })) << "the late login is logged out again";
    EXPECT_EQ(mediaService->count("publish"), 0u);
}

// Both are allowed while waiting; the preview, delivered after the join, must not undo it.
TEST_F(ConferenceTest, APreviewSharingAJoinsLoginLeavesItJoined) {
    conference = make(true);
    login->hold = true;
    Recorder<Unit> joined, preview;
    // Both subscribe while the login is held. The preview shares that one login, so after one
    // release() there is one login, both end, and the preview's value does not turn the state back
    // from joined to preview.
    joined.subscribe(conference->join(std::nullopt, ConferenceConfiguration::create()));
    preview.subscribe(conference->previewMedia());
    login->release();
    ASSERT_TRUE(joined.waitForEnd());
    ASSERT_TRUE(preview.waitForEnd());
    EXPECT_EQ(preview.values().size(), 1u);
    EXPECT_EQ(login->loginCount(), 1u);
    EXPECT_EQ(conference->state(), State::joined);
}

// The hang-up's tear-down waits for the "close" replies; the user lets go of the conference
// before they come (closes the screen).
TEST_F(ConferenceTest, LeaveThenReleaseStillLogsOutOnceAndStopsTheSocket) {
    conference = make(false);
    joinAndWait(std::vector<FeedConstraint>{video});
    // Waits until the video publisher's "publish" reached the media service, so a "close" will
    // follow on leave.
    ASSERT_TRUE(mediaService->waitForCount("publish", 1));
    // From here the media service holds its acknowledgements. The leave's "unpublish" then waits,
    // and the conference is released while it is still open.
    mediaService->holdAcknowledgements = true;
    conference->leave();
    ASSERT_TRUE(mediaService->waitForCount("unpublish", 1));
    conference.reset();
    // Acknowledging after the release shows the tear-down runs on without the conference object.
    // It still stops the media socket once and logs out once.
    mediaService->acknowledge(*mediaService->pending("unpublish"));
    ASSERT_TRUE(waitUntil([&] { return mediaSocket->stopCount() == 1; }));
    EXPECT_EQ(login->logoutCount(), 1);
}

// update([video]) from audio waits for the audio's "close" before it makes the video publisher;
// the hang-up comes in that window.
TEST_F(ConferenceTest, AnUpdateWaitingForItsClosesCreatesNothingOnceLeft) {
    conference = make(false);
    joinAndWait(std::vector<FeedConstraint>{audio});
    ASSERT_TRUE(mediaService->waitForCount("publish", 1));
    Recorder<MediaStreamEvent> events;
    // Records every stream event, so the check below can look for a camera stream that appears
    // after the leave.
    events.subscribe(streams->streamPublisher().asObservable());
    mediaService->holdAcknowledgements = true;
    Recorder<Unit> updated;
    updated.subscribe(conference->update({video}, ConferenceConfiguration::create()));
    // The update first closes the audio publisher, and that close waits here unacknowledged. The
    // video publisher is not created yet.
    ASSERT_TRUE(mediaService->waitForCount("unpublish", 1));
    conference->leave();
    // The leave sends its own "unpublish" for the audio, making two waiting.
    ASSERT_TRUE(mediaService->waitForCount("unpublish", 2)) << "the leave closes the audio too";
    while (const auto pending = mediaService->pending("unpublish")) mediaService->acknowledge(*pending);
    ASSERT_TRUE(updated.waitForEnd());
    // The update ends with notJoinedConference and no value once its closes are answered after the
    // leave.
    EXPECT_TRUE(isNotJoined(updated.error()));
    EXPECT_TRUE(updated.values().empty());
    ASSERT_TRUE(waitUntil([&] { return login->logoutCount() == 1; }));
    for (const auto& event : events.values())
        EXPECT_FALSE(event.kind() == MediaStreamEvent::Case::newStream && event.stream().video()) << "no camera after the leave";
    // Only the audio ever published. The video publisher the update wanted was never made.
    EXPECT_EQ(mediaService->count("publish"), 1u);
    Recorder<Unit> later;
    later.subscribe(conference->update({video}, ConferenceConfiguration::create()));
    // An update after the end is refused at once as well.
    EXPECT_TRUE(isNotJoined(later.error()));
}

enum class End { leave, decline, roomDestroyed };
struct AfterEndCase {
    const char* name;
    bool joinedFirst;
    End end;
};
// gtest finds this PrintTo by argument lookup and uses it to show the case name in failure output.
// [[maybe_unused]] covers builds where it is never called.
[[maybe_unused]] void PrintTo(const AfterEndCase& c, std::ostream* os) { *os << c.name; }

class AfterTheEnd : public ConferenceTest, public ::testing::WithParamInterface<AfterEndCase> {};

// A conference left, declined or destroyed is not brought back: no second acceptance, no login,
// no publishing, and the state stays disconnected.
TEST_P(AfterTheEnd, JoinPreviewAndUpdateAreRefusedAndSendNothing) {
    conference = make(true);
    // An invited conference is made, so decline always has an invitation to answer. joinedFirst
    // decides whether the end meets a joined room or a waiting one.
    if (GetParam().joinedFirst) joinAndWait();
    switch (GetParam().end) {
        case End::leave: conference->leave(); break;
        case End::decline: conference->declineInvitation(603); break;
        // The signalling server reports this conference's room, "room-1", as destroyed.
        case End::roomDestroyed: signalling->push({{"request", "room-destroyed"}, {"payload", roomPayload("room-1")}}); break;
    }
    // Answers and logins are counted after the end, so the checks below only see what the three
    // refused calls might add.
    const auto answers = signalling->answers().size();
    const auto logins = login->loginCount();
    Recorder<Unit> joined, preview, updated;
    joined.subscribe(conference->join(std::nullopt, ConferenceConfiguration::create()));
    preview.subscribe(conference->previewMedia());
    updated.subscribe(conference->update({video, audio}, ConferenceConfiguration::create()));
    EXPECT_TRUE(isNotJoined(joined.error()));
    EXPECT_TRUE(isNotJoined(preview.error()));
    EXPECT_TRUE(isNotJoined(updated.error()));
    EXPECT_EQ(signalling->answers().size(), answers) << "no acceptance after the end";
    EXPECT_EQ(login->loginCount(), logins);
    EXPECT_EQ(conference->state(), State::disconnected);
    EXPECT_FALSE(conference->joining());
}

// The lambda gives each instance its case name. Names must be valid test names, so no spaces.
INSTANTIATE_TEST_SUITE_P(Ends, AfterTheEnd,
                         ::testing::Values(AfterEndCase{"LeaveAfterJoin", true, End::leave},
                                           AfterEndCase{"DeclineBeforeJoin", false, End::decline},
                                           AfterEndCase{"DeclineAfterJoin", true, End::decline},
                                           AfterEndCase{"RoomDestroyedAfterJoin", true, End::roomDestroyed}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class MediaEnd { destroyed, connectionLost };
// Prints the parameter under the same two names the instantiation below gives its tests.
[[maybe_unused]] void PrintTo(MediaEnd value, std::ostream* os) { *os << (value == MediaEnd::destroyed ? "Destroyed" : "ConnectionLost"); }

class MediaSideEnd : public ConferenceTest, public ::testing::WithParamInterface<MediaEnd> {};

// The media server destroys the room, or the media connection drops: the conference says so.
TEST_P(MediaSideEnd, DisconnectsAndIsToldOnce) {
    conference = make(false);
    joinAndWait(std::vector<FeedConstraint>{audio});
    const auto publisher = conference->nimboRoom()->publishers().at(0);
    Recorder<Unit> ended;
    ended.subscribe(conference->mediaEndedEvent());
    // "destroyed" comes from the media server through the nimbo handler. The other case drops the
    // media socket's connection.
    if (GetParam() == MediaEnd::destroyed) nimbo->handle({{"incomingEvent", "destroyed"}});
    else mediaSocket->emit(PipeKit::SocketConnectionEvent::disconnected());
    // Either end makes the state disconnected during the call and fires mediaEndedEvent once.
    EXPECT_EQ(conference->state(), State::disconnected);
    EXPECT_EQ(ended.values().size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return !publisher->peerConnection(); })) << "the local media went down";
    // A later signalling room-destroyed for the same room must not fire mediaEndedEvent a second
    // time.
    signalling->push({{"request", "room-destroyed"}, {"payload", roomPayload("room-1")}});
    EXPECT_EQ(ended.values().size(), 1u) << "told once";
}

INSTANTIATE_TEST_SUITE_P(Ends, MediaSideEnd, ::testing::Values(MediaEnd::destroyed, MediaEnd::connectionLost),
                         [](const auto& info) { return std::string(info.param == MediaEnd::destroyed ? "Destroyed" : "ConnectionLost"); });

// Where the user stands when the media side ends the conference.
enum class Moment { joined, joining, previewing };

struct MediaEndCase {
    const char* name;
    MediaEnd end;
    Moment moment;
};
[[maybe_unused]] void PrintTo(const MediaEndCase& value, std::ostream* os) { *os << value.name; }

class MediaEndWhileIn : public ConferenceTest, public ::testing::WithParamInterface<MediaEndCase> {
protected:
    // Counts "leaveRoom" requests on the current signalling socket, the same way leaveRoomsOn
    // does.
    std::size_t leaveRooms() const {
        std::size_t count = 0;
        for (const auto& request : signalling->requests()) count += request.value("request", "") == "leaveRoom" ? 1 : 0;
        return count;
    }
};

// The user joined (or was joining) and the media side ended: the conference leaves the signalling
// room itself, once, a join under way answers at once, and a later hang-up sends nothing more.
// A previewing user never accepted, so has nothing to leave.
TEST_P(MediaEndWhileIn, LeavesTheSignallingRoomOnceAndAnswersAtOnce) {
    const auto param = GetParam();
    conference = make(true);
    Recorder<Unit> join, preview;
    switch (param.moment) {
        case Moment::joined: joinAndWait(std::vector<FeedConstraint>{audio}); break;
        case Moment::joining:
            // The held login keeps the conference joining when the media side ends.
            login->hold = true;
            join.subscribe(conference->join(std::vector<FeedConstraint>{audio}, ConferenceConfiguration::create()));
            ASSERT_TRUE(conference->joining());
            break;
        case Moment::previewing:
            preview.subscribe(conference->previewMedia());
            // The preview ends at once. The conference reaches preview without ever having
            // accepted the invitation.
            ASSERT_TRUE(preview.waitForEnd());
            ASSERT_EQ(conference->state(), State::preview);
            break;
    }
    // Before the media end nothing has left the signalling room, so any leave counted below is the
    // conference's own.
    ASSERT_EQ(leaveRooms(), 0u);

    if (param.end == MediaEnd::destroyed) nimbo->handle({{"incomingEvent", "destroyed"}});
    else mediaSocket->emit(PipeKit::SocketConnectionEvent::disconnected());

    EXPECT_EQ(conference->state(), State::disconnected);
    if (param.moment == Moment::joining) {
        // ended() is checked without waiting: the join must answer during the media end itself,
        // not when the held login later answers.
        EXPECT_TRUE(join.ended()) << "answered at once, not when the media login gives up";
        EXPECT_TRUE(isNotJoined(join.error()));
        EXPECT_TRUE(join.values().empty());
    }
    if (param.moment == Moment::previewing) {
        // A previewing user never accepted, so no leaveRoom is sent and the case stops here.
        EXPECT_EQ(leaveRooms(), 0u);
        return;
    }
    ASSERT_EQ(leaveRooms(), 1u);
    EXPECT_EQ(signalling->lastRequest()["payload"]["room"], "room-1");
    // A hang-up while that leave runs shares it.
    Recorder<Unit> during;
    // The hang-up while the conference's own leave awaits its reply joins it rather than sending a
    // second leaveRoom.
    during.subscribe(conference->leave());
    EXPECT_EQ(leaveRooms(), 1u);
    // The signalling server dropped the room already: that counts as left.
    const auto id = signalling->lastRequestID();
    // An error 404 answer to the leave means the room is already gone. The shared hang-up takes it
    // as left and completes with one value.
    ASSERT_TRUE(signalling->reply(id, {{"answer", "leaveRoom"}, {"requestID", id}, {"error", 404}}));
    EXPECT_EQ(during.values().size(), 1u);
    EXPECT_TRUE(during.completed());
    // And one after it gets its outcome without sending anything.
    Recorder<Unit> after;
    // A hang-up after the leave finished gets the same outcome at once, and the count stays at
    // one.
    after.subscribe(conference->leave());
    EXPECT_EQ(after.values().size(), 1u);
    EXPECT_TRUE(after.completed());
    EXPECT_EQ(leaveRooms(), 1u);
    if (param.moment == Moment::joining) {
        // The login answers late: the room it logged in is taken down again, and the join's
        // subscriber hears nothing more.
        login->release();
        EXPECT_TRUE(waitUntil([&] { return login->logoutCount() >= 1; }));
        EXPECT_TRUE(join.values().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, MediaEndWhileIn,
    ::testing::Values(MediaEndCase{"JoinedRoomDestroyed", MediaEnd::destroyed, Moment::joined},
                      MediaEndCase{"JoinedConnectionLost", MediaEnd::connectionLost, Moment::joined},
                      MediaEndCase{"JoiningRoomDestroyed", MediaEnd::destroyed, Moment::joining},
                      MediaEndCase{"JoiningConnectionLost", MediaEnd::connectionLost, Moment::joining},
                      MediaEndCase{"PreviewingConnectionLost", MediaEnd::connectionLost, Moment::previewing}),
    [](const auto& info) { return std::string(info.param.name); });

// The media end's leave is the conference's own: letting go of the conference at once does not
// stop it.
TEST_F(ConferenceTest, TheMediaEndsLeaveGoesOnWhenTheConferenceIsLetGo) {
    conference = make(false);
    joinAndWait(std::vector<FeedConstraint>{audio});
    mediaSocket->emit(PipeKit::SocketConnectionEvent::disconnected());
    // The conference is released while its leaveRoom still waits for a reply. The request stays
    // pending on the socket, and the reply clears it.
    conference.reset();
    ASSERT_EQ(signalling->lastRequest()["request"], "leaveRoom");
    EXPECT_EQ(signalling->pendingCount(), 1u) << "still waiting for its answer";
    EXPECT_TRUE(signalling->replyToLast(Json::object()));
    EXPECT_EQ(signalling->pendingCount(), 0u);
}

// The network goes: the signalling connection drops with the media one, and the conference's own
// leave is answered "not logged in" on the connection that came back before its login again. It
// goes out again once the session is back, and the user is out of the room.
TEST_F(ConferenceTest, TheMediaEndsLeaveIsSentAgainOnceTheSignallingSessionIsBack) {
    ASSERT_NO_FATAL_FAILURE(signInAsBob());
    ASSERT_TRUE(zim->reachable());
    conference = make(false);
    joinAndWait(std::vector<FeedConstraint>{audio});
    // Captures `signalling` by reference, so it counts on whichever socket the field points at
    // when called.
    const auto leaveRooms = [&] {
        std::size_t count = 0;
        for (const auto& request : signalling->requests()) count += request.value("request", "") == "leaveRoom" ? 1 : 0;
        return count;
    };

    // The signalling connection drops first, then the media one. The media end's leave is still
    // written, and it is answered 401.
    signalling->emit(PipeKit::SocketConnectionEvent::disconnected());
    mediaSocket->emit(PipeKit::SocketConnectionEvent::disconnected());
    ASSERT_EQ(leaveRooms(), 1u);
    const auto refused = signalling->lastRequestID();
    ASSERT_TRUE(signalling->reply(refused, {{"answer", "leaveRoom"}, {"requestID", refused}, {"error", 401}}));
    // After the 401 the leave is not over and not sent again yet: it waits for the session.
    EXPECT_TRUE(conference->leaving()) << "the leave waits for the session";
    EXPECT_EQ(leaveRooms(), 1u);

    // On reconnect the client sends its login by itself. The owed leave goes out only after that
    // login is answered.
    signalling->emit(PipeKit::SocketConnectionEvent::connected());  // back: the client logs in again
    ASSERT_EQ(signalling->lastRequest()["request"], "login");
    ASSERT_TRUE(signalling->replyToLast({{"token", "session-secret"}, {"username", "bob"}, {"id", "peer-1"}}));
    ASSERT_EQ(leaveRooms(), 2u);
    EXPECT_TRUE(signalling->replyToLast(Json::object()));
    Recorder<Unit> after;
    // A hang-up after the resent leave succeeded answers at once without a third request.
    after.subscribe(conference->leave());
    EXPECT_EQ(after.values().size(), 1u);
    EXPECT_EQ(leaveRooms(), 2u);
}

// The media end's leave was answered "not logged in" and waits for the session that joined; that
// session ends (a logout, another user's login) or its login again is refused. The hang-up answers
// at once and the conference is no longer leaving. Nothing goes out for the leave under another
// session, nor after a logout; after a refusal, the same user's next login still sends it.
namespace {

enum class SessionFate { logout, otherUsersLogin, refusal };
struct SessionFateCase {
    const char* name;
    SessionFate fate;
};
[[maybe_unused]] void PrintTo(const SessionFateCase& value, std::ostream* os) { *os << value.name; }

class MediaEndLeaveWaitingForTheSession : public ConferenceTest, public ::testing::WithParamInterface<SessionFateCase> {
protected:
    // A login reply for `user`. It differs from kBobsSession only in the username.
    static Json sessionOf(const std::string& user) {
        return {{"token", "session-secret"}, {"username", user}, {"id", "peer-1"}};
    }
    std::size_t leaveRooms() const {
        std::size_t count = 0;
        for (const auto& request : signalling->requests()) count += request.value("request", "") == "leaveRoom" ? 1 : 0;
        return count;
    }
    // Logged in as bob and joined; both connections drop; the leave is answered "not logged in".
    void joinedThenBothSidesDropAndTheLeaveIsRefused() {
        signalling->emit(PipeKit::SocketConnectionEvent::connected());
        firstLogin.subscribe(zim->login("bob", "login-secret"));
        ASSERT_TRUE(signalling->replyToLast(sessionOf("bob")));
        conference = make(false);
        joinAndWait(std::vector<FeedConstraint>{audio});
        signalling->emit(PipeKit::SocketConnectionEvent::disconnected());
        mediaSocket->emit(PipeKit::SocketConnectionEvent::disconnected());
        ASSERT_EQ(leaveRooms(), 1u);
        const auto refused = signalling->lastRequestID();
        ASSERT_TRUE(signalling->reply(refused, {{"answer", "leaveRoom"}, {"requestID", refused}, {"error", 401}}));
        ASSERT_TRUE(conference->leaving());
    }

    // Keeps bob's first login and, in two cases, his later login or resume.
    Recorder<ZimKit::Session> firstLogin;
};

}  // namespace

TEST_P(MediaEndLeaveWaitingForTheSession, TheHangUpAnswersOnceTheSessionEndsAndNothingGoesOutUnderAnother) {
    joinedThenBothSidesDropAndTheLeaveIsRefused();
    Recorder<Unit> loggedOut;
    Recorder<ZimKit::Session> otherLogin;
    switch (GetParam().fate) {
        // The logout is subscribed but not yet answered. The conference must stop waiting as soon
        // as it starts.
        case SessionFate::logout: loggedOut.subscribe(zim->logout()); break;
        case SessionFate::otherUsersLogin:
            // Another user's login ends bob's session, even before it is answered.
            otherLogin.subscribe(zim->login("alice", "alice-secret"));
            break;
        case SessionFate::refusal:
            signalling->emit(PipeKit::SocketConnectionEvent::connected());  // back: the login again goes out
            ASSERT_EQ(signalling->lastRequest()["request"], "login");
            // The automatic re-login after the reconnect is answered with error 401, so bob's
            // session is not restored.
            ASSERT_TRUE(signalling->reply(signalling->lastRequestID(),
                                          {{"requestID", signalling->lastRequestID()}, {"error", 401}}));
            break;
    }
    EXPECT_FALSE(conference->leaving());
    Recorder<Unit> hangUp;
    hangUp.subscribe(conference->leave());
    // The hang-up ends during subscribe with an error, and no leaveRoom is sent for it.
    EXPECT_TRUE(hangUp.ended()) << "the hang-up answers at once";
    EXPECT_TRUE(hangUp.error());
    EXPECT_EQ(leaveRooms(), 1u);

    switch (GetParam().fate) {
        case SessionFate::logout: {
            // The logout is answered (which stops its socket); the same user resumes on a new one.
            ASSERT_TRUE(signalling->replyToLast(Json::object()));
            const auto loggedOutOn = signalling;
            firstLogin.subscribe(zim->resume());
            ASSERT_NE(signalling, loggedOutOn);
            signalling->emit(PipeKit::SocketConnectionEvent::connected());
            ASSERT_TRUE(signalling->replyToLast(sessionOf("bob")));
            ASSERT_TRUE(zim->reachable());
            // The resumed session is bob's again, yet the leave owed to the ended session is not
            // sent.
            EXPECT_EQ(leaveRooms(), 0u) << "nothing is sent for the ended session";
            break;
        }
        case SessionFate::otherUsersLogin:
            signalling->emit(PipeKit::SocketConnectionEvent::connected());
            // The reconnect's login is alice's. The old leave must not go out under her session.
            ASSERT_EQ(signalling->lastRequest()["payload"]["username"], "alice");
            ASSERT_TRUE(signalling->replyToLast(sessionOf("alice")));
            EXPECT_TRUE(zim->reachable());
            EXPECT_EQ(leaveRooms(), 1u) << "bob's leave would take alice out of the room";
            break;
        case SessionFate::refusal:
            // bob signs in again on the same client: the leave still owed goes out under his session.
            firstLogin.subscribe(zim->login("bob", "new-login-secret"));
            ASSERT_TRUE(signalling->replyToLast(sessionOf("bob")));
            ASSERT_EQ(leaveRooms(), 2u);
            EXPECT_EQ(signalling->lastRequest()["payload"]["room"], "room-1");
            EXPECT_TRUE(signalling->replyToLast(Json::object()));
            EXPECT_EQ(signalling->pendingCount(), 0u);
            break;
    }
    Recorder<Unit> later;
    // Once the fate is settled, each later hang-up still ends at once and the conference stays not
    // leaving.
    later.subscribe(conference->leave());
    EXPECT_TRUE(later.ended());
    EXPECT_FALSE(conference->leaving());
}

INSTANTIATE_TEST_SUITE_P(Fates, MediaEndLeaveWaitingForTheSession,
                         ::testing::Values(SessionFateCase{"Logout", SessionFate::logout},
                                           SessionFateCase{"AnotherUsersLogin", SessionFate::otherUsersLogin},
                                           SessionFateCase{"Refusal", SessionFate::refusal}),
                         [](const auto& info) { return std::string(info.param.name); });

// An invitation's cancellation written while the signalling connection is down would reach
// nobody: it goes out once the session is back, and never once that session is over.
TEST_F(ConferenceTest, ACancellationWaitsForTheSessionItBelongsTo) {
    const auto cancels = [&] { return cancelsOn(*signalling); };
    ASSERT_NO_FATAL_FAILURE(signInAsBob());
    conference = make(false);
    // While bob is signed in, the cancellation is written at once as an answer with error 487. A
    // connection check is queued behind it.
    conference->cancelInvitation("inv-a");
    ASSERT_EQ(cancels(), 1u) << "at once while the session is up";
    ASSERT_EQ(signalling->answers().back()["error"], 487);
    ASSERT_EQ(signalling->probesWaiting(), 1u) << "the connection is checked behind it";
    // Answering the check means the path was alive, so the first cancellation is settled and is
    // not written again.
    signalling->answerProbes(true);

    signalling->emit(PipeKit::SocketConnectionEvent::disconnected());
    // Written while the connection is down, the cancellation is held, and stays held through the
    // reconnect until the re-login is answered.
    conference->cancelInvitation("inv-b");
    EXPECT_EQ(cancels(), 1u);
    signalling->emit(PipeKit::SocketConnectionEvent::connected());
    EXPECT_EQ(cancels(), 1u) << "not before the login again is answered";
    ASSERT_TRUE(signalling->replyToLast(kBobsSession));
    ASSERT_EQ(cancels(), 2u);
    EXPECT_EQ(signalling->answers().back()["requestID"], "inv-b");
    signalling->answerProbes(true);

    signalling->emit(PipeKit::SocketConnectionEvent::disconnected());
    conference->cancelInvitation("inv-c");
    Recorder<Unit> loggedOut;
    // The logout ends the session that "inv-c" belonged to. Bob's next login, even on the same
    // client, does not carry the cancellation out.
    loggedOut.subscribe(zim->logout());
    signalling->emit(PipeKit::SocketConnectionEvent::connected());
    bobsLogins.subscribe(zim->login("bob", "login-secret"));
    ASSERT_TRUE(signalling->replyToLast(kBobsSession));
    EXPECT_EQ(cancels(), 2u) << "the session it belonged to is over";
}

// A cancellation is an answer that no reply confirms: one written into a path that went silent
// is lost unless the check behind it notices. The check cuts the dead connection, and the
// cancellation goes out again once the session is back on the next one; a few times at most.
TEST_F(ConferenceTest, ACancellationWrittenIntoADeadPathGoesOutAgainOnceTheSessionIsBack) {
    const auto cancels = [&] { return cancelsOn(*signalling); };
    ASSERT_NO_FATAL_FAILURE(signInAsBob());
    conference = make(false);
    conference->cancelInvitation("inv-a");
    ASSERT_EQ(cancels(), 1u);
    // Each lap cuts the connection through a failed check, reconnects and re-logins. attempt 2: 1
    // written before the re-login, 2 after. attempt 3: 2 before, 3 after. Each write repeats inv-a
    // with 487.
    for (std::size_t attempt = 2; attempt <= 3; ++attempt) {
        signalling->answerProbes(false);  // nothing came back: the connection is cut
        EXPECT_EQ(cancels(), attempt - 1) << "not into the dead connection";
        signalling->emit(PipeKit::SocketConnectionEvent::connected());
        ASSERT_EQ(signalling->lastRequest()["request"], "login");
        ASSERT_TRUE(signalling->replyToLast(kBobsSession));
        ASSERT_EQ(cancels(), attempt);
        EXPECT_EQ(signalling->answers().back()["requestID"], "inv-a");
        EXPECT_EQ(signalling->answers().back()["error"], 487);
    }
    // A fourth failed check and re-login write nothing more, so three writes is the limit here.
    signalling->answerProbes(false);
    signalling->emit(PipeKit::SocketConnectionEvent::connected());
    ASSERT_TRUE(signalling->replyToLast(kBobsSession));
    EXPECT_EQ(cancels(), 3u) << "given up after three writes";
}

// The signalling path went silent just before the media ended: the leave times out. The path is
// checked at once; the next try waits for the check's answer, or, when the check cuts the
// connection, for the session restored on the next one, rather than going out blind into the
// dead path. The hang-up hears the one outcome.
namespace {

enum class TimedOutLeave { checkAnswered, checkCutsTheConnection };
struct TimedOutLeaveCase {
    const char* name;
    TimedOutLeave path;
};
[[maybe_unused]] void PrintTo(const TimedOutLeaveCase& value, std::ostream* os) { *os << value.name; }

class LeaveAfterATimeOut : public ConferenceTest, public ::testing::WithParamInterface<TimedOutLeaveCase> {};

}  // namespace

TEST_P(LeaveAfterATimeOut, TheNextTryWaitsForTheCheckOrTheRestoredSession) {
    ASSERT_NO_FATAL_FAILURE(signInAsBob());
    conference = make(false);
    joinAndWait(std::vector<FeedConstraint>{audio});
    // The media end makes the conference send its own leaveRoom. The hang-up subscribed next
    // shares it.
    mediaSocket->emit(PipeKit::SocketConnectionEvent::disconnected());
    ASSERT_EQ(leaveRoomsOn(*signalling), 1u);
    Recorder<Unit> hangUp;
    hangUp.subscribe(conference->leave());

    // The leave fails with a timeout. That queues a connection check at once and sends no new
    // leave.
    ASSERT_TRUE(signalling->fail(signalling->lastRequestID(), std::make_exception_ptr(PipeKit::ApiClientError::timeout())));
    ASSERT_EQ(signalling->probesWaiting(), 1u);
    EXPECT_EQ(leaveRoomsOn(*signalling), 1u) << "nothing goes out blind";
    if (GetParam().path == TimedOutLeave::checkAnswered) {
        // A live path lets the leave go out again right away.
        signalling->answerProbes(true);
    } else {
        // A dead path cuts the connection. The leave then waits for the reconnect and for its
        // login to be answered.
        signalling->answerProbes(false);
        EXPECT_EQ(leaveRoomsOn(*signalling), 1u);
        signalling->emit(PipeKit::SocketConnectionEvent::connected());
        ASSERT_EQ(signalling->lastRequest()["request"], "login");
        EXPECT_EQ(leaveRoomsOn(*signalling), 1u) << "not before the login again is answered";
        ASSERT_TRUE(signalling->replyToLast(kBobsSession));
    }
    ASSERT_EQ(leaveRoomsOn(*signalling), 2u);
    EXPECT_EQ(signalling->lastRequest()["payload"]["room"], "room-1");
    // The hang-up gets nothing from the timeout and hears only the resent leave's reply: one
    // value, then completion.
    EXPECT_TRUE(hangUp.values().empty());
    ASSERT_TRUE(signalling->replyToLast(Json::object()));
    EXPECT_EQ(hangUp.values().size(), 1u);
    EXPECT_TRUE(hangUp.completed());
    EXPECT_FALSE(conference->leaving());
}

INSTANTIATE_TEST_SUITE_P(Paths, LeaveAfterATimeOut,
                         ::testing::Values(TimedOutLeaveCase{"TheCheckIsAnswered", TimedOutLeave::checkAnswered},
                                           TimedOutLeaveCase{"TheCheckCutsTheConnection",
                                                             TimedOutLeave::checkCutsTheConnection}),
                         [](const auto& info) { return std::string(info.param.name); });

// A leave waits for its answer on the signalling socket when the same user resumes: the resume
// stops that socket, which ends the request without an answer. That is no "left": the leave goes
// out again on the resumed socket once its login is answered, and the hang-up hears that leave's
// outcome, once. Alike for the kit's own leave after the media end and for the user's hang-up.
namespace {

enum class WhoseLeave { mediaEnd, hangUp };
struct WhoseLeaveCase {
    const char* name;
    WhoseLeave whose;
};
[[maybe_unused]] void PrintTo(const WhoseLeaveCase& value, std::ostream* os) { *os << value.name; }

class LeaveOnASocketAResumeReplaces : public ConferenceTest, public ::testing::WithParamInterface<WhoseLeaveCase> {};

}  // namespace

TEST_P(LeaveOnASocketAResumeReplaces, GoesOutAgainOnTheResumedSocket) {
    ASSERT_NO_FATAL_FAILURE(signInAsBob());
    conference = make(false);
    joinAndWait(std::vector<FeedConstraint>{audio});
    Recorder<Unit> hangUp;
    // In the media-end case the conference sent its own leave and the hang-up shares it. Otherwise
    // the hang-up sends it, so both cases have one leaveRoom on the old socket.
    if (GetParam().whose == WhoseLeave::mediaEnd) mediaSocket->emit(PipeKit::SocketConnectionEvent::disconnected());
    hangUp.subscribe(conference->leave());
    const auto replaced = signalling;
    ASSERT_EQ(leaveRoomsOn(*replaced), 1u);

    Recorder<ZimKit::Session> resumed;
    // The resume replaces the socket and stops the old one once. That ends the pending leave
    // without a reply, which must not count as left.
    resumed.subscribe(zim->resume());
    ASSERT_NE(signalling, replaced);
    EXPECT_EQ(replaced->stopCount(), 1);
    EXPECT_FALSE(hangUp.ended()) << "a request its socket's stop ended was not answered";
    signalling->emit(PipeKit::SocketConnectionEvent::connected());
    ASSERT_EQ(signalling->lastRequest()["request"], "login");
    // On the new socket the owed leave goes out only after the resume's login is answered.
    EXPECT_EQ(leaveRoomsOn(*signalling), 0u) << "not before the resume's login is answered";
    ASSERT_TRUE(signalling->replyToLast(kBobsSession));
    ASSERT_EQ(leaveRoomsOn(*signalling), 1u);
    EXPECT_EQ(signalling->lastRequest()["payload"]["room"], "room-1");
    ASSERT_TRUE(signalling->replyToLast(Json::object()));
    EXPECT_EQ(hangUp.values().size(), 1u);
    EXPECT_TRUE(hangUp.completed());
    EXPECT_FALSE(conference->leaving());
    // One leaveRoom on each socket: the one the resume cut and its resend.
    EXPECT_EQ(leaveRoomsOn(*replaced) + leaveRoomsOn(*signalling), 2u);
}

INSTANTIATE_TEST_SUITE_P(Leaves, LeaveOnASocketAResumeReplaces,
                         ::testing::Values(WhoseLeaveCase{"TheMediaEndsOwnLeave", WhoseLeave::mediaEnd},
                                           WhoseLeaveCase{"TheHangUp", WhoseLeave::hangUp}),
                         [](const auto& info) { return std::string(info.param.name); });

// A hang-up racing the kit's own leave: one "leaveRoom", and both hear its outcome.
TEST_F(ConferenceTest, ALeaveWhileALeaveRunsSharesIt) {
    conference = make(false);
    Recorder<Unit> first, second;
    // Even without a join, leave() sends a leaveRoom, and the conference is leaving until the
    // reply.
    first.subscribe(conference->leave());
    EXPECT_TRUE(conference->leaving());
    const auto requests = signalling->requests().size();
    // A second leave while the first waits sends no new request. The one reply then gives both
    // subscribers a value.
    second.subscribe(conference->leave());
    EXPECT_EQ(signalling->requests().size(), requests) << "one leaveRoom";
    signalling->replyToLast(Json::object());
    EXPECT_EQ(first.values().size(), 1u);
    EXPECT_EQ(second.values().size(), 1u);
    EXPECT_FALSE(conference->leaving());
}

TEST_F(ConferenceTest, ReleaseTearsTheMediaRoomDown) {
    conference = make(false);
    joinAndWait(std::vector<FeedConstraint>{video});
    const auto publisher = conference->nimboRoom()->publishers().at(0);
    // The capturer is kept so its state can still be checked after the publisher loses its peer
    // connection.
    const auto capturer = publisher->capturer();
    // Releasing the last reference, without leave(), must stop the peer connection and the capture
    // and log out once.
    conference.reset();
    EXPECT_TRUE(waitUntil([&] { return !publisher->peerConnection(); }));
    EXPECT_TRUE(waitUntil([&] { return !capturer->isCapturing(); }));
    EXPECT_TRUE(waitUntil([&] { return login->logoutCount() == 1; }));
}

TEST_F(ConferenceTest, RoomEventsApplyOnlyToThisRoom) {
    conference = make(false);
    // A room-update for this room changes the owner and the recording flag. The payload's
    // participants still include bob.
    signalling->push({{"request", "room-update"}, {"payload", roomPayload("room-1", "carol", true)}});
    EXPECT_EQ(conference->owner(), "carol");
    EXPECT_TRUE(conference->recording());
    EXPECT_TRUE(conference->isParticipant("bob"));
    // A room-destroyed for "room-2" leaves this conference waiting. Only the "room-1" one
    // disconnects it.
    signalling->push({{"request", "room-destroyed"}, {"payload", roomPayload("room-2")}});
    EXPECT_EQ(conference->state(), State::waiting);
    signalling->push({{"request", "room-destroyed"}, {"payload", roomPayload("room-1")}});
    EXPECT_EQ(conference->state(), State::disconnected);
}

TEST_F(ConferenceTest, InvitationsExpelAndRecordingOnTheWire) {
    conference = make(false);
    Recorder<ZimKit::InvitationResponse> plain, reply;
    // Duplicate kinds collapse: {video, audio, video} goes out as mediatypes with video and audio
    // both true. Without a reply id there is no "replyOf" key.
    plain.subscribe(conference->invite("id-1", "carol", {video, audio, video}, std::nullopt));
    auto request = signalling->lastRequest();
    EXPECT_EQ(request["request"], "invitation");
    EXPECT_EQ(request["requestID"], "id-1");
    EXPECT_EQ(request["from"], "bob");
    EXPECT_EQ(request["to"], "carol");
    EXPECT_EQ(request["mediatypes"], (Json{{"video", true}, {"audio", true}}));
    EXPECT_FALSE(request.contains("replyOf"));
    reply.subscribe(conference->invite("id-2", "carol", {audio}, std::string("req-7")));
    EXPECT_EQ(signalling->lastRequest()["replyOf"], "req-7");

    // The cancellation is written as an answer, not a request, with error 487 and the sender's
    // name.
    conference->cancelInvitation("id-1");
    EXPECT_EQ(signalling->answers().back()["cancel"], "invitation");
    EXPECT_EQ(signalling->answers().back()["error"], 487);
    EXPECT_EQ(signalling->answers().back()["from"], "bob");

    Recorder<Unit> expelled;
    // The expel sends a remove list, and the room in the reply becomes the conference's
    // participants.
    expelled.subscribe(conference->expel("alice"));
    EXPECT_EQ(signalling->lastRequest()["payload"]["participants"]["remove"], Json::array({"alice"}));
    auto withoutAlice = roomPayload("room-1");
    withoutAlice["participants"] = Json::array({"bob"});
    signalling->replyToLast(withoutAlice);
    EXPECT_EQ(expelled.values().size(), 1u);
    EXPECT_FALSE(conference->isParticipant("alice"));

    Recorder<Unit> recording;
    // startRecording asks for record true, and the reply's room sets recording().
    recording.subscribe(conference->startRecording());
    EXPECT_EQ(signalling->lastRequest()["payload"]["record"], true);
    signalling->replyToLast(roomPayload("room-1", "alice", true));
    EXPECT_TRUE(conference->recording());
    EXPECT_EQ(conference->state(), State::waiting) << "none of these changes the state";
}

TEST_F(ConferenceTest, CancellationsOfTheReceivedInvitationOnly) {
    // Two conferences on one fixture. `created` has no invitation; `conference` answers "inv-1".
    auto created = make(false);
    conference = make(true);
    Recorder<std::string> own, none;
    own.subscribe(conference->cancelInvitationEvent());
    none.subscribe(created->cancelInvitationEvent());
    // A cancellation for another request id reaches neither conference. The one for "inv-1"
    // reaches only the invited conference.
    signalling->push({{"cancel", "invitation"}, {"requestID", "other"}, {"from", "alice"}});
    signalling->push({{"cancel", "invitation"}, {"requestID", "inv-1"}, {"from", "alice"}});
    EXPECT_EQ(own.values(), std::vector<std::string>{"inv-1"});
    EXPECT_TRUE(none.values().empty());
    // TearDown only leaves `conference`, so `created` is left here.
    created->leave();
}

TEST_F(ConferenceTest, NoRoomTokenOrIceCredentialInTraces) {
    // The debug lines stay on for the test's scope, so traces cover the lower layers as well.
    testsupport::LowerLayerDebugOn debugLines;
    std::mutex mutex;
    std::vector<std::string> traces;
    // setTraceWriter returns the previous writer, which is put back before the lines are read. The
    // lock guards `traces` in case lines are written from other threads.
    auto previous = platform::rx::setTraceWriter([&](const std::string& line) {
        std::lock_guard lock(mutex);
        traces.push_back(line);
    });
    conference = make(true);
    Recorder<Unit> preview;
    preview.subscribe(conference->previewMedia());
    // The room-update pushes the token and ICE credential from roomPayload through the conference
    // once more, besides the decode in make().
    signalling->push({{"request", "room-update"}, {"payload", roomPayload("room-1")}});
    joinAndWait();
    platform::rx::setTraceWriter(previous);
    std::lock_guard lock(mutex);
    bool sawRoomUpdate = false;
    for (const auto& line : traces) {
        EXPECT_EQ(line.find("room-token"), std::string::npos) << line;
        EXPECT_EQ(line.find("ice-secret"), std::string::npos) << line;
        sawRoomUpdate = sawRoomUpdate || line.find("Room updated event: bob") != std::string::npos;
    }
    // Seeing the room-update trace proves lines were captured at all, so the checks for the room
    // token and ICE credential above were not passing on an empty list.
    EXPECT_TRUE(sawRoomUpdate);
}
