/*
 * Tests how SocketBuilder turns a server URL into socket.io options, how upload-socket options
 * differ from them, how a control answer is parsed for its kapiId, and the connect and resume
 * handshake. The fixture's builder passes the FakeTransport's maker, so each built socket is
 * recorded in transport_.built together with its url, options and handler. transport_.connect(i)
 * starts the control exchange on socket i, and answerControl feeds back the server's reply, so
 * tests must build, then connect, then answer, in that order. The fixture's states() and
 * logLines() expose the client state and log output that the builder drives.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeSocketClient.hpp"
#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorKit/Client/Model/ControlMessage.hpp"
#include "KorKit/Util/KorSocketMaker.hpp"
#include "KorKit/Util/SocketBuilder.hpp"
#include "PipeKit/Clients/FileSharingSocket.hpp"
#include "KorTestSupport.hpp"

namespace {

using KorKit::SocketBuilder;
using kortest::FakeTransport;
using State = KorKit::States::State;

class SocketBuilderTest : public kortest::KorFixture {
protected:
    // Defaults to a URL with a path and no self-signed certificates.
    std::shared_ptr<SocketBuilder> builder(const std::string& url = "https://kor.example.org/app", bool selfSigned = false) {
        return SocketBuilder::create(url, handler_, selfSigned, transport_.maker());
    }

    FakeTransport transport_;
    std::shared_ptr<KorKit::KorEventHandler> handler_ = KorKit::KorEventHandler::create();
};

TEST(SocketBuilderOptions, PathIsTheUrlPathFollowedBySocketIo) {
    struct Case {
        std::string url;
        std::string path;
    };
    // The path is the URL's own path followed by "/socket.io"; a trailing slash on the URL gives a
    // double slash.
    for (const auto& c : std::vector<Case>{{"https://kor.example.org", "/socket.io"},
                                           {"https://kor.example.org/app", "/app/socket.io"},
                                           {"https://kor.example.org/", "//socket.io"}}) {
        const auto options = SocketBuilder::optionsFor(c.url, false);
        ASSERT_TRUE(options) << c.url;
        EXPECT_EQ(options->path, c.path);
    }
    const auto options = *SocketBuilder::optionsFor("https://kor.example.org", true);
    // Only selfSigned follows the argument; the other flags are set, and the reconnect wait is
    // five seconds.
    EXPECT_TRUE(options.forceNew && options.selfSigned && options.forceWebsockets && options.secure && options.reconnects);
    EXPECT_EQ(options.reconnectWait, std::chrono::seconds(5));
    // A URL that cannot be parsed gives no options.
    EXPECT_FALSE(SocketBuilder::optionsFor("not a url", false));
}

TEST(SocketBuilderOptions, ReachTheSocketIoClientUnchanged) {
    auto options = *SocketBuilder::optionsFor("https://kor.example.org/app", false);
    // socketIOOptions copies each field into the client's options without changing it.
    const auto io = KorKit::socketIOOptions(options);
    EXPECT_TRUE(io.forceNew && io.forceWebsockets && io.secure && io.reconnects);
    EXPECT_FALSE(io.selfSigned);
    EXPECT_EQ(io.reconnectWait, std::chrono::seconds(5));
    EXPECT_EQ(io.path, "/app/socket.io");
}

TEST(SocketBuilderOptions, UploadSocketsKeepTheFileServerPathAndNeverReconnect) {
    // Upload sockets use the URL path as it stands, with no "/socket.io" added, and they never
    // reconnect or accept self-signed certificates.
    const auto upload = KorKit::uploadSocketOptions("https://files.example.org/upload");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->path, "/upload");
    EXPECT_TRUE(upload->forceNew && upload->forceWebsockets && upload->secure);
    EXPECT_FALSE(upload->reconnects);
    EXPECT_FALSE(upload->selfSigned);
    // With no URL path, the default socket.io Options path is kept.
    EXPECT_EQ(KorKit::uploadSocketOptions("https://files.example.org")->path, platform::socketio::Options().path);
    EXPECT_FALSE(KorKit::uploadSocketOptions("not a url"));
    // A bad URL gives a null upload socket.
    EXPECT_EQ(SocketBuilder::createUploadFileSocket("not a url", {{"bearer", "t"}}), nullptr);
}

TEST(ControlMessages, KapiIdIsReadOnlyFromAnObjectOfTexts) {
    // kapiId is read only when the answer is a JSON object whose values are all texts; an extra
    // numeric member, an array, non-JSON text or a missing key each give nullopt.
    EXPECT_EQ(KorKit::ControlMessage::kapiId(R"({"action":"connect","kapiId":"abc"})"), "abc");
    EXPECT_EQ(KorKit::ControlMessage::kapiId(R"({"action":"connect","kapiId":"abc","n":1})"), std::nullopt);
    EXPECT_EQ(KorKit::ControlMessage::kapiId(R"(["abc"])"), std::nullopt);
    EXPECT_EQ(KorKit::ControlMessage::kapiId("abc"), std::nullopt);
    EXPECT_EQ(KorKit::ControlMessage::kapiId(R"({"action":"connect"})"), std::nullopt);
    EXPECT_EQ(KorKit::ControlMessage::connect(), (PipeKit::SocketClient::ControlAction{{"action", "connect"}}));
    EXPECT_EQ(KorKit::ControlMessage::suspend(), (PipeKit::SocketClient::ControlAction{{"action", "suspend"}}));
    EXPECT_EQ(KorKit::ControlMessage::resume("k"), (PipeKit::SocketClient::ControlAction{{"action", "resume"}, {"kapiId", "k"}}));
}

TEST_F(SocketBuilderTest, ANewConnectionAnnouncesItselfAndKeepsTheLatestId) {
    auto b = builder("https://kor.example.org/app", true);
    const auto socket = b->socketForNewConnection();
    ASSERT_EQ(transport_.built.size(), 1u);
    // The builder returns the exact socket the transport built.
    EXPECT_EQ(socket, transport_.built[0].socket);
    EXPECT_EQ(transport_.built[0].url, "https://kor.example.org/app");
    EXPECT_EQ(transport_.built[0].options.path, "/app/socket.io");
    EXPECT_TRUE(transport_.built[0].options.selfSigned);
    // The socket's handler is the client's until the socket is retired.
    ASSERT_TRUE(transport_.built[0].handler);
    // Matching message identifiers show that the socket was given the client's handler.
    EXPECT_EQ(transport_.built[0].handler->messageIdentifier(), handler_->messageIdentifier());

    // Connecting sends exactly one control message, on the "control" event, carrying the connect
    // action.
    transport_.connect(0);
    ASSERT_EQ(transport_.built[0].socket->controlCount(), 1u);
    EXPECT_EQ(transport_.built[0].socket->control(0).event, "control");
    EXPECT_EQ(transport_.built[0].socket->control(0).action, KorKit::ControlMessage::connect());
    transport_.built[0].socket->answerControl(0, R"({"action":"connect","kapiId":"first"})");
    EXPECT_EQ(b->kapiId(), "first");

    // A second new connection replaces the stored kapiId with the one in its answer.
    b->socketForNewConnection();
    transport_.connect(1);
    transport_.built[1].socket->answerControl(0, R"({"action":"connect","kapiId":"second"})");
    EXPECT_EQ(b->kapiId(), "second");

    b->socketForResumeConnection();
    transport_.connect(2);
    // A resume sends the latest stored kapiId.
    EXPECT_EQ(transport_.built[2].socket->control(0).action, KorKit::ControlMessage::resume("second"));

    // An answer without an id forgets the old one.
    b->socketForNewConnection();
    transport_.connect(3);
    transport_.built[3].socket->answerControl(0, R"({"action":"connect"})");
    // A connect answer without kapiId clears the stored id.
    EXPECT_EQ(b->kapiId(), std::nullopt);
}

TEST_F(SocketBuilderTest, AResumeAnswerSetsTheStateWhateverItCarries) {
    auto b = builder();
    b->socketForNewConnection();
    transport_.connect(0);
    transport_.built[0].socket->answerControl(0, R"({"action":"connect","kapiId":"k1"})");

    // Any answer to a resume moves the state from resuming to resume, and it leaves the stored
    // kapiId untouched.
    states().setState(State::resuming);
    b->socketForResumeConnection();
    transport_.connect(1);
    transport_.built[1].socket->answerControl(0, R"({"anything":"else"})");
    EXPECT_EQ(states().currentState(), State::resume);
    EXPECT_EQ(b->kapiId(), "k1");
}

TEST_F(SocketBuilderTest, ResumingWithoutAnIdBuildsNothing) {
    auto b = builder();
    // With no kapiId yet, a resume builds no socket and logs the reason.
    EXPECT_EQ(b->socketForResumeConnection(), nullptr);
    EXPECT_TRUE(transport_.built.empty());
    std::size_t lines = 0;
    // Counting the matching lines checks that the message is logged exactly once.
    for (const auto& line : logLines()) lines += line.find("Trying to resume without kapiId") != std::string::npos;
    EXPECT_EQ(lines, 1u);
}

TEST_F(SocketBuilderTest, EachBuiltSocketDrivesTheClientState) {
    auto b = builder();
    b->socketForNewConnection();
    states().setState(State::connected);
    // A connection event on a built socket updates the client's state, here from connected to
    // disconnected.
    transport_.built[0].socket->emit(PipeKit::SocketConnectionEvent::disconnected());
    EXPECT_EQ(states().currentState(), State::disconnected);
}

TEST_F(SocketBuilderTest, UnusableUrlsBuildNoSocket) {
    EXPECT_EQ(builder("not a url")->socketForNewConnection(), nullptr);
    EXPECT_TRUE(transport_.built.empty());
    // When the transport refuses to make a socket, the builder returns null even for a valid URL.
    transport_.refuse = true;
    EXPECT_EQ(builder()->socketForNewConnection(), nullptr);
}

}  // namespace
