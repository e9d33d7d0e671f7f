// The public chat objects over the real application-server chat objects on a fake socket, a
// resolver service the test answers, and a file uploader the test drives.

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KorKit/Chat/Chat.hpp"
#include "KorKit/Chat/Event/ChatEventHandler.hpp"
#include "KorKit/Chat/Service/ChatService.hpp"
#include "KorKit/Client/Event/KorEventHandler.hpp"
#include "KorKit/Filesharing/FileSharingService.hpp"
#include "KorKit/Resolver/Service/ResolverService.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "PipeKit/Clients/FileSharingSocket.hpp"
#include "VelmoKit/Chat/Chats.hpp"
#include "VelmoKit/Chat/ParticipantNames.hpp"
#include "VelmoKit/Chat/VelmoChat.hpp"
#include "VelmoTestSupport.hpp"
#include "platform/rx/Subjects.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"
#include "tests/KorKit/FakeSocketClient.hpp"
#include "tests/support/RefusingPort.hpp"

namespace chats_test {

using Json = nlohmann::json;
using KorKit::AddressResolved;
using platform::Unit;
using platform::rx::Observable;
using velmotest::Recorder;
using VelmoKit::VelmoResourceError;
using Names = std::vector<std::string>;
using Records = std::vector<AddressResolved>;
using KorChatPtr = std::shared_ptr<KorKit::Chat>;
using ChatPtr = std::shared_ptr<VelmoKit::VelmoChat>;

// Builds a resolver record; an empty user name gets an empty gateway name and any other gets "gw-"
// plus the name, so "ann" gives "gw-ann".
AddressResolved record(const std::string& id, const std::string& username, const std::string& alias) {
    AddressResolved r;
    r.userID = id;
    r.username = username;
    r.gatewayUsername = username.empty() ? "" : "gw-" + username;
    r.alias = alias;
    return r;
}

// Knows "ann" (u-ann) and "blank" (u-blank, whose names are empty) once its full list is fetched,
// which it answers at once. Single look-ups answer "not found" at once, or wait for the test.
class FakeResolverService : public KorKit::ResolverService {
public:
    // The full list comes back at once: ann with alias annie, and u-blank with empty names and
    // alias blank.
    Observable<Records> addressesResolved() override {
        return Observable<Records>::just({record("u-ann", "ann", "annie"), record("u-blank", "", "blank")});
    }
    // A single look-up with hold off emits an empty list and completes at once, which callers read
    // as not found. With hold on it keeps the observer under its address until answer is called.
    // The returned disposable does nothing, so a held look-up stays held.
    Observable<Records> addressResolved(const std::string& address) override {
        return Observable<Records>::create([this, address](const platform::rx::Observer<Records>& observer) {
            if (!hold) {
                observer.onNext({});
                observer.onCompleted();
                return platform::rx::Disposable();
            }
            // held_ is shared with answer and heldCount, so every access takes the mutex.
            std::lock_guard lock(mutex_);
            held_.push_back({address, observer});
            return platform::rx::Disposable();
        });
    }
    // Answers the held look-up of `address` with a record of that user name.
    void answer(const std::string& address, const std::string& username) {
        // The first held observer for the address is taken out under the lock and called outside
        // it, so a subscriber reacting to the answer can start another look-up without blocking on
        // the mutex. The record gets id "u-" plus the address, the given user name, and the
        // address as alias: answer("u-zed", "zed") gives userID "u-u-zed" and username "zed".
        platform::rx::Observer<Records> observer;
        {
            std::lock_guard lock(mutex_);
            for (auto it = held_.begin(); it != held_.end(); ++it)
                if (it->first == address) {
                    observer = it->second;
                    held_.erase(it);
                    break;
                }
        }
        auto found = record("u-" + address, username, address);
        // Set again so that even an empty user name gets a gateway name, "gw-".
        found.gatewayUsername = "gw-" + username;
        observer.onNext({found});
        observer.onCompleted();
    }
    std::size_t heldCount() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

    // Read by each look-up as it subscribes; SetUp turns it off before every test.
    std::atomic<bool> hold{false};

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, platform::rx::Observer<Records>>> held_;
};

// Chat requests answered from the test's script, or nothing at all (a service that finds nothing).
class FakeChatService : public KorKit::ChatService {
public:
    // Each script is optional; an unset one makes the request finish with no value, which the
    // chats layer reads as nothing found.
    std::function<Observable<KorChatPtr>(const Names&)> onCreate;
    std::function<Observable<KorChatPtr>(const std::string&)> onRetrieve;
    std::function<Observable<Unit>(const std::string&)> onDelete;
    Names created;

