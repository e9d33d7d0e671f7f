// SocketClientFactory: each case builds its own client, against the Node servers on TLS.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PipeKit/Clients/KorSocket.hpp"
#include "PipeKit/Clients/NimboSocket.hpp"
#include "PipeKit/Clients/ZimSocket.hpp"
#include "PipeKit/Factory/SocketClientFactory.hpp"
#include "tests/PipeKit/KorNimboFakes.hpp"
#include "tests/support/NodeServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/Wait.hpp"

namespace {

using namespace pipekit_test;
using namespace std::chrono_literals;
using PipeKit::KorSocket;
using PipeKit::NimboSocket;
using PipeKit::SocketClient;
using PipeKit::SocketClientFactory;
using PipeKit::ZimSocket;
using testsupport::NodeServer;
using testsupport::waitUntil;

// Each client opens its own new connection over websockets only, with TLS and no reconnecting, so
// a stopped client stays down.
platform::socketio::Options socketOptions() {
    platform::socketio::Options options;
    options.forceNew = true;
    options.forceWebsockets = true;
    options.secure = true;
    options.reconnects = false;
    options.path = "/socket.io";
    return options;
}

// The Node script gets the test certificate and key as arguments so it serves TLS.
std::unique_ptr<NodeServer> startServer(const std::string& script) {
    const auto& certificates = testsupport::testCertificates();
    return NodeServer::start(script, {testsupport::tlsCertArgument(certificates.serverCertificate),
                                      testsupport::tlsKeyArgument(certificates.serverKey)});
}

class FactoryTest : public ::testing::Test {
protected:
    // Done once for the suite, before any client connects to servers that use the test
    // certificates.
    static void SetUpTestSuite() { testsupport::trustTestCertificateAuthority(); }
    void TearDown() override {
        // Every kept client is stopped, so no connection outlives its test.
        for (const auto& client : clients) client->stop();
    }
    // Null results are not kept, so TearDown only stops real clients; the client comes back
    // unchanged so calls can be wrapped.
    std::shared_ptr<SocketClient> keep(std::shared_ptr<SocketClient> client) {
        if (client) clients.push_back(client);
        return client;
    }

    std::shared_ptr<RecordingEventHandler> handler = std::make_shared<RecordingEventHandler>();
    std::vector<std::shared_ptr<SocketClient>> clients;
};

TEST_F(FactoryTest, UnusableUrlsMakeNothing) {
    int callbacks = 0;
    // An empty string, a non-URL and an address without a scheme: every factory case makes nothing
    // from each, and the connection callback never runs.
    for (const std::string url : {"", "not a url", "127.0.0.1:443"}) {
        const SocketClientFactory cases[] = {
            SocketClientFactory::zimSocketClient(url, handler),
            SocketClientFactory::korSocketClient(url, socketOptions(), handler, [&](std::shared_ptr<KorSocket>) { ++callbacks; }),
            SocketClientFactory::nimboSocketClient(url, socketOptions(), handler),
        };
        for (const auto& factory : cases) EXPECT_FALSE(factory.make()) << url << " case " << static_cast<int>(factory.kind());
    }
    EXPECT_EQ(callbacks, 0);
}

TEST_F(FactoryTest, ApplicationServerCaseMakesAConnectingKorSocketThatReachesItsCallback) {
    auto server = startServer("application.js");
    std::mutex mutex;
    std::vector<std::shared_ptr<KorSocket>> connected;
    const auto factory = SocketClientFactory::korSocketClient(server->url("https", "/"), socketOptions(), handler,
                                                              [&](std::shared_ptr<KorSocket> socket) {
                                                                  std::lock_guard lock(mutex);
                                                                  connected.push_back(socket);
                                                              });
    EXPECT_EQ(factory.kind(), SocketClientFactory::Case::korSocketClient);
    // Each make() builds a new, distinct client from the same factory.
    auto first = keep(factory.make());
    auto second = keep(factory.make());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    ASSERT_TRUE(std::dynamic_pointer_cast<KorSocket>(first));

    // The callback fires once each socket has connected, possibly on another thread, hence the
    // mutex; no request is needed for it.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return connected.size() == 2;
    })) << "both connect by themselves, without any request";
    std::lock_guard lock(mutex);
    // The callback order is not fixed, so either slot may hold first.
    EXPECT_TRUE(connected[0] == first || connected[1] == first);
    EXPECT_EQ(server->count("connection"), 2u);
    // Drops the callback's references while the lock is held, before TearDown stops the clients.
    connected.clear();
}

TEST_F(FactoryTest, MediaServerCaseMakesANimboSocketThatConnectsWithItsFirstRequest) {
    auto server = startServer("media.js");
    const auto factory = SocketClientFactory::nimboSocketClient(server->url("https", "/room"), socketOptions(), handler);
    auto first = keep(factory.make());
    auto second = keep(factory.make());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    auto nimbo = std::dynamic_pointer_cast<NimboSocket>(first);
    ASSERT_TRUE(nimbo);
    // This socket does not connect until its first request is sent.
    EXPECT_FALSE(nimbo->isConnected());

    Recorder recorder;
    // A single login request with id "f-1"; the recorder ends after receiving one resource.
    recorder.subscribe(first->send(std::make_shared<TestRequest>(PipeKit::RequestIdentifier(std::string("f-1")),
                                                                 std::string("message"),
                                                                 Json{{"request", "login"}, {"id", "f-1"}})));
    ASSERT_TRUE(waitUntil([&] { return recorder.ended(); }));
    EXPECT_EQ(recorder.resources().size(), 1u);
    // Two clients were made, but only the one that sent a request connected.
    EXPECT_EQ(server->count("connection"), 1u) << "only the client that was asked connected";
}

TEST_F(FactoryTest, SignallingServerCaseMakesAZimSocketThatIsAlreadyConnecting) {
    auto server = startServer("signalling.js");
    // A wss URL; the connection starts inside make().
    const auto factory = SocketClientFactory::zimSocketClient(server->url("wss", "/zim"), handler);
    auto client = keep(factory.make());
    ASSERT_TRUE(std::dynamic_pointer_cast<ZimSocket>(client));
    const auto connection = server->waitForEvent("connection");
    ASSERT_TRUE(connection);
    // The connection the server saw carries the subprotocol "zx".
    EXPECT_EQ((*connection)["protocol"], "zx");
}

}  // namespace
