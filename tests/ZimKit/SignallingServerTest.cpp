// Two signalling clients against the Node signalling server (tests/servers/signalling.js with the
// session, room and invitation modules of tests/servers/signalling/).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Clients/ZimSocket.hpp"
#include "PipeKit/SocketLog.hpp"
#include "ZimKit/ZimClient.hpp"
#include "platform/core/Random.hpp"
#include "platform/rx/Trace.hpp"
#include "tests/ZimKit/ApiErrorOf.hpp"
#include "tests/support/NodeServer.hpp"
#include "tests/support/Wait.hpp"
#include "tests/support/LowerLayerDebug.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ZimKit;
using nlohmann::json;
using PipeKit::ApiClientError;
using PipeKit::SocketConnectionEvent;
using testsupport::Inbox;
using zimtest::apiError;
using testsupport::NodeServer;

// The events of one subscription, handed over from the sockets' threads.
template <class T>
struct Outcome {
    // Set when the stream delivers a value; each Outcome records a single event, so at most one of
    // its three fields is set.
    std::optional<T> value;
    std::exception_ptr error;
    // True for a completion event, which carries neither a value nor an error.
    bool completed = false;
};

// Sockets that reconnect quickly after a drop, so the reconnection test waits for milliseconds; a
// short `idleTimeout` lets a test see a silent connection taken for dead.
ZimClient::SocketFactory quickReconnectingSockets(
    PipeKit::ZimSocket::Duration idleTimeout = PipeKit::ZimSocketTiming{}.idleTimeout) {
    // idleTimeout is copied into the factory, which is called with a URL and an event handler and
    // builds a socket from them.
    return [idleTimeout](const std::string& url, const std::shared_ptr<PipeKit::SocketEventHandler>& handler)
               -> std::shared_ptr<PipeKit::SocketClient> {
        PipeKit::ZimSocketTiming timing;
        // 50 ms before the first retry and between retries; the other timings keep their defaults.
        timing.firstReconnectDelay = 50ms;
        timing.reconnectPeriod = 50ms;
        timing.idleTimeout = idleTimeout;
        return PipeKit::ZimSocket::create(url, handler, nullptr, timing);
    };
}

// One signalling user: a client, its session and what its event streams delivered.
struct User {
    // The streams deliver on the sockets' threads, and one may be under way while the user is
    // released: the inboxes belong to the subscriptions as much as to the user.
    struct Inboxes {
        // Each stream the user listens to has its own inbox, filled from the sockets' threads and
        // read by the test through waitForNext, waitFor and all.
        Inbox<NewInvitation> invitations;
        Inbox<std::string> cancelledInvitations;
        Inbox<InvitationRequest> invitationRequests;
        Inbox<std::string> cancelledInvitationRequests;
        Inbox<Room> updatedRooms;
        Inbox<Room> destroyedRooms;
        Inbox<SocketConnectionEvent> states;
    };

    std::string name;
    std::shared_ptr<ZimClient> client;
    Session session;
    // Held through a shared_ptr that each subscription also captures, so a push arriving after the
    // User is destroyed still has somewhere to go.
    std::shared_ptr<Inboxes> inboxes = std::make_shared<Inboxes>();
    // References into *inboxes so tests can write alice->invitations; they are declared after
    // inboxes, so it is initialized first and they bind to live storage.
    Inbox<NewInvitation>& invitations = inboxes->invitations;
    Inbox<std::string>& cancelledInvitations = inboxes->cancelledInvitations;
    Inbox<InvitationRequest>& invitationRequests = inboxes->invitationRequests;
    Inbox<std::string>& cancelledInvitationRequests = inboxes->cancelledInvitationRequests;
    Inbox<Room>& updatedRooms = inboxes->updatedRooms;
    Inbox<Room>& destroyedRooms = inboxes->destroyedRooms;
    Inbox<SocketConnectionEvent>& states = inboxes->states;
    // Holds every subscription made in listen(); destroying the User disposes them.
    platform::rx::DisposeBag bag;