    Observable<KorChatPtr> createChat(const Names& participants, const std::string&, KorKit::ChatType) override {
        // Keeps the participant list exactly as the chats layer passed it, so tests can compare
        // order and duplicates.
        created = participants;
        return onCreate ? onCreate(participants) : Observable<KorChatPtr>::empty();
    }
    Observable<Unit> deleteChat(const std::string& chatId) override {
        return onDelete ? onDelete(chatId) : Observable<Unit>::empty();
    }
    Observable<KorChatPtr> retrieve(const std::string& chatId) override {
        return onRetrieve ? onRetrieve(chatId) : Observable<KorChatPtr>::empty();
    }
    // The list of the user's chats always finishes empty.
    Observable<std::vector<KorChatPtr>> userChats() override { return Observable<std::vector<KorChatPtr>>::empty(); }
};

// An uploader whose progress the test drives, the way the file socket changes the shared object.
class FakeUploader : public KorKit::FileUploader {
public:
    // Keeps the upload object it is handed and returns the subject's stream, so each onNext the
    // test makes is one upload step and onError ends the upload.
    Observable<UploadPtr> upload(UploadPtr file) override {
        this->file = file;
        return steps.asObservable();
    }
    void cancel(const UploadPtr&) override {}

    UploadPtr file;
    platform::rx::PublishSubject<UploadPtr> steps;
};

// Each callback and received() take the mutex, because one test delivers events from another
// thread.
struct Delegate : VelmoKit::VelmoChatDelegate {
    void newChatMessage(const KorKit::ChatMessage& message) override {
        std::lock_guard lock(mutex);
        messages.push_back(message.owner + ": " + message.message);
    }
    void chatUpdated() override {
        std::lock_guard lock(mutex);
        ++updates;
    }
    void participantsComposing(const Names& participants) override {
        std::lock_guard lock(mutex);
        composing.push_back(participants);
    }
    Names received() {
        std::lock_guard lock(mutex);
        return messages;
    }

    std::mutex mutex;
    Names messages;
    int updates = 0;
    std::vector<Names> composing;
};

struct ChatsDelegate : VelmoKit::ChatsDelegate {
    void newChat(const ChatPtr& chat) override { chats.push_back(chat); }
    std::vector<ChatPtr> chats;
};

// A chat detail shaped like the server's: fixed name "Lunch" and owner u-ann, with the given id
// and lists of participants, invited and composing users, each entry a user id.
Json detailJson(const std::string& id, const Names& participants, const Names& invited = {}, const Names& composing = {}) {
    return {{"composing", composing}, {"createdAt", 1700000000123.0}, {"id", id}, {"invited", invited}, {"isPublic", false},
            {"name", "Lunch"}, {"owner", "u-ann"}, {"type", "group-chat"}, {"participants", participants}};
}

// A post on chat-1: from is the sender reference and text is the message.
Json message(const std::string& from, const std::string& text) {
    return {{"id", "chat-1"}, {"from", from}, {"text", text}, {"ts", 1.5}};
}

class ChatsTest : public testing::Test {
protected:
    // hold is reset so every test starts with look-ups answered at once.
    void SetUp() override { resolverService->hold = false; }
    void TearDown() override {
        chatSocket->release();
        korSocket->release();
    }

    // Builds the lower chat object on the fake chat socket, decoding the detail the way a server
    // reply is decoded, and wires it to chatEvents so pushed events reach it.
    KorChatPtr korChat(const Json& detail) {
        return KorKit::Chat::create(KorKit::SocketHolder{chatSocket}, KorKit::ChatDetail::decode(platform::json::Value(detail)),
                                    header, chatEvents);
    }
    // Wraps a lower chat with the fixture's current file-sharing service and resolver.
    ChatPtr velmoChat(const Json& detail) { return VelmoKit::VelmoChat::create(korChat(detail), fileSharing, resolver); }
    // Each new-chat event becomes a lower chat on the same socket and events, and the public chats
    // object gets that stream along with the resolver, the scripted chat service and file sharing.
    std::shared_ptr<VelmoKit::Chats> makeChats() {
        return VelmoKit::Chats::create(
            chatEvents->newChatEvent().map([this](const KorKit::ChatDetail& detail) {
                return KorKit::Chat::create(KorKit::SocketHolder{chatSocket}, detail, header, chatEvents);
            }),
            resolver, chatService, fileSharing);
    }
    // Injects an event as the server would push it (id -1, path, method and body); the tests read
    // its effects right after the call returns.
    void push(const std::string& pathname, const std::string& method, const Json& body) const {
        dispatcher->handle({{"id", -1}, {"pathname", pathname}, {"method", method}, {"body", body}});
    }
    // Only valid once at least one request has gone out on the chat socket.
    Json lastBody() const { return chatSocket->dictionary(chatSocket->requestCount() - 1).at("body"); }

