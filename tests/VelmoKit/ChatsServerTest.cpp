// Chats end to end through the public API only: two users, each on an entry object of their own,
// against the Node application, signalling and file servers.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "KorKit/Client/States.hpp"
#include "VelmoKit/Chat/Chats.hpp"
#include "VelmoKit/Client/VelmoClient.hpp"
#include "VelmoTestSupport.hpp"
#include "tests/support/NodeServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/Wait.hpp"

namespace chats_server_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using platform::Unit;
using testsupport::Inbox;
using testsupport::NodeServer;
using VelmoKit::VelmoChat;
using VelmoKit::VelmoClient;
using VelmoKit::VelmoResourceError;
using Names = std::vector<std::string>;
using ChatPtr = std::shared_ptr<VelmoChat>;
using UploadPtr = VelmoChat::UploadPtr;

// Each asynchronous chat answer in this file arrives as a task holding either a value or a
// resource error.
template <class T>
using Task = VelmoKit::VelmoTask<T, VelmoResourceError>;

// What the application hears of one chat, as it arrives.
struct ChatListener : VelmoKit::VelmoChatDelegate {
    // Kept as "owner: text" so the expectations can check who sent each message, by user name.
    void newChatMessage(const KorKit::ChatMessage& message) override { messages.push(message.owner + ": " + message.message); }
    void chatUpdated() override {}
    void participantsComposing(const Names&) override {}
    Inbox<std::string> messages;
};

// Collects the chats announced to one user, in arrival order.
struct NewChats : VelmoKit::ChatsDelegate {
    void newChat(const ChatPtr& chat) override { chats.push(chat); }
    Inbox<ChatPtr> chats;
};

// Runs an operation that reports through a completion and waits up to 30 seconds for its first
// report; an empty optional means no report in time. The inbox is shared with the completion, so a
// report arriving after the wait gave up still has somewhere to go.
template <class T, class Start>
std::optional<Task<T>> answer(Start start) {
    auto inbox = std::make_shared<Inbox<Task<T>>>();
    start([inbox](Task<T> task) { inbox->push(std::move(task)); });
    return inbox->waitForNext(30s);
}

class ChatsServerTest : public testing::Test {
protected:
    // Clears shared state a previous test may have left, trusts the test certificate authority,
    // and starts three Node servers: application and file servers over TLS, and signalling with
    // its ping interval set to 0.
    void SetUp() override {
        KorKit::States::sharedInstance().resetForTesting();
        testsupport::trustTestCertificateAuthority();
        const auto& certificates = testsupport::testCertificates();
        const std::vector<std::string> tls = {testsupport::tlsCertArgument(certificates.serverCertificate),
                                              testsupport::tlsKeyArgument(certificates.serverKey)};
        application_ = NodeServer::start("application.js", tls);
        files_ = NodeServer::start("file.js", tls);
        signalling_ = NodeServer::start("signalling.js", {"--ping-interval=0"});
        // Switches on the file server's autoFile command before any client exists.
        files_->command({{"cmd", "autoFile"}, {"on", true}});
        // Adds amy and ben as users in the chat domain, each pointed at the signalling server's
        // /zim path.
        for (const auto& name : {std::string("amy"), std::string("ben")}) {
            // Sent without an acknowledgement id: the server would take it for the user id.
            application_->send(velmotest::addUserCommand(name, signalling_->url("ws", "/zim"),
                                                                 Json({{"domain", {"chat"}}, {"user", Json::array()}})));
        }
        application_->command({{"cmd", "addToken"}, {"token", "unused"}, {"provider", "none"}, {"username", "amy"}, {"domain", "example.org"}});
        VelmoClient::Options options;
        options.korUrl = application_->url("https");
        // File sharing goes through the file server's /socket.io path over https.
        options.fileSharingUrl = files_->url("https", "/socket.io");
        // configure is called before each client() call, so each user gets an entry object of
        // their own built from the same options.
        VelmoClient::configure(options);
        amy_ = VelmoClient::client();
        VelmoClient::configure(options);
        ben_ = VelmoClient::client();
    }

    // Clients are released first, then configuration is reset to empty options; every captured log
    // line is then checked for the "-password" suffix used at sign-in, so a password such as
    // amy-password may appear in no log line.
    void TearDown() override {
        amy_.reset();
        ben_.reset();
        VelmoClient::configure({});
        for (const auto& line : log_.lines()) EXPECT_EQ(line.find("-password"), std::string::npos) << line;
        KorKit::States::sharedInstance().resetForTesting();
    }

    bool signIn(const std::shared_ptr<VelmoClient>& client, const std::string& name) {
        auto inbox = std::make_shared<Inbox<bool>>();
        client->auth()->connect(KorKit::Authentication::basic(name + "@example.org", name + "-password"),
                                [inbox](const auto& task) { inbox->push(!task.error()); });
        return inbox->waitForNext(30s).value_or(false);
    }

    velmotest::LogCapture log_;
    std::unique_ptr<NodeServer> application_;
    std::unique_ptr<NodeServer> files_;
    std::unique_ptr<NodeServer> signalling_;
    std::shared_ptr<VelmoClient> amy_;
    std::shared_ptr<VelmoClient> ben_;
};