    // Subscribes the user's inboxes to the client's invitation and room events and to its
    // connection state; loggedIn calls it before logging in.
    void listen() {
        const auto& handlers = client->eventHandlers();
        // Copied so that the lambdas capture the shared_ptr itself rather than this User.
        auto boxes = inboxes;
        handlers.invite->newInvitationEvent()
            .subscribe([boxes](const NewInvitation& i) { boxes->invitations.push(i); })
            .disposed(bag);
        handlers.invite->cancelInvitationEvent()
            .subscribe([boxes](const std::string& id) { boxes->cancelledInvitations.push(id); })
            .disposed(bag);
        handlers.invite->newInvitationRequestEvent()
            .subscribe([boxes](const InvitationRequest& r) { boxes->invitationRequests.push(r); })
            .disposed(bag);
        handlers.invite->cancelInvitationRequestEvent()
            .subscribe([boxes](const std::string& id) { boxes->cancelledInvitationRequests.push(id); })
            .disposed(bag);
        handlers.room->roomUpdatedEvent().subscribe([boxes](const Room& r) { boxes->updatedRooms.push(r); }).disposed(bag);
        handlers.room->roomDestroyedEvent()
            .subscribe([boxes](const Room& r) { boxes->destroyedRooms.push(r); })
            .disposed(bag);
        client->state()
            .asObservable()
            .subscribe([boxes](const SocketConnectionEvent& e) { boxes->states.push(e); })
            .disposed(bag);
    }
};

// Runs each test against a server started anew, with at most two users. SetUp captures transport
// logs and stream traces so tests can search them, and TearDown undoes all of it.
class SignallingServerTest : public ::testing::Test {
protected:
    testsupport::LowerLayerDebugOn debugLines_;
    void SetUp() override {
        // logs is a member initialized before SetUp runs, so it can be added here.
        PipeKit::SocketLog::sharedInstance().add(logs);
        // The writer owns the inbox: a socket thread may still be writing a trace it took before
        // TearDown put the previous writer back, after this fixture is gone.
        previousWriter = platform::rx::setTraceWriter([traces = traces](const std::string& line) { traces->push(line); });
        server = NodeServer::start("signalling.js", {"--ping-interval=0"});
    }

    // Users go first, so their subscriptions and clients are released while the server still runs;
    // then the server stops, the old trace writer returns, and the log destination is removed by
    // the "zim-e2e" name given to logs.
    void TearDown() override {
        alice.reset();
        bob.reset();
        server->stop();
        platform::rx::setTraceWriter(previousWriter);
        PipeKit::SocketLog::sharedInstance().remove("zim-e2e");
    }

    // A ws URL for the server's /zim path, used by every client here.
    std::string url() const { return server->url("ws", "/zim"); }

    // A user logged in with the token "<name>-login-token".
    std::unique_ptr<User> loggedIn(const std::string& name,
                                   ZimClient::SocketFactory sockets = quickReconnectingSockets()) {
        auto user = std::make_unique<User>();
        user->name = name;
        user->client = ZimClient::create(url(), std::move(sockets));
        EXPECT_TRUE(user->client);
        // With no client there is nothing to listen to or log in with.
        if (!user->client) return user;
        user->listen();
        auto session = await(user->client->login(name, name + "-login-token"));
        EXPECT_TRUE(session.value) << platform::describe(session.error);
        if (session.value) user->session = *session.value;
        return user;
    }

    template <class T>
    Outcome<T> await(const platform::rx::Observable<T>& stream) {
        // Shared with the callbacks, which may run on a socket thread after this returns.
        auto inbox = std::make_shared<Inbox<Outcome<T>>>();
        auto subscription = stream.subscribe([inbox](const T& v) { inbox->push({v, nullptr, false}); },
                                             [inbox](std::exception_ptr e) { inbox->push({std::nullopt, e, false}); },
                                             [inbox] { inbox->push({std::nullopt, nullptr, true}); });
        auto first = inbox->waitForNext();
        subscription.dispose();
        if (!first) {
            ADD_FAILURE() << "no result in time";
            return {};
        }
        return *first;
    }

    // Everything the transport logged and the streams traced so far.
    std::string output() {
        std::string out;
        for (const auto& line : logs->lines()) out += line + "\n";
        for (const auto& line : traces->all()) out += line + "\n";
        return out;
    }

    // Counts the server's lines with this "event", optionally narrowed by matches; a line without
    // "event" reads as "" and never counts. For example, linesWith("close", code is 1000) reaches
    // 2 once both replaced sockets have closed that way.
    std::size_t linesWith(const std::string& event, const std::function<bool(const json&)>& matches = {}) {
        std::size_t n = 0;
        for (const auto& line : server->lines())
            if (line.value("event", "") == event && (!matches || matches(line))) ++n;
        return n;
    }