    velmotest::LogCapture log;
    KorKit::TokenHeader header{{"Authorization", "Bearer t"}};
    std::shared_ptr<kortest::FakeSocketClient> chatSocket = kortest::FakeSocketClient::create();
    std::shared_ptr<kortest::FakeSocketClient> korSocket = kortest::FakeSocketClient::create();
    std::shared_ptr<KorKit::KorEventHandler> dispatcher = KorKit::KorEventHandler::create();
    // Chat events are parsed from the same dispatcher that push feeds.
    std::shared_ptr<KorKit::ChatEventHandler> chatEvents = KorKit::KorChatEventHandler::create(dispatcher);
    std::shared_ptr<FakeResolverService> resolverService = std::make_shared<FakeResolverService>();
    // The resolver looks users up through the fake service; several tests first ask for "ann" so
    // the full list is cached before hold is turned on.
    std::shared_ptr<VelmoKit::UserResolver> resolver = VelmoKit::UserResolver::create(resolverService);
    std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
    std::shared_ptr<KorKit::FileSharingService> fileSharing =
        KorKit::FileSharingService::create(uploader, KorKit::SocketHolder{korSocket}, header);
    std::shared_ptr<FakeChatService> chatService = std::make_shared<FakeChatService>();
};

// A slow look-up of the first sender must not let the second message overtake it.
TEST_F(ChatsTest, MessagesReachTheDelegateInTheServersOrderWhateverTheirLookUpsTake) {
    auto chat = velmoChat(detailJson("chat-1", {"u-ann"}));
    auto delegate = std::make_shared<Delegate>();
    chat->setDelegate(delegate);
    Recorder<KorKit::ChatMessage> stream(chat->reactive().newChatMessage());
    Recorder<std::string> warmUp(resolver->username("ann"));  // the full list is in the cache now

    // From here single look-ups wait, so u-zed, absent from the full list, blocks the first
    // message.
    resolverService->hold = true;
    push("/chat/chat-1", "post", message("kor-user:u-zed", "first"));
    push("/chat/chat-1", "post", message("kor-user:u-ann", "second"));
    // Neither message has been delivered: the second one, whose sender is cached, waits behind the
    // first.
    EXPECT_TRUE(delegate->received().empty());
    resolverService->answer("u-zed", "zed");
    resolverService->answer("u-zed", "zed");  // the stream's own look-up

    // Once u-zed is answered, both messages arrive in the server's order.
    EXPECT_EQ(delegate->received(), (Names{"zed: first", "ann: second"}));
    ASSERT_EQ(stream.values().size(), 2u);
    EXPECT_EQ(stream.values()[0].owner, "zed");
    EXPECT_EQ(stream.values()[1].owner, "ann");
}

// One sender reference and the owner name the delegate should show for it.
struct OwnerCase {
    const char* name;
    const char* from;
    const char* owner;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class MessageOwners : public ChatsTest, public testing::WithParamInterface<OwnerCase> {};

TEST_P(MessageOwners, AreUserNamesOrWhatTheSenderAddressNames) {
    auto chat = velmoChat(detailJson("chat-1", {"u-ann"}));
    auto delegate = std::make_shared<Delegate>();
    chat->setDelegate(delegate);
    push("/chat/chat-1", "post", message(GetParam().from, "hi"));
    EXPECT_EQ(delegate->received(), Names{std::string(GetParam().owner) + ": hi"});
}

// A known user id gives the user name with or without the "kor-user:" prefix. An unknown id stays
// as the id. The prefix is stripped only at the start and only once. An empty resolved name leaves
// the reference without its prefix, so "kor-user:u-blank" shows as u-blank.
INSTANTIATE_TEST_SUITE_P(
    Chats, MessageOwners,
    testing::Values(OwnerCase{"AddressOfAKnownUser", "kor-user:u-ann", "ann"}, OwnerCase{"BareIdOfAKnownUser", "u-ann", "ann"},
                    OwnerCase{"AddressOfAnUnknownUser", "kor-user:u-nobody", "u-nobody"},
                    OwnerCase{"PrefixTextInsideIsKept", "team-kor-user:x", "team-kor-user:x"},
                    OwnerCase{"OnlyTheFirstPrefixGoes", "kor-user:kor-user:y", "kor-user:y"},
                    OwnerCase{"EmptyResolvedNameKeepsTheReference", "kor-user:u-blank", "u-blank"}),
    [](const testing::TestParamInfo<OwnerCase>& info) { return std::string(info.param.name); });

// Invited u-zed comes first, then the participants in order; u-blank's empty name is replaced by
// its id.
TEST_F(ChatsTest, ParticipantsAreListedInTheServersOrderInvitedFirstAndNeverAsEmptyNames) {
    auto chat = velmoChat(detailJson("chat-1", {"u-ann", "u-blank"}, {"u-zed"}));
    Recorder<std::string> warmUp(resolver->username("ann"));
    resolverService->hold = true;
    Names names;
    chat->participants([&](Names listed) { names = std::move(listed); });
    EXPECT_TRUE(names.empty());  // waits for the slow look-up of the first entry
    resolverService->answer("u-zed", "zed");
    EXPECT_EQ(names, (Names{"zed", "ann", "u-blank"}));
}

// Creation sends addresses, adding and removing gateway names: each in the caller's order, a
// reference that resolves to nothing usable standing for itself.
TEST_F(ChatsTest, ParticipantChangesAndCreationSendTheCallersOrder) {
    auto chats = makeChats();
    Recorder<std::string> warmUp(resolver->username("ann"));
    chatService->onCreate = [this](const Names&) { return Observable<KorChatPtr>::just(korChat(detailJson("chat-9", {}))); };
    resolverService->hold = true;
    std::vector<VelmoKit::VelmoTask<ChatPtr, VelmoResourceError>> created;
    // ann appears twice, and blank has empty names; nothing is sent until every entry resolves,
    // and zed is not in the full list, so its look-up waits.
    chats->createChat({"zed", "ann", "blank", "ann"}, [&](auto task) { created.push_back(task); });
    EXPECT_TRUE(chatService->created.empty());
    resolverService->answer("zed", "zed");
    // Each entry becomes "kor-user:" plus its user id, in the caller's order with the duplicate
    // kept; answering "zed" above gave userID "u-zed", and blank matched by its alias.
    EXPECT_EQ(chatService->created, (Names{"kor-user:u-zed", "kor-user:u-ann", "kor-user:u-blank", "kor-user:u-ann"}));
    ASSERT_EQ(created.size(), 1u);
    ASSERT_TRUE(created[0].value());
    const auto chat = *created[0].value();
    EXPECT_EQ(chat->chatID(), "chat-9");

    std::vector<VelmoKit::VelmoTask<Unit, VelmoResourceError>> added;
    // "annie" is ann's alias and yan is unknown, so no request goes out until yan's look-up is
    // answered.
    chat->add({"yan", "blank", "annie"}, [&](auto task) { added.push_back(task); });
    EXPECT_EQ(chatSocket->requestCount(), 0u);
    resolverService->answer("yan", "yan");
    ASSERT_EQ(chatSocket->requestCount(), 1u);
    EXPECT_EQ(chatSocket->dictionary(0).at("pathname"), "/chat/chat-9?action=addParticipants");
    // Adding sends gateway names: yan and ann get their gw- names, while blank has none and is
    // sent as written.
    EXPECT_EQ(lastBody(), Json({{"participants", {"gw-yan", "blank", "gw-ann"}}}));
    // Replying to request 0 with the updated detail completes the add with success.
    chatSocket->reply(0, detailJson("chat-9", {"u-ann", "u-yan"}));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].kind(), (VelmoKit::VelmoTask<Unit, VelmoResourceError>::Case::success));
}