TEST_F(ChatsServerTest, TwoUsersChatShareAFileAndOneIsRemoved) {
    // Before sign-in the service is refused, and the refusal is not kept.
    EXPECT_EQ(amy_->chats().kind(), VelmoKit::VelmoService<VelmoKit::Chats>::Case::error);
    ASSERT_TRUE(signIn(amy_, "amy"));
    ASSERT_TRUE(signIn(ben_, "ben"));
    const auto amysChats = amy_->chats().value();
    const auto bensChats = ben_->chats().value();
    ASSERT_TRUE(amysChats && bensChats);
    // Asking again gives the same chats object, so the granted service is kept.
    EXPECT_EQ(amy_->chats().value(), amysChats);
    auto bensNews = std::make_shared<NewChats>();
    // Set before the chat is created, so Ben's announcement has a receiver when it arrives.
    bensChats->setDelegate(bensNews);

    // Amy names Ben by his user name; the server gets his address.
    const auto created = answer<ChatPtr>([&](auto done) { amysChats->createChat({"ben"}, "Lunch", KorKit::ChatType::group, done); });
    // On failure the message shows the error's description, or "no answer" when the wait timed
    // out.
    ASSERT_TRUE(created && created->value()) << (created && created->error() ? created->error()->description() : "no answer");
    const auto amysChat = *created->value();
    EXPECT_EQ(amysChat->topic(), "Lunch");
    const auto announced = bensNews->chats.waitForNext(30s);
    ASSERT_TRUE(announced);
    const auto bensChat = *announced;
    // Ben's announced chat is his own object for the same chat, matched by id.
    EXPECT_EQ(bensChat->chatID(), amysChat->chatID());

    auto amyHears = std::make_shared<ChatListener>();
    auto benHears = std::make_shared<ChatListener>();
    amysChat->setDelegate(amyHears);
    bensChat->setDelegate(benHears);

    // Both write; each sees the other's messages in the order they were sent, by user name.
    for (const auto& text : {"one", "two", "three"})
        ASSERT_TRUE(answer<Unit>([&](auto done) { amysChat->send(text, done); }).value_or(Task<Unit>::success({})).value());
    for (const auto& text : {"four", "five"})
        ASSERT_TRUE(answer<Unit>([&](auto done) { bensChat->send(text, done); }).value_or(Task<Unit>::success({})).value());
    // Each expectation waits up to 30 seconds for the next message, so the arrival order is
    // checked one message at a time.
    for (const auto& expected : {"amy: one", "amy: two", "amy: three"}) EXPECT_EQ(benHears->messages.waitForNext(30s), expected);
    for (const auto& expected : {"ben: four", "ben: five"}) EXPECT_EQ(amyHears->messages.waitForNext(30s), expected);

    auto names = std::make_shared<Inbox<Names>>();
    bensChat->participants([names](Names n) { names->push(std::move(n)); });
    // Ben's list names both users by user name, Amy first.
    EXPECT_EQ(names->waitForNext(30s), (Names{"amy", "ben"}));

    // Amy shares a file: its steps end shared, with a public URL she lists and passes to Ben.
    auto steps = std::make_shared<Inbox<Task<UploadPtr>>>();
    // Upload progress arrives as a series of steps; the loop reads them until one is in the shared
    // state and takes that step's public URL, failing on any error or on 30 seconds without a
    // step.
    amysChat->send(platform::Data(25000, 7), "photo.png", [steps](Task<UploadPtr> task) { steps->push(std::move(task)); });
    std::optional<std::string> publicUrl;
    while (!publicUrl) {
        const auto step = steps->waitForNext(30s);
        ASSERT_TRUE(step && step->value()) << (step && step->error() ? step->error()->description() : "no step");
        if ((*step->value())->uploadState() == PipeKit::FileUpload::State::shared) publicUrl = (*step->value())->publicUrl();
    }
    ASSERT_TRUE(publicUrl);
    const auto files = answer<Names>([&](auto done) { amysChat->allSharedFiles(done); });
    ASSERT_TRUE(files && files->value());
    // The chat's list of shared files holds exactly that one URL.
    EXPECT_EQ(*files->value(), Names{*publicUrl});
    ASSERT_TRUE(answer<Unit>([&](auto done) { amysChat->send(*publicUrl, done); }).value_or(Task<Unit>::success({})).value());
    EXPECT_EQ(benHears->messages.waitForNext(30s), "amy: " + *publicUrl);

    // Ben is removed: the answered detail lists Amy alone.
    auto removed = std::make_shared<Inbox<bool>>();
    // Uses the reactive form; the subscription is held in removal for the rest of the test, and
    // the inbox gets true on a value or false on an error.
    const auto removal = amysChat->reactive().remove({"ben"}).subscribe(
        [removed](const Unit&) { removed->push(true); }, [removed](platform::rx::Error) { removed->push(false); });
    EXPECT_EQ(removed->waitForNext(30s), std::optional<bool>(true));
    auto afterwards = std::make_shared<Inbox<Names>>();
    amysChat->participants([afterwards](Names n) { afterwards->push(std::move(n)); });
    EXPECT_EQ(afterwards->waitForNext(30s), Names{"amy"});

    // A chat the server does not know is an answer too.
    const auto missing = answer<ChatPtr>([&](auto done) { amysChats->retrieve("no-such-chat", done); });
    ASSERT_TRUE(missing && missing->error());
    EXPECT_EQ(missing->error()->kind(), VelmoResourceError::Case::resourceNotFound);
    // The error names the chat id that was asked for.
    EXPECT_EQ(missing->error()->resource(), "no-such-chat");
}

}  // namespace chats_server_test