    // A round trip through the user's connection: whatever the server wrote to it before is in.
    void roundTrip(User& user) {
        const auto rooms = await(user.client->roomService()->rooms());
        EXPECT_TRUE(rooms.value) << platform::describe(rooms.error);
    }

    // Named "zim-e2e", the name TearDown removes it by.
    std::shared_ptr<platform::log::CapturingDestination> logs =
        std::make_shared<platform::log::CapturingDestination>("zim-e2e");
    platform::rx::TraceWriter previousWriter;
    std::shared_ptr<Inbox<std::string>> traces = std::make_shared<Inbox<std::string>>();
    std::unique_ptr<NodeServer> server;
    // Members rather than locals, so TearDown can release them before stopping the server.
    std::unique_ptr<User> alice;
    std::unique_ptr<User> bob;
};

// Media types with both video and audio on, used for every invitation here.
const std::map<std::string, bool> audioVideo{{"video", true}, {"audio", true}};

}  // namespace

// create refuses a string that is not a URL by returning null, and a good URL connects at once,
// before any login. The state changes on a socket thread, so it is polled with waitUntil.
TEST_F(SignallingServerTest, ClientConnectsOnCreationAndRefusesBadUrls) {
    EXPECT_EQ(ZimClient::create("not a url"), nullptr);
    auto client = ZimClient::create(url());
    ASSERT_TRUE(client);
    const auto connection = server->waitForEvent("connection");
    ASSERT_TRUE(connection);
    // The server records the subprotocol the client asked for; it must be "zx".
    EXPECT_EQ((*connection)["protocol"], "zx");
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return client->state().value() == SocketConnectionEvent::connected(); }));
}

