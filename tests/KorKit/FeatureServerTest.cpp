// The feature services end to end: two users signed in to the Node application server (the
// session routes and the feature routes of tests/servers/application/) over TLS, and the file
// server for uploads. Events cross from one user's requests to the other user's streams.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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
    // Disposing does not wait for a delivery already under way on another thread: the inboxes
    // outlive the watch until that delivery has let go of them.
    struct Boxes {
        Inbox<T> values;
        Inbox<std::string> errors;
        Inbox<bool> completed;
    };
    std::shared_ptr<Boxes> boxes = std::make_shared<Boxes>();
    Inbox<T>& values = boxes->values;
    Inbox<std::string>& errors = boxes->errors;
    Inbox<bool>& completed = boxes->completed;
    platform::rx::Disposable subscription;

    explicit Watch(const platform::rx::Observable<T>& stream) {
        subscription = stream.subscribe([boxes = boxes](const T& value) { boxes->values.push(value); },
                                        [boxes = boxes](platform::rx::Error error) { boxes->errors.push(platform::describe(error)); },
                                        [boxes = boxes] { boxes->completed.push(true); });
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
        files_->command({{"cmd", "autoFile"}, {"on", true}});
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
        auto client = KorClient::create(application_->url("https"), false, {KorKit::transportSocketMaker(), clock_, tasks_, clock_});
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

TEST_F(FeatureServerTest, ParticipantChangesAndLeavingReachTheOtherUsersChat) {
    ASSERT_TRUE(ann_->userSession() && bob_->userSession());
    Watch<ChatPtr> bobsNewChats(bob_->newChatEvent());
    const auto created = result(ann_->chatService()->createChat({"u-bob"}, "Plans", KorKit::ChatType::group));
    ASSERT_TRUE(created);
    const auto annsChat = *created;
    const auto chatId = annsChat->chatDetail().chatID;
    const auto announced = bobsNewChats.next();
    ASSERT_TRUE(announced);
    const auto bobsChat = *announced;
    ASSERT_TRUE(application_->waitFor([&](const Json& line) {
        return line.value("event", "") == "request" && line.value("pathname", "") == "/chat?action=joinChat" &&
               line.value("body", Json::object()).value("id", "") == chatId;
    }));
    using Names = std::vector<std::string>;

    // Ann's own chat takes the answered detail; Bob's takes the pushed update before he sees it.
    Watch<KorKit::ChatDetail> bobsUpdates(bobsChat->didChatUpdated());
    ASSERT_TRUE(result(annsChat->add({"u-cy"})));
    EXPECT_EQ(annsChat->chatDetail().participants, (Names{"u-ann", "u-bob", "u-cy"}));
    const auto added = bobsUpdates.next();
    ASSERT_TRUE(added);
    EXPECT_EQ(added->participants, (Names{"u-ann", "u-bob", "u-cy"}));
    EXPECT_EQ(bobsChat->chatDetail().participants, (Names{"u-ann", "u-bob", "u-cy"}));

    // Leaving ends Bob's composing stream at once; Ann sees him gone.
    Watch<KorKit::ChatDetail> annsUpdates(annsChat->didChatUpdated());
    Watch<Names> bobsWriters(bobsChat->participantsDidStartWriting());
    ASSERT_TRUE(result(bobsChat->leave()));
    EXPECT_EQ(bobsWriters.completed.waitForNext(0ms), std::optional<bool>(true));
    const auto left = annsUpdates.next();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->participants, (Names{"u-ann", "u-cy"}));

    // A message Bob sends after leaving is refused and stays pending.
    Watch<platform::Unit> refused(bobsChat->send("still here?"));
    EXPECT_NE(refused.errors.waitForNext().value_or("").find("403"), std::string::npos);
    EXPECT_EQ(bobsChat->pendingMessages().size(), 1u);
    EXPECT_TRUE(bobsChat->sentMessages().empty());

    ASSERT_TRUE(result(annsChat->remove({"u-cy"})));
    EXPECT_EQ(annsChat->chatDetail().participants, Names{"u-ann"});
    const auto retrieved = result(ann_->chatService()->retrieve(chatId));
    ASSERT_TRUE(retrieved);
    EXPECT_EQ((*retrieved)->chatDetail().participants, Names{"u-ann"});
    EXPECT_EQ((*retrieved)->chatDetail().topic, "Plans");
}

