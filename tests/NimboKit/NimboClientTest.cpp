/*
 * Tests drive a NimboClient whose ZimClient sits on a fake signalling socket: the test pushes
 * invitations and replies as the server would, then checks the conferences the client emits and
 * the requests and answers it writes back. Every media socket the client asks for becomes a fake
 * appended to mediaSockets in creation order, so a test can see whether a conference logged in to
 * its room. logIn sends connect and answers it with a session; calls that need a ready client must
 * come after it.
 */
#include <gtest/gtest.h>

#include "NimboKit/Client/NimboClient.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "tests/NimboKit/NimboFakes.hpp"
#include "tests/ZimKit/FakeSocketClient.hpp"

using namespace NimboKit;
using nimbotest::Recorder;
using PipeKit::ApiClientError;
using Json = nlohmann::json;

namespace {

// Builds the room description that the server sends, both as an invitation's payload and as the
// reply to createRoom. A server string without "://" makes the media-socket factory in SetUp
// refuse it.
Json roomPayloadAt(const std::string& id, const std::string& server = "https://media.example/socket.io") {
    return Json{{"room", id},
                {"owner", "alice"},
                {"record", false},
                {"server", {{"https", server}}},
                {"ice", Json::array({Json{{"urls", "stun:stun.example"}}})},
                {"token", "room-token"},
                {"participants", Json::array({"alice", "bob"})}};
}

// The signalling side on a fake socket; media sockets are fakes too, one per conference.
class NimboClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda keeps the fake it builds in signalling, so tests can answer the client's
        // requests and read what it sent.
        zim = ZimKit::ZimClient::create("wss://signalling.example/zim", [this](const std::string&, const auto& handler) {
            signalling = std::make_shared<zimtest::FakeSocketClient>(handler);
            return signalling;
        });
        client = NimboClient::create(zim, [this](const std::string& url, const std::shared_ptr<NimboEventHandler>& handler) {
            // A URL without "://" yields a null socket, which is how a test makes a media server
            // unusable; every other URL appends a fake to mediaSockets.
            if (url.find("://") == std::string::npos) return std::shared_ptr<PipeKit::SocketClient>();
            auto socket = std::make_shared<zimtest::FakeSocketClient>(handler);
            mediaSockets.push_back(socket);
            return std::static_pointer_cast<PipeKit::SocketClient>(socket);
        });
        // Subscribes before any test step, so every conference is recorded, whatever invitation it
        // comes from.
        conferences.subscribe(client->events().conference);
    }

    void logIn() {
        Recorder<platform::Unit> connected;
        connected.subscribe(client->connect("bob", "secret"));
        // replyToLast answers the connect request just sent. An ASSERT inside this void helper
        // returns only from the helper, so the calling test goes on.
        signalling->replyToLast({{"token", "session-secret"}, {"username", "bob"}, {"id", "peer-1"}});
        ASSERT_EQ(connected.values().size(), 1u);
    }

    void invite(const std::string& id, const std::string& from, std::optional<std::string> replyOf,
                const std::string& server = "https://media.example/socket.io") {
        Json message{{"request", "invitation"},
                     {"requestID", id},
                     {"from", from},
                     {"to", "bob"},
                     {"mediatypes", {{"video", true}, {"audio", false}}},
                     {"payload", roomPayloadAt("room-" + id, server)}};
        // The field is set only when given: with std::nullopt the invitation is an ordinary one,
        // answering no request.
        if (replyOf) message["replyOf"] = *replyOf;
        signalling->push(message);
    }

    // Media-socket requests of the conference made for the n-th invitation.
    std::vector<Json> mediaRequests(std::size_t n) { return n < mediaSockets.size() ? mediaSockets[n]->requests() : std::vector<Json>{}; }

    std::shared_ptr<ZimKit::ZimClient> zim;
    std::shared_ptr<zimtest::FakeSocketClient> signalling;
    std::vector<std::shared_ptr<zimtest::FakeSocketClient>> mediaSockets;
    std::shared_ptr<NimboClient> client;
    Recorder<IncomingConference> conferences;
};

}  // namespace

// Before login, requestInvitation fails with clientNotReady and writes no request; cancelling that
// unsent request writes no answer either.
TEST_F(NimboClientTest, RequestingBeforeLoginFailsAndSendsNothing) {
    Recorder<ZimKit::InvitationResponse> response;
    response.subscribe(client->requestInvitation("req-1", "alice", {{"video", true}}));
    const auto* error = platform::errorAs<ApiClientError>(response.error());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ApiClientError::Case::clientNotReady);
    EXPECT_TRUE(signalling->requests().empty());
    client->cancelInvitationRequest("req-1");
    EXPECT_TRUE(signalling->answers().empty());
}

// Stopping the signalling socket before the connect is answered ends the login with clientNotReady
// instead of leaving it pending.
TEST_F(NimboClientTest, ALoginEndedWithoutReplyIsNotReady) {
    Recorder<platform::Unit> connected;
    connected.subscribe(client->connect("bob", "secret"));
    signalling->stop();
    const auto* error = platform::errorAs<ApiClientError>(connected.error());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ApiClientError::Case::clientNotReady);
}