TEST_F(SignallingServerTest, LoginRoomsAndLogout) {
    alice = loggedIn("alice");
    EXPECT_EQ(alice->session.username, "alice");
    // rfind from position 0 only looks at the start, so this holds only when peerID begins with
    // "peer-".
    EXPECT_EQ(alice->session.peerID.rfind("peer-", 0), 0u) << alice->session.peerID;
    EXPECT_FALSE(alice->session.token.empty());
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return alice->client->state().value() == SocketConnectionEvent::connected(); }));

    // Each room call below answers with the updated Room, so the test checks the server's state
    // through the replies.
    auto rooms = alice->client->roomService();
    const auto created = await(rooms->create(true));
    ASSERT_TRUE(created.value) << platform::describe(created.error);
    const Room room = *created.value;
    EXPECT_EQ(room.owner, "alice");
    EXPECT_TRUE(room.record);
    EXPECT_EQ(room.server, "https://127.0.0.1:8443/media");
    EXPECT_TRUE(room.token.has_value());
    ASSERT_EQ(room.iceServers.size(), 3u);
    // The standard "urls" list keeps every URL, one entry each; the single-"url" form with its
    // credential.
    EXPECT_EQ(room.iceServers[0].url, "stun:127.0.0.1:3478");
    EXPECT_EQ(room.iceServers[1].url, "stun:127.0.0.1:3479");
    EXPECT_EQ(room.iceServers[2].url, "turn:127.0.0.1:3478?transport=udp");
    EXPECT_EQ(room.iceServers[2].username, "turn-user");
    EXPECT_EQ(room.iceServers[2].credential, "turn-credential");

    const auto listed = await(rooms->rooms());
    ASSERT_TRUE(listed.value);
    ASSERT_EQ(listed.value->size(), 1u);
    EXPECT_EQ(listed.value->front().roomID, room.roomID);

    const auto added = await(rooms->add({"bob", "carol"}, room.roomID));
    ASSERT_TRUE(added.value);
    // Participants keep their order: the owner first, then those added.
    EXPECT_EQ(added.value->participants, (std::vector<std::string>{"alice", "bob", "carol"}));
    const auto removed = await(rooms->remove({"carol"}, room.roomID));
    ASSERT_TRUE(removed.value);
    EXPECT_EQ(removed.value->participants, (std::vector<std::string>{"alice", "bob"}));
    const auto stopped = await(rooms->stopRecording(room.roomID));
    ASSERT_TRUE(stopped.value);
    EXPECT_FALSE(stopped.value->record);

    const auto left = await(rooms->leave(room.roomID));
    EXPECT_TRUE(left.value);
    // Leaving a room the server does not know fails with status 404.
    const auto unknown = await(rooms->leave("no-such-room"));
    ASSERT_NE(apiError(unknown.error), nullptr);
    EXPECT_EQ(apiError(unknown.error)->status(), 404);

    // logout is answered, the server then sees a close with code 1000, and the state turns
    // disconnected; the username stays on the client afterwards.
    const auto loggedOut = await(alice->client->logout());
    EXPECT_TRUE(loggedOut.value) << platform::describe(loggedOut.error);
    const auto close = server->waitForEvent("close");
    ASSERT_TRUE(close);
    EXPECT_EQ((*close)["code"], 1000);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return alice->client->state().value() == SocketConnectionEvent::disconnected(); }));
    EXPECT_EQ(alice->client->username(), "alice");

    // Nothing secret reached a log line or a trace on the way.
    const auto text = output();
    // The login must have been logged, or an empty output would pass the secret checks below
    // without proving anything.
    EXPECT_NE(text.find("Zim Login"), std::string::npos);
    for (const auto& secret : {std::string("alice-login-token"), alice->session.token, *room.token,
                               std::string("turn-credential")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
}

// The script command makes the server answer createRoom with error 503 instead of a room; the
// client turns that into badStatus with the same status.
TEST_F(SignallingServerTest, RefusedReplyFailsTheRequest) {
    alice = loggedIn("alice");
    server->command({{"cmd", "script"}, {"match", {{"action", "createRoom"}}}, {"mode", "error"}, {"error", 503}});
    const auto refused = await(alice->client->roomService()->create(false));
    ASSERT_NE(apiError(refused.error), nullptr);
    EXPECT_EQ(apiError(refused.error)->kind(), ApiClientError::Case::badStatus);
    EXPECT_EQ(apiError(refused.error)->status(), 503);
}

// Alice creates a room and invites Bob. Bob's event carries the invitation and the full room,
// token and ice servers included, and his accept completes Alice's invite and adds him to the
// room. Room changes then reach the users as events.
TEST_F(SignallingServerTest, AliceInvitesBobWhoAccepts) {
    alice = loggedIn("alice");
    bob = loggedIn("bob");
    const auto created = await(alice->client->roomService()->create(false));
    ASSERT_TRUE(created.value);
    const Room room = *created.value;

    // A fresh UUID, so the ID Bob receives can be matched against it.
    const auto invitationID = platform::uuidString();
    // An inbox instead of await: Bob must answer between the invite and its reply, and await would
    // block until the reply came.
    auto inviteInbox = std::make_shared<Inbox<Outcome<InvitationResponse>>>();
    auto invite = alice->client->invitationService()
                      ->invite("bob", room.roomID, "alice", audioVideo, std::nullopt, invitationID)
                      .subscribe([inviteInbox](const InvitationResponse& r) { inviteInbox->push({r, nullptr, false}); },
                                 [inviteInbox](std::exception_ptr e) { inviteInbox->push({std::nullopt, e, false}); });

    const auto received = bob->invitations.waitForNext();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->invitation.invitationID, invitationID);
    EXPECT_EQ(received->invitation.fromUser, "alice");
    EXPECT_EQ(received->invitation.toUser, "bob");
    EXPECT_EQ(received->invitation.mediatypes, audioVideo);
    // nullopt was passed, so no replyOf reaches Bob.
    EXPECT_FALSE(received->invitation.replyOf.has_value());
    EXPECT_EQ(received->room.roomID, room.roomID);
    EXPECT_EQ(received->room.token, room.token);
    EXPECT_EQ(received->room.iceServers, room.iceServers);

    bob->client->invitationService()->accept(received->invitation.invitationID, "bob");
    const auto answered = inviteInbox->waitForNext();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(answered->value) << platform::describe(answered->error);
    EXPECT_EQ(*answered->value, (InvitationResponse{"alice", "bob", "bob"}));
    // Disposed once the response is in, so nothing later reaches the inbox.
    invite.dispose();

    const auto bobsRooms = await(bob->client->roomService()->rooms());
    ASSERT_TRUE(bobsRooms.value);
    ASSERT_EQ(bobsRooms.value->size(), 1u);
    EXPECT_EQ(bobsRooms.value->front().participants, (std::vector<std::string>{"alice", "bob"}));

    // Bob's change reaches Alice as a room update; the room's end as its destruction.
    ASSERT_TRUE(await(bob->client->roomService()->startRecording(room.roomID)).value);
    const auto update = alice->updatedRooms.waitForNext();
    ASSERT_TRUE(update);
    EXPECT_TRUE(update->record);
    // destroyRoom is a server command: both users get the destroyed event without any client
    // asking for it.
    server->command({{"cmd", "destroyRoom"}, {"room", room.roomID}});
    EXPECT_TRUE(alice->destroyedRooms.waitForNext());
    EXPECT_TRUE(bob->destroyedRooms.waitForNext());

    const auto text = output();
    // The traces name the invite handler's stream, yet neither the room token nor the credential
    // appears.
    EXPECT_NE(text.find("ZimInviteEventHandler::newInvitationEvent"), std::string::npos);
    EXPECT_EQ(text.find(*room.token), std::string::npos) << text;
    EXPECT_EQ(text.find("turn-credential"), std::string::npos) << text;
}