TEST_F(FeatureServerTest, ListingJoinsAChatTheUserIsOnlyInvitedTo) {
    const auto created = result(ann_->chatService()->createChat({}, "Open", KorKit::ChatType::group));
    ASSERT_TRUE(created);
    const auto annsChat = *created;
    Watch<KorKit::ChatDetail> annsUpdates(annsChat->didChatUpdated());
    application_->command({{"cmd", "invite"}, {"chat", annsChat->chatDetail().chatID}, {"users", {"u-bob"}}});

    // The join goes out from the listing's own reply, on the socket that delivered it.
    const auto listed = result(bob_->chatService()->userChats());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front()->chatDetail().invited, std::vector<std::string>{"u-bob"});
    const auto joined = annsUpdates.next();
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->participants, (std::vector<std::string>{"u-ann", "u-bob"}));
    EXPECT_TRUE(joined->invited.empty());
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

TEST_F(FeatureServerTest, TheApplicationsOwnPresenceGoesOutWithoutAddress) {
    Watch<KorKit::Presence> bobsView(bob_->presenceEventHandler()->presenceUpdatedEvent());
    mainThreadCaughtUp();
    ASSERT_TRUE(result(bob_->presenceService()->subscribe(std::string("kor-user:u-ann"))));

    // Built with the public constructor: no address; the server takes it as the caller's own.
    const auto answered = result(ann_->presenceService()->update(KorKit::Presence::make(true, "away", "ok", "", "", "Ann")));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->address, "kor-user:u-ann");
    const auto seen = bobsView.next();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->activity, "away");
}

TEST_F(FeatureServerTest, AnUploadIsRegisteredAndListedByItsPublicUrl) {
    const auto service = ann_->fileSharingService(files_->url("https", "/socket.io"));
    // Every element is the one upload object: what it held is noted as it is delivered.
    std::mutex deliveredMutex;
    std::vector<std::pair<PipeKit::FileUpload::State, bool>> delivered;  // state, public URL set
    Watch<UploadPtr> upload(service->upload(platform::Data(25000, 7), "photo.png").doOnNext([&](const UploadPtr& file) {
        std::lock_guard lock(deliveredMutex);
        delivered.emplace_back(file->uploadState(), file->publicUrl().has_value());
    }));
    // The elements are one object that the file socket keeps changing, so an element taken
    // from the inbox may already show a later state: judge by the completion and by what was
    // noted at each delivery.
    ASSERT_EQ(upload.completed.waitForNext(), std::optional<bool>(true)) << upload.errors.waitForNext(0ms).value_or("no error");
    const auto last = upload.values.waitForNext(0ms);
    ASSERT_TRUE(last);
    ASSERT_TRUE((*last)->key());
    ASSERT_TRUE((*last)->publicUrl());
    {
        // Progress while the chunks go out, the file server's completion, and only then the
        // shared upload, which alone carries the public URL.
        using State = PipeKit::FileUpload::State;
        std::lock_guard lock(deliveredMutex);
        ASSERT_GE(delivered.size(), 3u);
        for (std::size_t i = 0; i + 2 < delivered.size(); ++i)
            EXPECT_EQ(delivered[i], std::make_pair(State::active, false)) << "element " << i;
        EXPECT_EQ(delivered[delivered.size() - 2], std::make_pair(State::completed, false));
        EXPECT_EQ(delivered.back(), std::make_pair(State::shared, true));
    }
    const auto stored = files_->waitFor([&](const Json& line) {
        return line.value("event", "") == "complete" && line.value("id", "") == (*last)->fileId();
    });
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value("wrote", 0), 25000);
    const auto shared = application_->waitForEvent("shared");
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->value("key", ""), *(*last)->key());
    EXPECT_NE((*last)->publicUrl()->find(*(*last)->key()), std::string::npos);

    const auto files = result(service->allSharedFiles());
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, std::vector<std::string>{*(*last)->publicUrl()});
    ASSERT_TRUE(result(service->deleteSharedFile(*(*last)->publicUrl())));
    EXPECT_EQ(result(service->allSharedFiles()), std::optional<std::vector<std::string>>(std::vector<std::string>{}));
}

