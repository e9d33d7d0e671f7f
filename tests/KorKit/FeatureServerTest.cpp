// The feature services end to end: two users signed in to the Node application server (the
// session routes and the feature routes of tests/servers/application/) over TLS, and the file
// server for uploads. Events cross from one user's requests to the other user's streams.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KorKit/Call/Event/CallEventHandler.hpp"
#include "KorKit/Call/Service/CallService.hpp"
#include "KorKit/Chat/Chat.hpp"
#include "KorKit/Chat/Service/ChatService.hpp"
#include "KorKit/Client/KorClient.hpp"
#include "KorKit/ConferenceLog/Event/ConferenceLogEventHandler.hpp"
#include "KorKit/ConferenceLog/Service/ConferenceLogService.hpp"
#include "KorKit/Contact/Event/ContactEventHandler.hpp"
#include "KorKit/Contact/Service/ContactService.hpp"
#include "KorKit/Filesharing/FileSharingService.hpp"
#include "KorKit/Group/Event/GroupEventHandler.hpp"
#include "KorKit/Group/Service/GroupService.hpp"
#include "KorKit/Presence/Event/PresenceEventHandler.hpp"
#include "KorKit/Presence/Service/PresenceService.hpp"
#include "KorKit/Resolver/Service/ResolverService.hpp"
#include "KorKit/Util/KorSocketMaker.hpp"
#include "KorTestSupport.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"
#include "tests/support/NodeServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/Wait.hpp"

namespace {

using namespace std::chrono_literals;
using KorKit::KorClient;
using KorKit::User;
using testsupport::Inbox;
using testsupport::NodeServer;
using Json = nlohmann::json;
using ChatPtr = std::shared_ptr<KorKit::Chat>;
using UploadPtr = std::shared_ptr<PipeKit::FileUpload>;

// What a stream delivered, and how it ended, as it happens.
template <class T>
struct Watch {
    Inbox<T> values;
    Inbox<std::string> errors;
    Inbox<bool> completed;
    platform::rx::Disposable subscription;

    explicit Watch(const platform::rx::Observable<T>& stream) {
        subscription = stream.subscribe([this](const T& value) { values.push(value); },
                                        [this](platform::rx::Error error) { errors.push(platform::describe(error)); },
                                        [this] { completed.push(true); });
    }
    ~Watch() { subscription.dispose(); }

    std::optional<T> next() {
        auto value = values.waitForNext();
        if (!value) ADD_FAILURE() << "nothing arrived; error: " << errors.waitForNext(0ms).value_or("none");
        return value;
    }
};

// One value of a cold request stream, or nothing (and a failure) when it fails or times out.
template <class T>
std::optional<T> result(const platform::rx::Observable<T>& stream) {
    Watch<T> watch(stream);
    return watch.next();
}

// The main thread has run what was queued before: subscriptions made there are in place.
void mainThreadCaughtUp() { platform::dispatch::mainQueue()->sync([] {}); }

class FeatureServerTest : public kortest::KorFixture {
protected:
    static void SetUpTestSuite() {
        testsupport::trustTestCertificateAuthority();
        const auto& certificates = testsupport::testCertificates();
        const std::vector<std::string> tls = {testsupport::tlsCertArgument(certificates.serverCertificate),
                                              testsupport::tlsKeyArgument(certificates.serverKey)};
        auto args = tls;
        args.push_back("--ping-interval=3600000");
        args.push_back("--ping-timeout=3600000");
        application_ = NodeServer::start("application.js", args);
        files_ = NodeServer::start("file.js", tls);
    }
    static void TearDownTestSuite() {
        application_.reset();
        files_.reset();
    }

    void SetUp() override {
        KorFixture::SetUp();
        application_->command({{"cmd", "reset"}});
        // Sent without a command id, which the session routes would take for the user's id; the
        // acknowledged command after it is handled once this one is.
        application_->send({{"cmd", "addUser"}, {"username", "bob"}, {"domain", "example.org"}, {"password", "bob-password"},
                            {"capabilities", {{"domain", {"chat", "presence"}}, {"user", Json::array()}}}});
        application_->command({{"cmd", "unmatched"}, {"mode", "notFound"}});
        ann_ = signIn("ann@example.org", "ann-password");
        bob_ = signIn("bob@example.org", "bob-password");
    }

    void TearDown() override {
        for (const auto& client : {ann_, bob_})
            if (client)
                if (const auto socket = client->socketClient().value()) socket->stop();
        ann_.reset();
        bob_.reset();
        const auto lines = logLines();
        for (const auto& line : lines)
            for (const auto& secret : secrets_) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        KorFixture::TearDown();
    }