// A decline and a cancel both end Alice's invite in an error carrying the code used: 603 for Bob's
// decline, and 487 for Alice's own cancel, which also reaches Bob's cancel stream by its ID.
// Inviting a user who is not logged in fails with 404.
TEST_F(SignallingServerTest, DeclinedAndCancelledInvitations) {
    alice = loggedIn("alice");
    bob = loggedIn("bob");
    const auto room = await(alice->client->roomService()->create(false)).value;
    ASSERT_TRUE(room);
    auto invitations = alice->client->invitationService();

    auto declined = std::make_shared<Inbox<std::exception_ptr>>();
    auto first = invitations->invite("bob", room->roomID, "alice", audioVideo, std::nullopt, "inv-declined")
                     .subscribe({}, [declined](std::exception_ptr e) { declined->push(e); });
    const auto offered = bob->invitations.waitForNext();
    ASSERT_TRUE(offered);
    bob->client->invitationService()->decline(offered->invitation.invitationID, "bob", 603);
    const auto declineError = declined->waitForNext();
    ASSERT_TRUE(declineError);
    ASSERT_NE(apiError(*declineError), nullptr);
    EXPECT_EQ(apiError(*declineError)->status(), 603);
    first.dispose();

    auto cancelled = std::make_shared<Inbox<std::exception_ptr>>();
    auto second = invitations->invite("bob", room->roomID, "alice", audioVideo, std::nullopt, "inv-cancelled")
                      .subscribe({}, [cancelled](std::exception_ptr e) { cancelled->push(e); });
    // The cancel is sent only after Bob has the invitation.
    ASSERT_TRUE(bob->invitations.waitForNext());
    invitations->cancel("inv-cancelled", "alice", 487);
    const auto cancelledID = bob->cancelledInvitations.waitForNext();
    ASSERT_TRUE(cancelledID);
    EXPECT_EQ(*cancelledID, "inv-cancelled");
    const auto cancelError = cancelled->waitForNext();
    ASSERT_TRUE(cancelError);
    ASSERT_NE(apiError(*cancelError), nullptr);
    EXPECT_EQ(apiError(*cancelError)->status(), 487);
    second.dispose();

    // Inviting someone who is not signed in fails at once.
    const auto nobody = await(invitations->invite("nobody", room->roomID, "alice", audioVideo, std::nullopt, "inv-x"));
    ASSERT_NE(apiError(nobody.error), nullptr);
    EXPECT_EQ(apiError(nobody.error)->status(), 404);
}

