/*
 * Tests the chat records and the chat event handler: JSON decoding of ChatDetail and ChatMessage,
 * ChatType's raw-value mapping, and how KorChatEventHandler sorts pushed events into its three
 * streams. chatJson and messageJson each build one well-formed body, and each test changes a
 * single key of it, so a failure points at one decoding rule. The handler tests run on the
 * FeatureFixture dispatcher in a fixed order: Recorders subscribe first, then push() delivers an
 * event, then the counts are read. A Recorder made after a push therefore sees none of that push.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FeatureTestSupport.hpp"
#include "KorKit/Chat/Event/ChatEventHandler.hpp"
#include "KorKit/Chat/Model/ChatDetail.hpp"
#include "KorKit/Chat/Model/ChatMessage.hpp"
#include "KorKit/Chat/Model/ChatType.hpp"
#include "platform/json/Json.hpp"

namespace {

using featuretest::Json;
using featuretest::Recorder;
using KorKit::ChatDetail;
using KorKit::ChatMessage;

// A body that decodes to a valid ChatDetail. Per the next test, "name" lands in topic. composing
// is an empty array, not left out, because the rejection test shows that a missing or null
// composing fails.
Json chatJson(const std::string& id = "c1") {
    return {{"composing", Json::array()}, {"createdAt", 1530000000.5}, {"id", id},
            {"invited", {"bob"}},         {"isPublic", false},         {"name", "Topic"},
            {"owner", "ann"},             {"type", "group-chat"},      {"participants", {"ann", "bob"}}};
}

// The next test shows how the keys map: "from" goes to owner, "text" to message, "ts" to date and
// "id" to chatID.
Json messageJson(const std::string& chatId = "c1", const std::string& text = "hello") {
    return {{"from", "kor-user:7"}, {"text", text}, {"ts", 1530000001}, {"id", chatId}};
}

TEST(ChatRecordsTest, ChatDetailReadsEveryKey) {
    auto json = chatJson();
    // An unknown key is added to show that extra keys are ignored, not rejected.
    json["from"] = "ignored";
    const auto detail = platform::json::decode<ChatDetail>(json);
    EXPECT_EQ(detail.chatID, "c1");
    EXPECT_EQ(detail.topic, "Topic");
    EXPECT_EQ(detail.owner, "ann");
    EXPECT_EQ(detail.type, "group-chat");
    EXPECT_DOUBLE_EQ(detail.createdAt, 1530000000.5);
    EXPECT_FALSE(detail.isPublic);
    EXPECT_EQ(detail.invited, std::vector<std::string>{"bob"});
    EXPECT_EQ(detail.participants, (std::vector<std::string>{"ann", "bob"}));
    EXPECT_TRUE(detail.composing.empty());
}

TEST(ChatRecordsTest, ChatDetailRejectsWhatIsNotExactlyItsShape) {
    // Each case makes one change to a fresh valid body. Its name is streamed into the failure
    // message, so the case that failed can be told apart.
    const std::vector<std::pair<std::string, std::function<void(Json&)>>> cases = {
        {"no composing", [](Json& j) { j.erase("composing"); }},
        {"null composing", [](Json& j) { j["composing"] = nullptr; }},
        {"createdAt as text", [](Json& j) { j["createdAt"] = "1530000000"; }},
        {"isPublic as number", [](Json& j) { j["isPublic"] = 1; }},
        {"number among participants", [](Json& j) { j["participants"] = Json::array({"ann", 5}); }},
    };
    for (const auto& [name, change] : cases) {
        // The body is rebuilt on each pass so that changes from earlier cases do not pile up.
        auto json = chatJson();
        change(json);
        EXPECT_THROW(platform::json::decode<ChatDetail>(json), platform::json::DecodingError) << name;
    }
    // An integral createdAt of 15 is accepted and widened to 15.0, while the text "1530000000" was
    // rejected above. The decoder is strict about the JSON type but not about the kind of number.
    auto integral = chatJson();
    integral["createdAt"] = 15;
    EXPECT_DOUBLE_EQ(platform::json::decode<ChatDetail>(integral).createdAt, 15.0);
}

TEST(ChatRecordsTest, ChatDetailDescribesItself) {
    const auto text = platform::json::decode<ChatDetail>(chatJson()).description();
    // rfind from position 0 returns 0 only when the text starts with the header, so this checks a
    // prefix.
    EXPECT_EQ(text.rfind("***** ChatDetail *****\n", 0), 0u) << text;
    EXPECT_NE(text.find("chatID: c1\n"), std::string::npos) << text;
    // List fields are shown as quoted elements inside brackets, separated by a comma and a space.
    EXPECT_NE(text.find("participants: [\"ann\", \"bob\"]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("isPublic: false\n"), std::string::npos) << text;
}

TEST(ChatRecordsTest, MessageMapsItsKeysAndResolvesItsOwner) {
    const auto message = platform::json::decode<ChatMessage>(messageJson());
    EXPECT_EQ(message.owner, "kor-user:7");
    EXPECT_EQ(message.message, "hello");
    EXPECT_DOUBLE_EQ(message.date, 1530000001);
    EXPECT_EQ(message.chatID, "c1");

    // withOwnerResolved returns a copy in which only owner changes. The last check confirms that
    // the original still holds the raw sender id.
    const auto resolved = message.withOwnerResolved("Ann");
    EXPECT_EQ(resolved.owner, "Ann");
    EXPECT_EQ(resolved.message, message.message);
    EXPECT_EQ(resolved.date, message.date);
    EXPECT_EQ(resolved.chatID, message.chatID);
    EXPECT_EQ(message.owner, "kor-user:7");

    auto withoutTs = messageJson();
    withoutTs.erase("ts");
    // ts has no default, so a body without it fails the whole decode.
    EXPECT_THROW(platform::json::decode<ChatMessage>(withoutTs), platform::json::DecodingError);
}

TEST(ChatRecordsTest, ChatTypeMatchesItsRawValueExactly) {
    EXPECT_EQ(KorKit::rawValue(KorKit::ChatType::group), "group-chat");
    EXPECT_EQ(KorKit::chatTypeFromRawValue("group-chat"), KorKit::ChatType::group);
    // Lookup needs an exact, case-sensitive match. Near misses give nullopt, not some fallback
    // type.
    EXPECT_EQ(KorKit::chatTypeFromRawValue("group"), std::nullopt);
    EXPECT_EQ(KorKit::chatTypeFromRawValue("Group-Chat"), std::nullopt);
}

class ChatEventHandlerTest : public featuretest::FeatureFixture {
protected:
    // The handler listens on the fixture's dispatcher, so only events pushed through that
    // dispatcher reach it.
    std::shared_ptr<KorKit::KorChatEventHandler> handler = KorKit::KorChatEventHandler::create(dispatcher);
};

TEST_F(ChatEventHandlerTest, SortsChatEventsByParameterAndMethod) {
    struct Case {
        std::string pathname;
        std::string method;
        Json body;
        int created, updated, messages;
    };
    // Expected counts for each route. "/chat" with post or put makes a new chat. On "/chat/<id>",
    // post is a message and put is an update. Every other combination emits on no stream. For
    // example, {"/chat/c1", "POST"} gives 0, 0, 0 because the method match is case-sensitive.
    const std::vector<Case> cases = {
        {"/chat", "post", chatJson(), 1, 0, 0},
        {"/chat", "put", chatJson(), 1, 0, 0},
        {"/chat/c1", "post", messageJson(), 0, 0, 1},
        {"/chat/c1", "put", chatJson(), 0, 1, 0},
        {"/chat/c1", "delete", chatJson(), 0, 0, 0},
        {"/chat/c1", "POST", messageJson(), 0, 0, 0},
        {"/contacts", "post", chatJson(), 0, 0, 0},
        // A removed chat is not a new one.
        {"/chat", "delete", chatJson(), 0, 0, 0},
        {"/chat", "del", chatJson(), 0, 0, 0},
    };
    for (const auto& c : cases) {
        // New Recorders on each pass, so the counts reflect only this case's push.
        Recorder<ChatDetail> created(handler->newChatEvent());
        Recorder<ChatDetail> updated(handler->updatedChatEvent());
        Recorder<ChatMessage> messages(handler->newMessageEvent());
        push(c.pathname, c.method, c.body);
        EXPECT_EQ(created.values().size(), static_cast<std::size_t>(c.created)) << c.pathname << " " << c.method;
        EXPECT_EQ(updated.values().size(), static_cast<std::size_t>(c.updated)) << c.pathname << " " << c.method;
        EXPECT_EQ(messages.values().size(), static_cast<std::size_t>(c.messages)) << c.pathname << " " << c.method;
    }
}

TEST_F(ChatEventHandlerTest, MalformedEventIsLoggedAndSkipped) {
    Recorder<ChatMessage> messages(handler->newMessageEvent());
    auto broken = messageJson();
    broken.erase("ts");
    // The first push has no ts and fails to decode. The second must still arrive, so a failed
    // decode cannot end the message stream.
    push("/chat/c1", "post", broken);
    push("/chat/c1", "post", messageJson("c1", "after"));

    // ended() is false: the malformed event neither failed nor completed the stream.
    EXPECT_FALSE(messages.ended());
    ASSERT_EQ(messages.values().size(), 1u);
    EXPECT_EQ(messages.values()[0].message, "after");
    EXPECT_TRUE(logged("Dropped a chat message event"));
}

TEST_F(ChatEventHandlerTest, LateSubscriberMissesEarlierEventsAndStreamsEndWithTheDispatcher) {
    // This push happens before anyone subscribes. The stream replays nothing, so "early" is lost.
    push("/chat", "post", chatJson("early"));
    Recorder<ChatDetail> created(handler->newChatEvent());
    push("/chat", "post", chatJson("late"));
    ASSERT_EQ(created.values().size(), 1u);
    EXPECT_EQ(created.values()[0].chatID, "late");

    // Stopping the dispatcher completes the handler's streams rather than failing them.
    dispatcher->stopListeningForEvents();
    EXPECT_TRUE(created.completed());
}

}  // namespace