// A failed operation on participants names them as the caller wrote them, as a JSON list.
TEST_F(ChatsTest, ParticipantListTextsAreJsonEscaped) {
    // listText quotes each name, escapes quotes, backslashes and newlines, and joins the names
    // with ", " inside brackets.
    EXPECT_EQ(VelmoKit::ParticipantNames::listText({}), "[]");
    EXPECT_EQ(VelmoKit::ParticipantNames::listText({"alice", "bob"}), R"(["alice", "bob"])");
    EXPECT_EQ(VelmoKit::ParticipantNames::listText({"a\"b", "c\\d", "e\nf"}), R"(["a\"b", "c\\d", "e\nf"])");

    auto chat = velmoChat(detailJson("chat-1", {"u-ann"}));
    std::vector<VelmoKit::VelmoTask<Unit, VelmoResourceError>> added;
    // A name holding quote-and-bracket text must stay a single entry in the error's resource text.
    chat->add({"x\"], \"y"}, [&](auto task) { added.push_back(task); });
    ASSERT_EQ(chatSocket->requestCount(), 1u);
    // A 403 reply maps to the forbidden kind.
    chatSocket->fail(0, PipeKit::ApiClientError::badStatus(403));
    ASSERT_EQ(added.size(), 1u);
    ASSERT_TRUE(added[0].error());
    EXPECT_EQ(added[0].error()->kind(), VelmoResourceError::Case::forbidden);
    EXPECT_EQ(added[0].error()->resource(), R"(["x\"], \"y"])");
}