// Bob asks Alice for a conference, and her accept resolves his request as from Bob, to Alice,
// accepted by Alice. Alice then invites Bob with replyOf naming the request, and a request Bob
// cancels reaches Alice as a cancel by its ID.
TEST_F(SignallingServerTest, InvitationRequestAnsweredByAnInvitation) {
    alice = loggedIn("alice");
    bob = loggedIn("bob");

    // Bob asks Alice to start a conference with him.
    auto requested = std::make_shared<Inbox<Outcome<InvitationResponse>>>();
    auto request = bob->client->invitationRequestService()
                       ->request("req-1", "bob", "alice", {{"video", false}, {"audio", true}})
                       .subscribe([requested](const InvitationResponse& r) { requested->push({r, nullptr, false}); },
                                  [requested](std::exception_ptr e) { requested->push({std::nullopt, e, false}); });
    const auto asked = alice->invitationRequests.waitForNext();
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, (InvitationRequest("req-1", "bob", "alice", {{"video", false}, {"audio", true}})));

    alice->client->invitationRequestService()->accept(asked->invitationID, "alice");
    const auto accepted = requested->waitForNext();
    ASSERT_TRUE(accepted && accepted->value) << (accepted ? platform::describe(accepted->error) : "no answer");
    EXPECT_EQ(*accepted->value, (InvitationResponse{"bob", "alice", "alice"}));
    request.dispose();

    // Alice creates the room and invites Bob in reply to his request.
    const auto room = await(alice->client->roomService()->create(false)).value;
    ASSERT_TRUE(room);
    // subscribe() with no callbacks: only the invitation reaching Bob is checked here.
    auto invite = alice->client->invitationService()
                      ->invite("bob", room->roomID, "alice", audioVideo, std::string("req-1"), "inv-reply")
                      .subscribe();
    const auto invitation = bob->invitations.waitForNext();
    ASSERT_TRUE(invitation);
    EXPECT_EQ(invitation->invitation.replyOf, "req-1");
    invite.dispose();

    // A request cancelled by its sender reaches the other user as a cancel.
    auto cancelledRequest = bob->client->invitationRequestService()->request("req-2", "bob", "alice", audioVideo).subscribe(
        [](const InvitationResponse&) {}, [](std::exception_ptr) {});
    ASSERT_TRUE(alice->invitationRequests.waitForNext());
    bob->client->invitationRequestService()->cancel("req-2", "bob");
    const auto cancelled = alice->cancelledInvitationRequests.waitForNext();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, "req-2");
    cancelledRequest.dispose();
}

// The same client logs in a second time, yet a ping from the server must get exactly one answer.
TEST_F(SignallingServerTest, PingsAreAnsweredOnceEvenAfterRepeatedLogins) {
    alice = loggedIn("alice");
    ASSERT_TRUE(await(alice->client->login("alice", "alice-login-token")).value);

    server->command({{"cmd", "ping"}, {"username", "alice"}});
    ASSERT_TRUE(server->waitForEvent("pingAnswer"));
    // The round trip gives any second answer time to reach the server before the count.
    roundTrip(*alice);
    EXPECT_EQ(linesWith("pingAnswer"), 1u);
}

// The server sends frames that are not JSON, JSON that is not an object, and messages missing
// fields. The client must skip them, keep delivering later events, and not turn the broken
// room-update into an event.
TEST_F(SignallingServerTest, MalformedMessagesAreSkipped) {
    alice = loggedIn("alice");
    bob = loggedIn("bob");
    const auto room = await(alice->client->roomService()->create(false)).value;
    ASSERT_TRUE(room);

    server->command({{"cmd", "raw"}, {"frames", {"this is not JSON", "[1, 2]"}}});
    server->command({{"cmd", "push"}, {"message", {{"request", "invitation"}, {"requestID", "broken"}}}});
    server->command({{"cmd", "push"}, {"message", {{"request", "room-update"}, {"payload", {{"room", "x"}}}}}});
    auto invite = alice->client->invitationService()
                      ->invite("bob", room->roomID, "alice", audioVideo, std::nullopt, "inv-after")
                      .subscribe([](const InvitationResponse&) {}, [](std::exception_ptr) {});
    const auto invitation = bob->invitations.waitForNext();
    ASSERT_TRUE(invitation);
    EXPECT_EQ(invitation->invitation.invitationID, "inv-after");
    invite.dispose();

    server->command({{"cmd", "destroyRoom"}, {"room", room->roomID}});
    const auto destroyed = alice->destroyedRooms.waitForNext();
    ASSERT_TRUE(destroyed);
    EXPECT_EQ(destroyed->roomID, room->roomID);
    // The broken room-update carried only a room ID and must not have become an update for Bob.
    EXPECT_EQ(bob->updatedRooms.all().size(), 0u);
}