    std::shared_ptr<KorClient> signIn(const std::string& name, const std::string& password) {
        auto client = KorClient::create(application_->url("https"), false, {KorKit::transportSocketMaker(), clock_, tasks_});
        const auto user = result(client->connect(KorClient::Authentication::basic(name, password)));
        if (!user) return client;
        secrets_.push_back(user->token);
        secrets_.push_back(user->session.token);
        return client;
    }

    static inline std::unique_ptr<NodeServer> application_;
    static inline std::unique_ptr<NodeServer> files_;
    std::shared_ptr<platform::rx::VirtualTimeScheduler> clock_ = platform::rx::VirtualTimeScheduler::create();
    std::shared_ptr<platform::device::BackgroundTasks> tasks_ = platform::device::BackgroundTasks::create();
    std::shared_ptr<KorClient> ann_;
    std::shared_ptr<KorClient> bob_;
    std::vector<std::string> secrets_ = {"ann-password", "bob-password"};
};

TEST_F(FeatureServerTest, AChatAndItsMessagesCrossFromOneUserToTheOther) {
    ASSERT_TRUE(ann_->userSession() && bob_->userSession());
    Watch<ChatPtr> bobsNewChats(bob_->newChatEvent());
    Watch<ChatPtr> annsNewChats(ann_->newChatEvent());

    const auto created = result(ann_->chatService()->createChat({"u-bob"}, "Lunch", KorKit::ChatType::group));
    ASSERT_TRUE(created);
    const auto annsChat = *created;
    EXPECT_EQ(annsChat->chatDetail().participants, (std::vector<std::string>{"u-ann", "u-bob"}));

    const auto announced = bobsNewChats.next();
    ASSERT_TRUE(announced);
    const auto bobsChat = *announced;
    EXPECT_EQ(bobsChat->chatDetail().chatID, annsChat->chatDetail().chatID);
    EXPECT_TRUE(application_->waitFor([&](const Json& line) {
        return line.value("event", "") == "request" && line.value("pathname", "") == "/chat?action=joinChat";
    }));

    Watch<KorKit::ChatMessage> bobsMessages(bobsChat->newChatMessage());
    ASSERT_TRUE(result(annsChat->send("hello bob")));
    EXPECT_EQ(annsChat->sentMessages(), std::vector<std::string>{"hello bob"});
    EXPECT_TRUE(annsChat->pendingMessages().empty());
    const auto message = bobsMessages.next();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message, "hello bob");
    EXPECT_EQ(message->owner, "kor-user:u-ann");

    // The writers of a chat reach its composing stream through its updates.
    Watch<KorKit::ChatDetail> annsUpdates(annsChat->didChatUpdated());
    Watch<std::vector<std::string>> annsWriters(annsChat->participantsDidStartWriting());
    application_->command({{"cmd", "composing"}, {"chat", annsChat->chatDetail().chatID}, {"users", {"u-bob"}}});
    EXPECT_EQ(annsWriters.next(), std::optional<std::vector<std::string>>(std::vector<std::string>{"u-bob"}));

    // Bob's listing holds the chat he already takes part in: nothing to join.
    const auto listed = result(bob_->chatService()->userChats());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);

    // A deleted chat is announced on "/chat" too, and is no new chat; the chat Bob opens next is.
    ASSERT_TRUE(result(bob_->chatService()->deleteChat(bobsChat->chatDetail().chatID)));
    ASSERT_TRUE(result(bob_->chatService()->createChat({"u-ann"}, "Dinner", KorKit::ChatType::group)));
    const auto next = annsNewChats.next();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->chatDetail().topic, "Dinner");
}

TEST_F(FeatureServerTest, APresenceChangeReachesItsSubscriber) {
    Watch<KorKit::Presence> bobsView(bob_->presenceEventHandler()->presenceUpdatedEvent());
    mainThreadCaughtUp();
    ASSERT_TRUE(result(bob_->presenceService()->subscribe(std::string("kor-user:u-ann"))));

    auto mine = KorKit::Presence::make(true, "working", "fine", "till 5", "", "Ann");
    mine.address = "kor-user:u-ann";
    const auto answered = result(ann_->presenceService()->update(mine));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->address, "kor-user:u-ann");

    const auto seen = bobsView.next();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->activity, "working");
    EXPECT_TRUE(seen->online);

    // Nobody may publish another user's presence.
    Watch<KorKit::Presence> refused(bob_->presenceService()->update(mine));
    EXPECT_NE(refused.errors.waitForNext().value_or("").find("403"), std::string::npos);
}

