/*
 * Tests a single Chat built from a decoded ChatDetail. It covers the wire form of join, add,
 * remove, send and leave, and the pending and sent message records keyed by request id. It also
 * covers how replies and pushed updates replace the stored detail, and which changes publish on
 * the composing, message and update streams. makeChat connects every chat to the fixture's holder
 * and header and to one KorChatEventHandler, so push() reaches the chat through the shared
 * dispatcher. Requests leave only when a Recorder subscribes, so request indexes follow the order
 * in which Recorders are built.
 */
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FeatureTestSupport.hpp"
#include "KorKit/Chat/Chat.hpp"
#include "KorKit/Chat/Event/ChatEventHandler.hpp"
#include "platform/json/Json.hpp"

namespace {

using featuretest::groupChatJson;
using featuretest::Json;
using featuretest::Recorder;
using KorKit::Chat;
using KorKit::ChatDetail;
using KorKit::ChatMessage;
using platform::Unit;
using Names = std::vector<std::string>;
using Case = PipeKit::ApiClientError::Case;

// Decodes the shared group-chat body, so a test can make a chat, or a replacement detail, with a
// chosen composing list.
ChatDetail detail(const std::string& id, const Names& composing = {}) {
    return platform::json::decode<ChatDetail>(groupChatJson(id, composing));
}

class ChatTest : public featuretest::FeatureFixture {
protected:
    std::shared_ptr<KorKit::KorChatEventHandler> events = KorKit::KorChatEventHandler::create(dispatcher);