// After the server drops every connection, each client reports the loss and reconnects by itself.
// resume() then logs in again, the old sockets close with code 1000, and invitations work again
// without doubled events.
TEST_F(SignallingServerTest, DroppedConnectionReconnectsAndResumes) {
    alice = loggedIn("alice");
    bob = loggedIn("bob");
    // Wait for connected before counting states, so the drop is measured from a known point.
    ASSERT_TRUE(alice->states.waitFor([](const SocketConnectionEvent& e) { return e == SocketConnectionEvent::connected(); }));

    ASSERT_TRUE(bob->states.waitFor([](const SocketConnectionEvent& e) { return e == SocketConnectionEvent::connected(); }));

    // States from before the drop are skipped by index in the scan below.
    const auto aliceBefore = alice->states.all().size();
    const auto bobBefore = bob->states.all().size();
    server->command({{"cmd", "drop"}});
    // Each state reports the loss, then each socket connects again by itself. Both are waited
    // for: a resume() while a reconnection is still under way abandons it, and a connection
    // that never opened is never closed with a code.
    const auto reconnected = [](const User& user, std::size_t before) {
        // Scans only states after before, and is true once a state other than connected is
        // followed by connected; for example, the new states disconnected, connected give true at
        // the second one.
        return testsupport::waitUntil([&] {
            const auto states = user.states.all();
            bool lost = false;
            for (std::size_t i = before; i < states.size(); ++i) {
                const bool connected = states[i] == SocketConnectionEvent::connected();
                if (!connected) lost = true;
                if (connected && lost) return true;
            }
            return false;
        });
    };
    EXPECT_TRUE(reconnected(*alice, aliceBefore)) << "alice";
    EXPECT_TRUE(reconnected(*bob, bobBefore)) << "bob";

    // The sessions went with the old connections: resuming logs in again on new sockets.
    const auto aliceResumed = await(alice->client->resume());
    ASSERT_TRUE(aliceResumed.value) << platform::describe(aliceResumed.error);
    EXPECT_EQ(aliceResumed.value->username, "alice");
    const auto bobResumed = await(bob->client->resume());
    ASSERT_TRUE(bobResumed.value) << platform::describe(bobResumed.error);
    // The replaced sockets were closed, not left running beside the new ones.
    EXPECT_TRUE(testsupport::waitUntil([&] { return linesWith("close", [](const json& l) { return l["code"] == 1000; }) == 2; }));

    const auto room = await(alice->client->roomService()->create(false)).value;
    ASSERT_TRUE(room);
    auto inviteInbox = std::make_shared<Inbox<Outcome<InvitationResponse>>>();
    auto invite = alice->client->invitationService()
                      ->invite("bob", room->roomID, "alice", audioVideo, std::nullopt, "inv-resumed")
                      .subscribe([inviteInbox](const InvitationResponse& r) { inviteInbox->push({r, nullptr, false}); },
                                 [inviteInbox](std::exception_ptr e) { inviteInbox->push({std::nullopt, e, false}); });
    const auto invitation = bob->invitations.waitForNext();
    ASSERT_TRUE(invitation);
    bob->client->invitationService()->accept(invitation->invitation.invitationID, "bob");
    const auto answered = inviteInbox->waitForNext();
    ASSERT_TRUE(answered && answered->value);
    invite.dispose();

    // A message to every connection reaches Bob's streams once.
    server->command({{"cmd", "push"}, {"message", {{"cancel", "invitation"}, {"requestID", "to-everyone"}}}});
    ASSERT_TRUE(bob->cancelledInvitations.waitForNext());
    roundTrip(*bob);
    // The round trip comes first, so a duplicate would already be in the inbox; invitations stays
    // at one, the inv-resumed one.
    EXPECT_EQ(bob->cancelledInvitations.all().size(), 1u);
    EXPECT_EQ(bob->invitations.all().size(), 1u);
}

// The server forgets a user whose connection dropped: without a login on the connection that
// comes back, nobody could invite the user.
TEST_F(SignallingServerTest, ADroppedConnectionLogsInAgainByItselfSoTheUserCanBeInvited) {
    alice = loggedIn("alice");
    bob = loggedIn("bob");
    using Event = ZimClient::SessionEvent;
    auto aliceEvents = std::make_shared<Inbox<Event>>();
    auto bobEvents = std::make_shared<Inbox<Event>>();
    platform::rx::DisposeBag bag;
    alice->client->sessionEvents().subscribe([aliceEvents](Event e) { aliceEvents->push(e); }).disposed(bag);
    bob->client->sessionEvents().subscribe([bobEvents](Event e) { bobEvents->push(e); }).disposed(bag);

    server->command({{"cmd", "drop"}});
    // Both users are checked the same way, and the first event each one saw must be the drop.
    for (const auto& events : {aliceEvents, bobEvents}) {
        ASSERT_TRUE(events->waitFor([](Event e) { return e == Event::restored; }));
        EXPECT_EQ(events->all().front(), Event::dropped);
    }
    // Two alice logins in the server's lines: the one from loggedIn and the one after the drop.
    EXPECT_EQ(linesWith("login", [](const json& l) { return l.value("username", "") == "alice"; }), 2u);

    const auto room = await(bob->client->roomService()->create(false)).value;
    ASSERT_TRUE(room);
    auto inviteInbox = std::make_shared<Inbox<Outcome<InvitationResponse>>>();
    auto invite = bob->client->invitationService()
                      ->invite("alice", room->roomID, "bob", audioVideo, std::nullopt, "inv-after-drop")
                      .subscribe([inviteInbox](const InvitationResponse& r) { inviteInbox->push({r, nullptr, false}); },
                                 [inviteInbox](std::exception_ptr e) { inviteInbox->push({std::nullopt, e, false}); });
    const auto invitation = alice->invitations.waitForNext();
    ASSERT_TRUE(invitation);
    EXPECT_EQ(invitation->invitation.invitationID, "inv-after-drop");
    alice->client->invitationService()->accept(invitation->invitation.invitationID, "alice");
    const auto answered = inviteInbox->waitForNext();
    ASSERT_TRUE(answered && answered->value) << (answered ? platform::describe(answered->error) : "no answer");
    invite.dispose();
}