TEST_F(FeatureServerTest, AnUploadIsRegisteredAndListedByItsPublicUrl) {
    const auto service = ann_->fileSharingService(files_->url("https", "/socket.io"));
    Watch<UploadPtr> upload(service->upload(platform::Data(25000, 7), "photo.png"));
    std::optional<UploadPtr> last;
    while (auto element = upload.values.waitForNext()) {
        last = element;
        if ((*element)->uploadState() == PipeKit::FileUpload::State::shared) break;
    }
    ASSERT_TRUE(last) << upload.errors.waitForNext(0ms).value_or("no error");
    ASSERT_TRUE((*last)->key());
    ASSERT_TRUE((*last)->publicUrl());
    EXPECT_EQ(upload.completed.waitForNext(), std::optional<bool>(true));

    const auto files = result(service->allSharedFiles());
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, std::vector<std::string>{*(*last)->publicUrl()});
    ASSERT_TRUE(result(service->deleteSharedFile(*(*last)->publicUrl())));
    EXPECT_EQ(result(service->allSharedFiles()), std::optional<std::vector<std::string>>(std::vector<std::string>{}));
}

TEST_F(FeatureServerTest, CallsGroupsContactsAndTheConferenceLogArriveAsTypedEvents) {
    // A call placed by Ann is announced to Bob.
    Watch<KorKit::Call> bobsCalls(bob_->callEventHandler()->callEventChannel());
    const auto call = result(ann_->callService()->createCall("kor-user:u-ann", "kor-user:u-bob", {{"room", "r1"}}));
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->queued());
    const auto announcedCall = bobsCalls.next();
    ASSERT_TRUE(announcedCall);
    EXPECT_EQ(announcedCall->callID, call->callID);
    const auto finished = result(bob_->callService()->update(call->callID, KorKit::CallState::finished, {}));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->state, KorKit::CallState::finished);

    // A group both take part in reaches both, and lists.
    Watch<KorKit::Group> annsGroups(ann_->groupEventHandler()->newGroupEvent());
    Watch<std::string> bobsRemovals(bob_->groupEventHandler()->groupDidRemoveParticipantEvent());
    application_->command({{"cmd", "addGroup"}, {"groupId", "g1"}, {"name", "Team"}, {"participants", {"kor-user:u-ann", "kor-user:u-bob"}},
                           {"owner", "u-ann"}});
    ASSERT_TRUE(annsGroups.next());
    const auto groups = result(ann_->groupsService()->groups(true));
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ(groups->front().owner.userId, "u-ann");
    ASSERT_TRUE(result(bob_->groupsService()->removeUserFromAllGroups()));
    EXPECT_EQ(bobsRemovals.next(), std::optional<std::string>("g1"));

    // A contact Ann adds comes back stored, and is announced to her connections.
    Watch<KorKit::Contact> annsContacts(ann_->contactEventHandler()->newContactEvent());
    mainThreadCaughtUp();
    const auto stored = result(ann_->contactService()->add(
        KorKit::Contact::make("kor", "u-ann", "Carl", "", "", {KorKit::Phone{"mobile", "+1 555"}})));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->contactIDFromKor.empty());
    const auto announcedContact = annsContacts.next();
    ASSERT_TRUE(announcedContact);
    EXPECT_EQ(*announcedContact, *stored);
    const auto byName = result(ann_->contactService()->contactWith("Carl", std::string("kor")));
    ASSERT_TRUE(byName && *byName);
    EXPECT_EQ((*byName)->contactIDFromKor, stored->contactIDFromKor);

    // The conference log announces and lists an entry.
    Watch<KorKit::ConferenceEntry> annsEntries(ann_->conferenceLogEventHandler()->newConferenceEntry());
    const Json entry = {{"roomId", "r1"}, {"state", "finished"}, {"createdAt", 1530000000000.0}, {"invites", Json::array()},
                        {"participants", Json::array()}, {"transfers", Json::array()}};
    application_->command({{"cmd", "addConference"}, {"entry", entry}, {"users", {"u-ann"}}});
    const auto announcedEntry = annsEntries.next();
    ASSERT_TRUE(announcedEntry);
    EXPECT_EQ(announcedEntry->roomId, "r1");
    const auto entries = result(ann_->conferenceLogService()->conferencesEntries(platform::Date::sinceUnixEpoch(1530000000.0), 10));
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 1u);

    // Bob resolves Ann.
    const auto resolved = result(bob_->resolverService()->addressResolved("ann"));
    ASSERT_TRUE(resolved);
    ASSERT_EQ(resolved->size(), 1u);
    EXPECT_EQ(resolved->front().korUri(), "kor-user:u-ann");
}

}  // namespace
