/*
 * Tests KorChatService against the fake socket: the request each operation puts on the wire, how
 * replies decode into shared Chat objects, the clientNotReady failures that send nothing, and the
 * background joins that listing starts. The service is built from the fixture's holder and header,
 * a KorChatEventHandler and the user id "me". The chats it returns carry the same pieces, so a
 * socket placed in the holder later also serves them. Streams are cold: each subscription sends
 * its own request, and request indexes count from 0 in send order.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FeatureTestSupport.hpp"
#include "KorKit/Chat/Chat.hpp"
#include "KorKit/Chat/Event/ChatEventHandler.hpp"
#include "KorKit/Chat/Service/KorChatService.hpp"

namespace {

using featuretest::groupChatJson;
using featuretest::Json;
using featuretest::Recorder;
using KorKit::Chat;
using ChatPtr = std::shared_ptr<Chat>;
using Names = std::vector<std::string>;
using Case = PipeKit::ApiClientError::Case;
using platform::Unit;

class ChatServiceTest : public featuretest::FeatureFixture {
protected:
    std::shared_ptr<KorKit::KorChatEventHandler> events = KorKit::KorChatEventHandler::create(dispatcher);
    // "me" is the user id that listing compares against each chat's participants to decide which
    // chats to join.
    std::shared_ptr<KorKit::KorChatService> service = KorKit::KorChatService::create(holder, header, events, "me");
};

TEST_F(ChatServiceTest, CreateRetrieveAndDeleteOnTheWire) {
    Recorder<ChatPtr> created(service->createChat({}, "Lunch", KorKit::ChatType::group));
    // With no participants, createChat still sends an empty array, and the type goes out as its
    // raw value.
    expectRequest(0, "post", "/chat", {{"name", "Lunch"}, {"participants", Json::array()}, {"type", "group-chat"}});
    socket->reply(0, groupChatJson("c1", {}, {"me"}));
    ASSERT_EQ(created.values().size(), 1u);
    EXPECT_EQ(created.values()[0]->chatDetail().chatID, "c1");
    EXPECT_TRUE(created.completed());

    Recorder<ChatPtr> retrieved(service->retrieve("c/2"));
    // The chat id is percent-encoded as a single path segment: "c/2" becomes "c%2F2".
    expectRequest(1, "get", "/chat/c%2F2", Json::object());
    socket->reply(1, groupChatJson("c/2", {}, {"me"}));
    ASSERT_EQ(retrieved.values().size(), 1u);

    Recorder<Unit> deleted(service->deleteChat("c1"));
    expectRequest(2, "delete", "/chat/c1", Json::object());
    // Delete completes on empty data; no decoding of the body is expected.
    socket->replyData(2, {});  // a text body reaches the service as empty data
    EXPECT_TRUE(deleted.completed());

    // Neither creating nor retrieving joins.
    EXPECT_EQ(socket->requestCount(), 3u);
}

TEST_F(ChatServiceTest, UndecodableChatFailsWithDecodableError) {
    Recorder<ChatPtr> retrieved(service->retrieve("c1"));
    // A body with only an id lacks required keys, so decoding fails. The failure is reported as
    // the decodableError case of the API error.
    socket->reply(0, Json{{"id", "c1"}});
    EXPECT_EQ(featuretest::apiErrorKind(retrieved.error()), Case::decodableError);
}

TEST_F(ChatServiceTest, EmptyIdOrEmptyHolderSendsNothing) {
    // An empty id is refused before anything is sent; the count check below confirms that no
    // request went out.
    Recorder<Unit> deleted(service->deleteChat(""));
    Recorder<ChatPtr> retrieved(service->retrieve(""));
    EXPECT_EQ(featuretest::apiErrorKind(deleted.error()), Case::clientNotReady);
    EXPECT_EQ(featuretest::apiErrorKind(retrieved.error()), Case::clientNotReady);

    // With nothing in the holder, listing also fails with clientNotReady.
    holder.accept(nullptr);
    Recorder<std::vector<ChatPtr>> listed(service->userChats());
    EXPECT_EQ(featuretest::apiErrorKind(listed.error()), Case::clientNotReady);
    EXPECT_EQ(socket->requestCount(), 0u);
}

TEST_F(ChatServiceTest, ListingJoinsTheChatsThatLackTheUserWithoutWaiting) {
    Recorder<std::vector<ChatPtr>> listed(service->userChats());
    expectRequest(0, "get", "/chat", Json::object());
    // c2 already lists "me". c4 lists "ME", which differs in case and so counts as not containing
    // the user.
    socket->reply(0, Json::array({groupChatJson("c1", {}, {"ann"}), groupChatJson("c2", {}, {"ann", "me"}),
                                  groupChatJson("c3", {}, {}), groupChatJson("c4", {}, {"ME"})}));

    // The list is emitted as soon as its reply decodes, before any join has been answered.
    ASSERT_EQ(listed.values().size(), 1u);
    const auto chats = listed.values()[0];
    ASSERT_EQ(chats.size(), 4u);
    EXPECT_EQ(chats[1]->chatDetail().chatID, "c2");
    // Joins for c1, c3 and c4 (the id compares case-sensitively), in list order, none answered.
    ASSERT_EQ(socket->requestCount(), 4u);
    EXPECT_EQ(body(1), Json({{"id", "c1"}}));
    EXPECT_EQ(body(2), Json({{"id", "c3"}}));
    EXPECT_EQ(body(3), Json({{"id", "c4"}}));
    // Joins all use the same path and carry the chat id in the body, not in the path.
    EXPECT_EQ(pathname(1), "/chat?action=joinChat");

    // A failed join changes nothing and is reported nowhere.
    socket->fail(1, PipeKit::ApiClientError::badStatus(500));
    EXPECT_EQ(chats.size(), 4u);
}

TEST_F(ChatServiceTest, EmptyListJoinsNothingAndAnObjectIsNoList) {
    Recorder<std::vector<ChatPtr>> empty(service->userChats());
    socket->reply(0, Json::array());
    ASSERT_EQ(empty.values().size(), 1u);
    EXPECT_TRUE(empty.values()[0].empty());
    EXPECT_EQ(socket->requestCount(), 1u);

    Recorder<std::vector<ChatPtr>> object(service->userChats());
    // A single chat object where an array is expected fails decoding, and no joins are sent.
    socket->reply(1, groupChatJson("c1", {}, {}));
    EXPECT_EQ(featuretest::apiErrorKind(object.error()), Case::decodableError);
    EXPECT_EQ(socket->requestCount(), 2u);
}

TEST_F(ChatServiceTest, ChatsShareTheServiceHolderHeaderAndEvents) {
    Recorder<ChatPtr> retrieved(service->retrieve("c1"));
    socket->reply(0, groupChatJson("c1", {}, {"me"}));
    // at(0) throws if nothing arrived, so the test fails instead of reading an empty vector.
    auto chat = retrieved.values().at(0);

    Recorder<KorKit::ChatMessage> messages(chat->newChatMessage());
    // This event goes through the service's handler and reaches the chat's message stream, which
    // shows the chat shares that handler.
    push("/chat/c1", "post", {{"from", "u"}, {"text", "hi"}, {"ts", 1}, {"id", "c1"}});
    EXPECT_EQ(messages.values().size(), 1u);

    auto next = kortest::FakeSocketClient::create();
    // The chat reads the holder when it is called, so send goes through the new socket and carries
    // the service header's bearer token.
    holder.accept(next);
    Recorder<Unit> sending(chat->send("x"));
    EXPECT_EQ(next->requestCount(), 1u);
    EXPECT_EQ(next->dictionary(0).at("headers"), Json({{"Authorization", "Bearer tok-1"}}));
}

TEST_F(ChatServiceTest, EachSubscriptionSendsTheSameRequestAgain) {
    auto stream = service->userChats();
    Recorder<std::vector<ChatPtr>> first(stream);
    Recorder<std::vector<ChatPtr>> second(stream);
    ASSERT_EQ(socket->requestCount(), 2u);
    // Subscribing twice sends two requests with the same id, so subscribing again repeats the
    // request rather than making a new one.
    EXPECT_EQ(sent(0).at("id"), sent(1).at("id"));
}

}  // namespace