// A network that drops the flow without a close: the client's writes still go out and nothing
// comes back. Unnoticed, the user would look reachable and miss every invitation.
TEST_F(SignallingServerTest, ASilentConnectionIsTakenForDroppedAndLoggedInAgain) {
    // Only Alice gets the 400 ms idle timeout; Bob keeps the default and is not stalled.
    alice = loggedIn("alice", quickReconnectingSockets(400ms));
    bob = loggedIn("bob");
    using Event = ZimClient::SessionEvent;
    auto events = std::make_shared<Inbox<Event>>();
    platform::rx::DisposeBag bag;
    alice->client->sessionEvents().subscribe([events](Event e) { events->push(e); }).disposed(bag);
    // Matches only Alice's login lines, whose "client" field tells connections apart.
    const auto aliceLogin = [](const json& l) {
        return l.value("event", "") == "login" && l.value("username", "") == "alice";
    };
    const auto firstLogin = server->waitFor(aliceLogin);
    ASSERT_TRUE(firstLogin);

    // stall targets Alice's first connection by the client the server gave it; her socket must
    // notice the silence within its idle timeout and connect again.
    server->command({{"cmd", "stall"}, {"client", (*firstLogin)["client"]}});
    ASSERT_TRUE(events->waitFor([](Event e) { return e == Event::restored; }));
    EXPECT_EQ(events->all().front(), Event::dropped);
    const auto secondLogin = server->waitFor(aliceLogin);
    ASSERT_TRUE(secondLogin);
    // A different client value shows that the new login came on a new connection.
    EXPECT_NE((*secondLogin)["client"], (*firstLogin)["client"]);

    // The server knows Alice on the new connection: an invitation reaches her.
    const auto room = await(bob->client->roomService()->create(false)).value;
    ASSERT_TRUE(room);
    auto invite = bob->client->invitationService()
                      ->invite("alice", room->roomID, "bob", audioVideo, std::nullopt, "inv-after-silence")
                      .subscribe([](const InvitationResponse&) {}, [](std::exception_ptr) {});
    const auto invitation = alice->invitations.waitForNext();
    ASSERT_TRUE(invitation);
    EXPECT_EQ(invitation->invitation.invitationID, "inv-after-silence");
    invite.dispose();
}

// Times too long for any clock to count mean "never", for the idle check and for the check after a
// time-out alike: nothing on their way to a timer may overflow into a time already past, which
// would cut every connection right after it opens.
TEST_F(SignallingServerTest, TimesTooLongToCountMeanNever) {
    // Both timeouts at the largest Duration: three round trips must pass, and the server must have
    // seen one connection and no close.
    alice = loggedIn("alice", [](const std::string& url, const std::shared_ptr<PipeKit::SocketEventHandler>& handler)
                                  -> std::shared_ptr<PipeKit::SocketClient> {
        PipeKit::ZimSocketTiming timing;
        timing.idleTimeout = PipeKit::ZimSocket::Duration::max();
        timing.probeTimeout = PipeKit::ZimSocket::Duration::max();
        return PipeKit::ZimSocket::create(url, handler, nullptr, timing);
    });
    // Several round trips, each one more chance for a close caused by a timer to show up.
    for (int i = 0; i < 3; ++i) roundTrip(*alice);
    server->command({{"cmd", "listRooms"}});  // its ack follows every earlier line
    EXPECT_EQ(linesWith("connection"), 1u);
    EXPECT_EQ(linesWith("close"), 0u);
}