    std::shared_ptr<Chat> makeChat(const std::string& id = "c1", const Names& composing = {}) {
        // The chat receives the holder, not a socket, so a chat made while the holder is empty
        // uses a socket placed there later.
        return Chat::create(holder, detail(id, composing), header, events);
    }
};

TEST_F(ChatTest, RequestsGoOnTheWireAsTheServerExpectsThem) {
    auto chat = makeChat("c1");
    struct Row {
        std::string name;
        std::function<platform::rx::Observable<Unit>()> operation;
        std::string method;
        std::string pathname;
        Json body;
    };
    // Each row gives an operation with its expected method, path with action query, and body.
    // Adding nobody still sends an empty array, and leave sends an empty object.
    const std::vector<Row> rows = {
        {"join", [&] { return chat->join(); }, "put", "/chat?action=joinChat", {{"id", "c1"}}},
        {"add", [&] { return chat->add({"bob", "cy"}); }, "put", "/chat/c1?action=addParticipants", {{"participants", {"bob", "cy"}}}},
        {"add none", [&] { return chat->add({}); }, "put", "/chat/c1?action=addParticipants", {{"participants", Json::array()}}},
        {"remove", [&] { return chat->remove({"bob"}); }, "put", "/chat/c1?action=removeParticipants", {{"participants", {"bob"}}}},
        {"send", [&] { return chat->send("hi"); }, "post", "/chat/c1", {{"text", "hi"}}},
        {"leave", [&] { return chat->leave(); }, "put", "/chat/c1?action=leaveChat", Json::object()},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Subscribing sends request number i, so the rows must run in order for the indexes to
        // match.
        Recorder<Unit> result(rows[i].operation());
        SCOPED_TRACE(rows[i].name);
        expectRequest(i, rows[i].method, rows[i].pathname, rows[i].body);
    }
}

TEST_F(ChatTest, AChatIdIsOnePathSegment) {
    // Both '/' and '?' in the id are percent-encoded, so an id can neither add a path segment nor
    // start a query.
    auto chat = makeChat("a/b?c");
    Recorder<Unit> leave(chat->leave());
    Recorder<Unit> send(chat->send("x"));
    EXPECT_EQ(pathname(0), "/chat/a%2Fb%3Fc?action=leaveChat");
    EXPECT_EQ(pathname(1), "/chat/a%2Fb%3Fc");
}

TEST_F(ChatTest, AChatWithoutIdSendsNothing) {
    auto chat = makeChat("");
    Recorder<Unit> join(chat->join());
    Recorder<Unit> add(chat->add({"bob"}));
    Recorder<Unit> leave(chat->leave());
    Recorder<Unit> send(chat->send("x"));
    EXPECT_EQ(socket->requestCount(), 0u);
    // The loop goes over pointers so the Recorders are not copied while each error is checked.
    for (const auto* r : {&join, &add, &leave, &send}) EXPECT_EQ(featuretest::apiErrorKind(r->error()), Case::clientNotReady);
    // A refused send leaves no pending entry, since no request id was ever assigned.
    EXPECT_TRUE(chat->pendingMessages().empty());
}

TEST_F(ChatTest, EmptyHolderFailsEveryOperationAndRecordsNothing) {
    holder.accept(nullptr);
    auto chat = makeChat("c1");
    Recorder<Unit> join(chat->join());
    Recorder<Unit> send(chat->send("x"));
    Recorder<Unit> leave(chat->leave());
    EXPECT_EQ(featuretest::apiErrorKind(join.error()), Case::clientNotReady);
    EXPECT_EQ(featuretest::apiErrorKind(send.error()), Case::clientNotReady);
    EXPECT_EQ(featuretest::apiErrorKind(leave.error()), Case::clientNotReady);
    EXPECT_TRUE(chat->pendingMessages().empty());

    // A socket put into the holder serves the operations called afterwards.
    holder.accept(socket);
    // The same chat, made while the holder was empty, now sends a request: the holder is read on
    // each operation.
    Recorder<Unit> again(chat->join());
    EXPECT_EQ(socket->requestCount(), 1u);
}

TEST_F(ChatTest, SentMessageMovesFromPendingToSentOnItsReply) {
    auto chat = makeChat("c1");
    Recorder<Unit> sending(chat->send("hello"));
    // Pending entries are keyed by the request id the socket assigned. std::get throws if that id
    // is not an integer.
    const auto id = std::get<std::int64_t>(socket->request(0)->requestID());
    EXPECT_EQ(chat->pendingMessages(), (std::map<std::int64_t, std::string>{{id, "hello"}}));
    EXPECT_TRUE(chat->sentMessages().empty());

    // The reply moves the text from pending to sent, and the operation emits one Unit and then
    // completes.
    socket->reply(0, Json::object());
    EXPECT_TRUE(chat->pendingMessages().empty());
    EXPECT_EQ(chat->sentMessages(), Names{"hello"});
    EXPECT_EQ(sending.values().size(), 1u);
    EXPECT_TRUE(sending.completed());
}

TEST_F(ChatTest, ReplyWithoutPendingEntryIsLoggedAndStillSucceeds) {
    auto chat = makeChat("c1");
    Recorder<Unit> sending(chat->send("hello"));
    const auto id = std::get<std::int64_t>(socket->request(0)->requestID());
    // Emptying the pending map sets up a reply that has no matching entry.
    chat->setPendingMessages({});
    socket->reply(0, Json::object());
    EXPECT_TRUE(chat->sentMessages().empty());
    EXPECT_TRUE(sending.completed());
    // Two log lines are expected: a plain one and one with the "send() > " prefix. The operation
    // still succeeds.
    EXPECT_TRUE(logged("No message found for requestID: " + std::to_string(id)));
    EXPECT_TRUE(logged("send() > No message found for requestID: " + std::to_string(id)));
}

TEST_F(ChatTest, FailedSendKeepsTheMessagePending) {
    auto chat = makeChat("c1");
    Recorder<Unit> sending(chat->send("hello"));
    // On failure the error kind is passed through unchanged and the text stays pending.
    socket->fail(0, PipeKit::ApiClientError::timeout());
    EXPECT_EQ(featuretest::apiErrorKind(sending.error()), Case::timeout);
    EXPECT_EQ(chat->pendingMessages().size(), 1u);
}

TEST_F(ChatTest, ParticipantRepliesReplaceTheDetail) {
    auto chat = makeChat("c1");
    Recorder<Unit> adding(chat->add({"bob"}));
    // The reply to add is a full chat, and it replaces the stored detail.
    socket->reply(0, groupChatJson("c1", {}, {"ann", "bob"}));
    EXPECT_EQ(chat->chatDetail().participants, (Names{"ann", "bob"}));
    EXPECT_TRUE(adding.completed());

    Recorder<Names> composing(chat->participantsDidStartWriting());
    Recorder<Unit> bad(chat->remove({"bob"}));
    // An undecodable reply fails remove with decodableError, keeps the previous detail and
    // publishes nothing on the composing stream.
    socket->reply(1, Json{{"unexpected", true}});
    EXPECT_EQ(featuretest::apiErrorKind(bad.error()), Case::decodableError);
    EXPECT_EQ(chat->chatDetail().participants, (Names{"ann", "bob"}));
    EXPECT_TRUE(composing.values().empty());
}

TEST_F(ChatTest, ComposingChangesArePublishedWhenTheWritersChange) {
    struct Step {
        Names from, to;
        bool emits;
    };
    // A change is published only when the set of writers changes. Replacing one writer with
    // another at the same count publishes. The same writers in a different order, or empty to
    // empty, publish nothing.
    const std::vector<Step> steps = {
        {{"a"}, {"b"}, true},  // another writer at the same count is a change
        {{"a"}, {"a", "b"}, true},
        {{"a", "b"}, {}, true},
        {{}, {}, false},
        {{"a", "b"}, {"b", "a"}, false},
    };
    for (const auto& step : steps) {
        auto chat = makeChat("c1", step.from);
        Recorder<Names> composing(chat->participantsDidStartWriting());
        // setChatDetail is what triggers the comparison of the old and new composing lists.
        chat->setChatDetail(detail("c1", step.to));
        if (step.emits) {
            EXPECT_EQ(composing.values(), std::vector<Names>{step.to});
        } else {
            EXPECT_TRUE(composing.values().empty());
        }
    }
}

TEST_F(ChatTest, LeaveEndsTheComposingStreamAtOnce) {
    auto chat = makeChat("c1", {"a"});
    Recorder<Names> composing(chat->participantsDidStartWriting());
    // leave() is called but never subscribed, so no request is sent. Even so, the composing stream
    // is already completed.
    auto leaving = chat->leave();  // never subscribed
    EXPECT_TRUE(composing.completed());
    EXPECT_EQ(socket->requestCount(), 0u);

    // After leave, later detail changes publish nothing, and a new subscriber is completed at
    // once.
    chat->setChatDetail(detail("c1", {"a", "b"}));
    EXPECT_TRUE(composing.values().empty());
    Recorder<Names> later(chat->participantsDidStartWriting());
    EXPECT_TRUE(later.completed());
}

TEST_F(ChatTest, MessageStreamKeepsTheIdTheChatWasBuiltWith) {
    auto chat = makeChat("c1");
    Recorder<ChatMessage> messages(chat->newChatMessage());
    const auto message = [](const std::string& chatId, const std::string& text) {
        return Json{{"from", "u"}, {"text", text}, {"ts", 1}, {"id", chatId}};
    };
    push("/chat/c1", "post", message("c1", "one"));
    push("/chat/c2", "post", message("c2", "other"));
    // Storing a detail with id c2 does not retarget the message stream, which keeps filtering on
    // c1.
    chat->setChatDetail(detail("c2"));
    push("/chat/c1", "post", message("c1", "two"));
    push("/chat/c2", "post", message("c2", "still other"));

    const auto values = messages.values();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].message, "one");
    EXPECT_EQ(values[1].message, "two");
}