TEST_F(FeatureServerTest, AFileStoredWithoutKeyFailsTheUploadAndRegistersNothing) {
    files_->command({{"cmd", "autoFile"}, {"on", false}});
    // The servers live as long as the suite: only what this test sends counts.
    const auto earlierLines = application_->lines().size();
    const auto service = ann_->fileSharingService(files_->url("https", "/socket.io"));
    Watch<UploadPtr> upload(service->upload(platform::Data(100, 1), "note.txt"));
    const auto announced = files_->waitFor([](const Json& line) {
        return line.value("event", "") == "createFile" && line.value("name", "") == "note.txt";
    });
    ASSERT_TRUE(announced);
    const auto uploadId = announced->value("id", "");
    ASSERT_TRUE(files_->waitFor(
        [&](const Json& line) { return line.value("event", "") == "complete" && line.value("id", "") == uploadId; }));
    files_->command({{"cmd", "file"},
                     {"payload", {{"uploadId", uploadId},
                                  {"file", {{"key", ""}, {"originalFileName", "note.txt"}, {"owner", "owner-1"}, {"size", 100}}}}}});

    // Without a key the file can be neither registered nor found again: a failure, not a
    // stream that ends as if all went well.
    EXPECT_TRUE(upload.errors.waitForNext());
    EXPECT_TRUE(upload.completed.waitForNext(0ms) == std::nullopt);
    const auto lines = application_->lines();
    for (auto line = lines.begin() + static_cast<std::ptrdiff_t>(earlierLines); line != lines.end(); ++line)
        EXPECT_FALSE(line->value("event", "") == "request" && line->value("path", "") == "/filesharing") << line->dump();
}