// Every completion answers once, with the resource error of what failed.
struct FailureCase {
    const char* name;
    // Builds the observable that the scripted retrieve returns.
    std::function<Observable<KorChatPtr>()> answer;
    VelmoResourceError::Case kind;
    const char* text;  // resource or description
};
[[maybe_unused]] void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RetrieveFailures : public ChatsTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(RetrieveFailures, AnswerOnceWithTheResourceError) {
    auto chats = makeChats();
    chatService->onRetrieve = [answer = GetParam().answer](const std::string&) { return answer(); };
    std::vector<VelmoKit::VelmoTask<ChatPtr, VelmoResourceError>> answers;
    chats->retrieve("chat-7", [&](auto task) { answers.push_back(task); });
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].error());
    EXPECT_EQ(answers[0].error()->kind(), GetParam().kind);
    // Internal errors are compared by their description, the other kinds by the resource they
    // name.
    const auto text = GetParam().kind == VelmoResourceError::Case::internalError ? answers[0].error()->internalDescription()
                                                                                  : answers[0].error()->resource();
    EXPECT_EQ(text, GetParam().text);
}

// An empty result and a 404 both read as not found on chat-7, 403 reads as forbidden, and 500 as
// an internal error described as "Server error: 500".
INSTANTIATE_TEST_SUITE_P(
    Chats, RetrieveFailures,
    testing::Values(FailureCase{"NothingFound", [] { return Observable<KorChatPtr>::empty(); },
                                VelmoResourceError::Case::resourceNotFound, "chat-7"},
                    FailureCase{"NotFound", [] { return Observable<KorChatPtr>::error(PipeKit::ApiClientError::badStatus(404)); },
                                VelmoResourceError::Case::resourceNotFound, "chat-7"},
                    FailureCase{"Forbidden", [] { return Observable<KorChatPtr>::error(PipeKit::ApiClientError::badStatus(403)); },
                                VelmoResourceError::Case::forbidden, "chat-7"},
                    FailureCase{"ServerError", [] { return Observable<KorChatPtr>::error(PipeKit::ApiClientError::badStatus(500)); },
                                VelmoResourceError::Case::internalError, "Server error: 500"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// deleteChat takes no completion, so a failure is visible only in the log: the last record is an
// error from the function named delete().
TEST_F(ChatsTest, ARefusedDeletionIsLoggedUnderItsOperation) {
    auto chats = makeChats();
    chatService->onDelete = [](const std::string&) { return Observable<Unit>::error(PipeKit::ApiClientError::badStatus(404)); };
    chats->deleteChat("chat-3");
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, platform::log::Level::error);
    EXPECT_EQ(records.back().function, "delete()");
}

// One unreadable event is skipped; the delegates keep hearing the later ones.
TEST_F(ChatsTest, AMalformedChatEventIsSkippedAndTheDelegatesKeepListening) {
    auto chats = makeChats();
    auto chatsDelegate = std::make_shared<ChatsDelegate>();
    chats->setDelegate(chatsDelegate);
    auto chat = velmoChat(detailJson("chat-1", {"u-ann"}));
    auto delegate = std::make_shared<Delegate>();
    chat->setDelegate(delegate);

    // The first three events cannot be read: a post without a sender, a new chat with only an id,
    // and an update whose name is a number.
    push("/chat/chat-1", "post", {{"id", "chat-1"}, {"text", "no sender"}});
    push("/chat", "post", {{"id", "chat-2"}});
    push("/chat/chat-1", "put", {{"id", "chat-1"}, {"name", 3}});
    push("/chat/chat-1", "post", message("kor-user:u-ann", "still here"));
    // The valid new chat and the valid update still get through after the broken ones.
    push("/chat", "post", detailJson("chat-2", {"u-ann"}));
    push("/chat/chat-1", "put", detailJson("chat-1", {"u-ann"}, {}, {"u-ann"}));

    EXPECT_EQ(delegate->received(), Names{"ann: still here"});
    ASSERT_EQ(chatsDelegate->chats.size(), 1u);
    EXPECT_EQ(chatsDelegate->chats[0]->chatID(), "chat-2");
    // Only the valid update counts, and its composing list of u-ann is reported by user name.
    EXPECT_EQ(delegate->updates, 1);
    EXPECT_EQ(delegate->composing, std::vector<Names>{Names{"ann"}});
}

// The application sets and clears delegates while events arrive on another thread.
TEST_F(ChatsTest, DelegatesMayChangeWhileEventsArrive) {
    auto chats = makeChats();
    auto chat = velmoChat(detailJson("chat-1", {"u-ann"}));
    Recorder<std::string> warmUp(resolver->username("ann"));
    auto delegate = std::make_shared<Delegate>();
    auto chatsDelegate = std::make_shared<ChatsDelegate>();
    // 200 messages are pushed from this thread while the test thread switches both delegates
    // between set and cleared 200 times.
    std::thread events([&] {
        for (int i = 0; i < 200; ++i) push("/chat/chat-1", "post", message("kor-user:u-ann", std::to_string(i)));
    });
    for (int i = 0; i < 200; ++i) {
        // Odd rounds clear the delegates and even rounds set them, so messages may be missed; only
        // an upper bound on the count is checked.
        chat->setDelegate(i % 2 ? std::weak_ptr<Delegate>() : std::weak_ptr<Delegate>(delegate));
        chats->setDelegate(i % 2 ? std::weak_ptr<ChatsDelegate>() : std::weak_ptr<ChatsDelegate>(chatsDelegate));
        (void)chat->delegate();
    }
    events.join();
    const auto received = delegate->received();
    EXPECT_LE(received.size(), 200u);
    // What did arrive came in the server's order.
    int last = -1;
    for (const auto& line : received) {
        // Each line reads "ann: n"; the number after the separator must rise strictly.
        const int number = std::stoi(line.substr(line.find(": ") + 2));
        EXPECT_GT(number, last);
        last = number;
    }
}

// The application reads the upload the task hands it while the uploader keeps changing it.
TEST_F(ChatsTest, AnUploadIsReadSafelyWhileTheUploaderUpdatesIt) {
    auto chat = velmoChat(detailJson("chat-1", {"u-ann"}));
    std::atomic<int> steps{0};
    std::atomic<bool> failed{false};
    chat->send(platform::Data(50000, 1), "photo.png", [&](auto task) {
        if (!task.value()) failed = true;
        ++steps;
    });
    ASSERT_TRUE(uploader->file);
    // The task's upload is the same object the uploader got, so the reader thread and the updates
    // below touch one object.
    const auto file = uploader->file;
    std::atomic<bool> done{false};
    // Calls every accessor in a loop until the updates finish, so reads overlap the setters below.
    std::thread reader([&] {
        while (!done) {
            (void)file->progress();
            (void)file->publicUrl();
            (void)file->uploadState();
            (void)file->description();
        }
    });
    // Steps from 0 to 50000 bytes in 500s give 101 updates, one completion call each, so steps
    // must reach 101; the last sets 50000 bytes sent, which must read as 100 percent progress.
    for (int sent = 0; sent <= 50000; sent += 500) {
        file->setUploadState(PipeKit::FileUpload::State::active);
        file->setBytesSent(sent);
        uploader->steps.onNext(file);
    }
    done = true;
    reader.join();
    EXPECT_EQ(steps.load(), 101);
    EXPECT_FALSE(failed);
    EXPECT_FLOAT_EQ(file->progress(), 100.0f);
}

// An upload the file server refuses: the task sees the upload in its error state, then the error.
TEST_F(ChatsTest, AFailedUploadReportsTheErrorStateThenAnInternalError) {
    auto chat = velmoChat(detailJson("chat-1", {"u-ann"}));
    std::vector<VelmoKit::VelmoTask<VelmoKit::VelmoChat::UploadPtr, VelmoResourceError>> calls;
    chat->send(platform::Data(10, 1), "a.txt", [&](auto task) { calls.push_back(task); });
    // The error state first arrives as a normal step carrying the upload; the stream's error then
    // becomes a second call, an internal error.
    uploader->file->setUploadState(PipeKit::FileUpload::State::error);
    uploader->steps.onNext(uploader->file);
    uploader->steps.onError(std::make_exception_ptr(PipeKit::FileUploadError::serverError()));
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_TRUE(calls[0].value());
    EXPECT_EQ((*calls[0].value())->uploadState(), PipeKit::FileUpload::State::error);
    ASSERT_TRUE(calls[1].error());
    EXPECT_EQ(calls[1].error()->kind(), VelmoResourceError::Case::internalError);
}

// A file server that cannot be reached: sharing a file ends with an error once the upload socket's
// request time-out has passed, instead of never calling the completion.
TEST_F(ChatsTest, SharingAFileWithAnUnreachableFileServerEndsWithAnError) {
    using namespace std::chrono_literals;
    testsupport::RefusingPort unreachable;
    auto scheduler = platform::rx::VirtualTimeScheduler::create();
    platform::socketio::Options options;
    options.reconnects = false;
    // The socket targets a port that refuses connections, with reconnects off, a virtual-time
    // scheduler and a 15-second request time-out.
    auto socket = PipeKit::FileSharingSocket::create(unreachable.url("https"), options, {{"bearer", "t"}}, scheduler, 15s);
    ASSERT_TRUE(socket);
    // Replaces the fixture's service, so the chat built next uses this socket.
    fileSharing = KorKit::FileSharingService::create(socket, KorKit::SocketHolder{korSocket}, header);
    auto chat = velmoChat(detailJson("chat-1", {"u-ann"}));
    std::mutex mutex;
    std::vector<VelmoKit::VelmoTask<VelmoKit::VelmoChat::UploadPtr, VelmoResourceError>> calls;
    // The completion may run on the socket's thread, so the list is guarded by the mutex.
    chat->send(platform::Data(10, 1), "a.txt", [&](auto task) {
        std::lock_guard lock(mutex);
        calls.push_back(task);
    });
    // Advancing virtual time by exactly the time-out lets the request expire without waiting in
    // real time.
    scheduler->advanceBy(15s);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(calls.empty());
    ASSERT_TRUE(calls.back().error());
    EXPECT_EQ(calls.back().error()->kind(), VelmoResourceError::Case::internalError);
    // Exactly one call is an error, so the failure is reported once.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& task) { return task.error().has_value(); }), 1);
}

// Without a usable file server, a chat still chats; its file operations fail clearly.
TEST_F(ChatsTest, WithoutFileServerFileOperationsFailAndMessagesStillGo) {
    // A null file-sharing service is accepted; listing shared files then answers at once with an
    // internal error.
    auto chat = VelmoKit::VelmoChat::create(korChat(detailJson("chat-1", {"u-ann"})), nullptr, resolver);
    std::vector<VelmoKit::VelmoTask<Names, VelmoResourceError>> listed;
    chat->allSharedFiles([&](auto task) { listed.push_back(task); });
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_TRUE(listed[0].error());
    EXPECT_EQ(listed[0].error()->kind(), VelmoResourceError::Case::internalError);
    chat->send("hello", [](auto) {});
    // The text message still goes out as one request on the chat socket.
    EXPECT_EQ(chatSocket->requestCount(), 1u);
}

// The chat's operations end with it: a reply that comes afterwards calls nobody.
TEST_F(ChatsTest, AReplyAfterTheChatIsGoneCallsNobody) {
    auto chat = velmoChat(detailJson("chat-1", {"u-ann"}));
    int calls = 0;
    chat->send("hello", [&](auto) { ++calls; });
    ASSERT_EQ(chatSocket->requestCount(), 1u);
    // The test's reference is dropped before the reply arrives.
    chat.reset();
    chatSocket->reply(0, message("kor-user:u-ann", "hello"));
    EXPECT_EQ(calls, 0);
}

}  // namespace chats_test