TEST_F(ChatTest, UpdatesOfThisChatAreStoredBeforeTheyAreDelivered) {
    auto chat = makeChat("c1");
    // Nobody watches: the detail stays as it is.
    push("/chat/c1", "put", groupChatJson("c1", {"bob"}));
    EXPECT_TRUE(chat->chatDetail().composing.empty());

    std::vector<Names> composingSeenOnDelivery;
    auto subscription = chat->didChatUpdated().subscribe(
        [&](const ChatDetail&) { composingSeenOnDelivery.push_back(chat->chatDetail().composing); });
    Recorder<Names> composing(chat->participantsDidStartWriting());

    // An update for another chat is ignored on both streams.
    push("/chat/c2", "put", groupChatJson("c2", {"zed"}));
    push("/chat/c1", "put", groupChatJson("c1", {"bob"}));
    EXPECT_EQ(composingSeenOnDelivery, std::vector<Names>{Names{"bob"}});
    EXPECT_EQ(composing.values(), std::vector<Names>{Names{"bob"}});
    // Disposing stops the callback, which captures chat and a local vector by reference, from
    // running after the test ends.
    subscription.dispose();
}

TEST_F(ChatTest, UpdateStreamLetsNothingPassOnceTheChatIsGone) {
    auto chat = makeChat("c1");
    Recorder<ChatDetail> updates(chat->didChatUpdated());
    // Dropping the only reference to the chat leaves the update stream passing nothing, even
    // though the Recorder is still subscribed.
    chat.reset();
    push("/chat/c1", "put", groupChatJson("c1", {"bob"}));
    EXPECT_TRUE(updates.values().empty());
}

}  // namespace