TEST_F(FeatureServerTest, UnreadableEventsAreSkippedAndEveryStreamGoesOn) {
    ASSERT_TRUE(ann_->userSession() && bob_->userSession());
    Watch<ChatPtr> chats(bob_->newChatEvent());
    Watch<KorKit::Presence> presences(bob_->presenceEventHandler()->presenceUpdatedEvent());
    Watch<KorKit::Contact> newContacts(bob_->contactEventHandler()->newContactEvent());
    Watch<KorKit::Contact> updatedContacts(bob_->contactEventHandler()->contactUpdatedEvent());
    Watch<std::string> deletedContacts(bob_->contactEventHandler()->contactDeletedEvent());
    Watch<KorKit::Group> newGroups(bob_->groupEventHandler()->newGroupEvent());
    Watch<std::string> deletedGroups(bob_->groupEventHandler()->groupDeletedEvent());
    Watch<std::string> removals(bob_->groupEventHandler()->groupDidRemoveParticipantEvent());
    Watch<KorKit::ConferenceEntry> entries(bob_->conferenceLogEventHandler()->newConferenceEntry());
    Watch<KorKit::Call> calls(bob_->callEventHandler()->callEventChannel());
    mainThreadCaughtUp();

    // Events of every domain that no record can be read from, pushed to every connection.
    const std::vector<Json> unreadable = {
        {{"pathname", "/chat"}, {"method", "post"}, {"body", {{"id", "chat-x"}}}},
        {{"pathname", "/chat/chat-x"}, {"method", "post"}, {"body", {{"id", "chat-x"}, {"text", "no sender, no time"}}}},
        {{"pathname", "/presence/kor-user:u-ann"}, {"method", "put"}, {"body", {{"address", "kor-user:u-ann"}}}},
        {{"pathname", "/contacts"}, {"method", "post"}, {"body", Json::array({1, 2})}},
        {{"pathname", "/contacts/insert_many"}, {"method", "post"}, {"body", {{"contacts", "none"}}}},
        {{"pathname", "/contacts/contact-x"}, {"method", "put"}, {"body", {{"name", 5}}}},
        {{"pathname", "/contacts"}, {"method", "del"}, {"body", Json::object()}},
        {{"pathname", "/userGroup"}, {"method", "post"}, {"body", {{"groupId", "g-x"}}}},
        {{"pathname", "/userGroup"}, {"method", "delete"}, {"body", Json::object()}},
        {{"pathname", "/userGroup/participant"}, {"method", "delete"}, {"body", {{"groupId", 7}}}},
        {{"pathname", "/conferences"}, {"method", "post"}, {"body", {{"roomId", "r-x"}, {"state", "ACTIVE"}}}},
        {{"pathname", "/calls"}, {"method", "post"}, {"body", {{"state", "LOST"}, {"id", "call-x"}}}},
    };
    for (const auto& message : unreadable) application_->command({{"cmd", "push"}, {"message", message}});

    // Then what the users do reaches Bob's streams all the same.
    const auto created = result(ann_->chatService()->createChat({"u-bob"}, "Later", KorKit::ChatType::group));
    ASSERT_TRUE(created);
    const auto announced = chats.next();
    ASSERT_TRUE(announced);
    EXPECT_EQ((*announced)->chatDetail().chatID, (*created)->chatDetail().chatID);

    ASSERT_TRUE(result(bob_->presenceService()->subscribe(std::string("kor-user:u-ann"))));
    auto mine = KorKit::Presence::make(true, "reading", "", "", "", "Ann");
    mine.address = "kor-user:u-ann";
    ASSERT_TRUE(result(ann_->presenceService()->update(mine)));
    EXPECT_TRUE(presences.next());

    const auto contact = result(bob_->contactService()->add(KorKit::Contact::make("kor", "u-bob", "Dora", "", "", {})));
    ASSERT_TRUE(contact);
    EXPECT_TRUE(newContacts.next());
    auto renamed = *contact;
    renamed.name = "Dora B.";
    ASSERT_TRUE(result(bob_->contactService()->update(renamed)));
    const auto updated = updatedContacts.next();
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->name, "Dora B.");
    // A deleted contact arrives with the method "del" and its id in the pathname.
    ASSERT_TRUE(result(bob_->contactService()->deleteContact(*contact)));
    EXPECT_EQ(deletedContacts.next(), std::optional<std::string>(contact->contactIDFromKor));

    // Groups arrive on "/userGroup" although the requests say "/usersGroup".
    application_->command({{"cmd", "addGroup"}, {"groupId", "g2"}, {"name", "Club"}, {"participants", {"kor-user:u-bob"}}, {"owner", "u-ann"}});
    EXPECT_TRUE(newGroups.next());
    application_->command({{"cmd", "deleteGroup"}, {"groupId", "g2"}});
    EXPECT_EQ(deletedGroups.next(), std::optional<std::string>("g2"));

    const Json entry = {{"roomId", "r2"}, {"state", "active"}, {"createdAt", 1530000000000.0}, {"invites", Json::array()},
                        {"participants", Json::array()}, {"transfers", Json::array()}};
    application_->command({{"cmd", "addConference"}, {"entry", entry}, {"users", {"u-bob"}}});
    EXPECT_TRUE(entries.next());

    ASSERT_TRUE(result(ann_->callService()->createCall("kor-user:u-ann", "kor-user:u-bob", {})));
    EXPECT_TRUE(calls.next());

    EXPECT_EQ(removals.errors.waitForNext(0ms), std::nullopt);
    EXPECT_EQ(removals.completed.waitForNext(0ms), std::nullopt);
    EXPECT_TRUE(logged("Dropped a"));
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