// Of the five invitations only i-4 matches both the request id req-1 and its invitee alice. i-2
// shows a matching id from another sender is not enough, i-3 names an unknown request, and i-5
// shows a request is answered by its first reply only.
TEST_F(NimboClientTest, OnlyAReplyToOurOwnRequestFromItsInviteeJoinsByItself) {
    logIn();
    Recorder<ZimKit::InvitationResponse> response;
    response.subscribe(client->requestInvitation("req-1", "alice", {{"video", true}, {"audio", false}}));
    EXPECT_EQ(signalling->lastRequest()["from"], "bob");

    invite("i-1", "alice", std::nullopt);              // an ordinary invitation
    invite("i-2", "mallory", std::string("req-1"));    // names our request, but not from its invitee
    invite("i-3", "alice", std::string("unknown"));    // names no request of ours
    invite("i-4", "alice", std::string("req-1"));      // the reply
    invite("i-5", "alice", std::string("req-1"));      // a second reply to the same request

    // All five still reach the stream as conferences; the checks below are only about which one
    // joins by itself.
    ASSERT_EQ(conferences.values().size(), 5u);
    EXPECT_EQ(conferences.values()[3].caller, "alice");
    for (std::size_t i = 0; i < 5; ++i) {
        // What the public kit reads to join along: only the verified answer says so.
        EXPECT_EQ(conferences.values()[i].conference->isAnswerToInvitationRequest(), i == 3) << "invitation " << i + 1;
        // Index i is the media socket of invitation i + 1 because each invitation here makes one
        // socket, in order; an index past the end gives no requests.
        const auto requests = mediaRequests(i);
        if (i == 3) {
            ASSERT_EQ(requests.size(), 1u) << "the reply logs in to its media room";
            EXPECT_EQ(requests[0]["request"], "login");
            EXPECT_EQ(requests[0]["payload"]["room"], "room-i-4");
        } else {
            EXPECT_TRUE(requests.empty()) << "invitation " << i + 1 << " is not joined";
        }
    }
    // The join accepted the invitation it answers.
    bool accepted = false;
    // Any answer may match, so every answer is scanned. value() with a default keeps answers that
    // lack a key from throwing.
    for (const auto& answer : signalling->answers())
        accepted = accepted || (answer.value("answer", "") == "invitation" && answer.value("requestID", "") == "i-4");
    EXPECT_TRUE(accepted);
}

// Without login, an invitation whose server has no "://" gets a null socket: no conference is
// emitted and the invitation is answered with error 603. The valid invitation after it is still
// delivered.
TEST_F(NimboClientTest, AnInvitationToAnUnusableMediaServerIsDeclined) {
    invite("i-1", "alice", std::nullopt, "not a url");
    EXPECT_TRUE(conferences.values().empty());
    ASSERT_EQ(signalling->answers().size(), 1u);
    EXPECT_EQ(signalling->answers()[0]["requestID"], "i-1");
    EXPECT_EQ(signalling->answers()[0]["error"], 603);

    invite("i-2", "alice", std::nullopt);
    EXPECT_EQ(conferences.values().size(), 1u) << "the stream goes on";
}

// createConference sends createRoom and builds the Conference from the reply's room id and ICE
// URLs. The second call fails with invalidUrl, carrying the rejected URL as its text.
TEST_F(NimboClientTest, CreateConferenceBuildsItsMediaSideOrFailsWithTheBadUrl) {
    Recorder<std::shared_ptr<Conference>> created;
    created.subscribe(client->createConference());
    EXPECT_EQ(signalling->lastRequest()["request"], "createRoom");
    signalling->replyToLast(roomPayloadAt("r-1"));
    ASSERT_EQ(created.values().size(), 1u);
    const auto conference = created.values()[0];
    EXPECT_EQ(conference->room().roomID, "r-1");
    ASSERT_EQ(conference->iceServers().size(), 1u);
    EXPECT_EQ(conference->iceServers()[0].urlStrings, std::vector<std::string>{"stun:stun.example"});
    // back() is the socket made for r-1; it has sent nothing.
    EXPECT_TRUE(mediaSockets.back()->requests().empty()) << "building opens no connection";

    Recorder<std::shared_ptr<Conference>> bad;
    bad.subscribe(client->createConference());
    signalling->replyToLast(roomPayloadAt("r-2", "not a url"));
    const auto* error = platform::errorAs<ApiClientError>(bad.error());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ApiClientError::Case::invalidUrl);
    EXPECT_EQ(error->text(), "not a url");
}

TEST_F(NimboClientTest, DeclineAndCancelAnswers) {
    // decline needs no login, and its answer names the caller carol as from. After login, cancel
    // answers with error 487 from the logged-in user bob, unlike the cancel before login in the
    // first test.
    client->decline(ZimKit::InvitationRequest("req-9", "carol", "bob", {{"video", true}, {"audio", true}}));
    ASSERT_EQ(signalling->answers().size(), 1u);
    EXPECT_EQ(signalling->answers()[0]["error"], 603);
    EXPECT_EQ(signalling->answers()[0]["from"], "carol");

    logIn();
    client->cancelInvitationRequest("req-1");
    ASSERT_EQ(signalling->answers().size(), 2u);
    EXPECT_EQ(signalling->answers()[1]["error"], 487);
    EXPECT_EQ(signalling->answers()[1]["from"], "bob");
}

// A plain test of the static factory: an unusable URL gives a null socket, while an https URL with
// a port and a path gives one.
TEST(NimboClientSocket, MediaSocketOptionsFollowTheUrl) {
    EXPECT_FALSE(NimboClient::createSocket("not a url", std::make_shared<NimboEventHandler>(), false));
    EXPECT_TRUE(NimboClient::createSocket("https://media.example:8443/socket.io", std::make_shared<NimboEventHandler>(), false));
}
