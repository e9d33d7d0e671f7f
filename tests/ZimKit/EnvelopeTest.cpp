/*
 * Checks the wire layout of outgoing requests and responses. A ZimRequest's dictionary is its
 * header (action under "request", id under "requestID") merged with its body: the body may replace
 * the action but never the id the request is filed under. A reply sent through the fake socket to
 * that id reaches the request. A ZimResponse puts its action under the key named by its type.
 * Descriptions hide token and credential values, and mergedWith returns the union with the right
 * side winning, leaving both inputs untouched.
 */
#include <gtest/gtest.h>

#include "FakeSocketClient.hpp"
#include "ZimKit/Dictionary.hpp"
#include "ZimKit/RequestSending.hpp"
#include "ZimKit/ZimRequest.hpp"
#include "ZimKit/ZimResponse.hpp"

using namespace ZimKit;
using Json = nlohmann::json;

// With no body the dictionary holds only the two header keys. The defaults checked here are
// request type "request", debug log level and no event.
TEST(ZimRequest, WireObjectIsHeaderMergedWithBody) {
    const ZimRequest empty("id-1", "getRooms");
    EXPECT_EQ(empty.toDictionary(), (Json{{"request", "getRooms"}, {"requestID", "id-1"}}));
    EXPECT_EQ(std::get<std::string>(empty.requestID()), "id-1");
    EXPECT_EQ(empty.requestType(), "request");
    EXPECT_EQ(empty.logLevel(), platform::log::Level::debug);
    EXPECT_FALSE(empty.event().has_value());

    const ZimRequest withPayload("id-2", "createRoom", Json{{"payload", {{"record", true}}}});
    // A body key the header does not use, here "payload", passes through unchanged beside the
    // header keys.
    EXPECT_EQ(withPayload.toDictionary(),
              (Json{{"request", "createRoom"}, {"requestID", "id-2"}, {"payload", {{"record", true}}}}));

    // A body "request" replaces the action on the wire; a body "requestID" cannot replace the id
    // the pending request is filed under.
    const ZimRequest overriding("id-3", "login", Json{{"request", "other"}, {"requestID", "id-9"}});
    EXPECT_EQ(overriding.toDictionary(), (Json{{"request", "other"}, {"requestID", "id-3"}}));
}

// The body carries its own "requestID" of "body-id". The reply must still reach the request when
// sent to the id written on the wire, so the pending entry is keyed by the envelope id.
TEST(ZimRequest, ReplyToTheIdOnTheWireReachesTheRequestWhateverTheBodySays) {
    auto socket = std::make_shared<zimtest::FakeSocketClient>();
    const SocketClientHolder holder(socket);
    zimtest::Recorder<PipeKit::Resource> reply;
    reply.subscribe(detail::send(
        holder, std::make_shared<const ZimRequest>("envelope-id", "update", Json{{"requestID", "body-id"}})));
    // lastRequestID reads "requestID" from the last dictionary the fake socket recorded, which is
    // the merged wire object.
    const auto wireID = socket->lastRequestID();
    EXPECT_EQ(wireID, "envelope-id");
    // replyPayload returns false when nothing is pending under that id.
    EXPECT_TRUE(socket->replyPayload(wireID, Json{{"ok", true}})) << "the reply found no pending request";
    EXPECT_EQ(reply.values.size(), 1u);
    EXPECT_TRUE(reply.completed);
}

// The response type names the key that holds the action ("answer" or "cancel"). The id and the
// body keys sit beside it.
TEST(ZimResponse, AnswerAndCancelCarryTheirActionUnderTheirType) {
    const ZimResponse answer("inv-1", ZimResponse::ResponseType::answer, "invitation", Json{{"from", "bob"}});
    EXPECT_EQ(answer.toJSON(), (Json{{"answer", "invitation"}, {"requestID", "inv-1"}, {"from", "bob"}}));

    const ZimResponse cancel("inv-2", ZimResponse::ResponseType::cancel, "invitation", Json{{"error", 487}});
    const auto wire = cancel.toJSON();
    EXPECT_EQ(wire, (Json{{"cancel", "invitation"}, {"requestID", "inv-2"}, {"error", 487}}));
    // A cancel carries only its own type key, never an "answer" key as well.
    EXPECT_FALSE(wire.contains("answer"));
}

TEST(ZimEnvelopes, DescriptionsMaskSecrets) {
    const ZimRequest login("id", "login", Json{{"payload", {{"username", "alice"}, {"token", "s3cret-token"}}}});
    const auto text = login.description();
    EXPECT_EQ(text.find("s3cret-token"), std::string::npos) << text;
    EXPECT_NE(text.find("alice"), std::string::npos) << text;

    // This constructor takes the response type as the text "answer" rather than the enum. The
    // credential value must still be masked.
    const ZimResponse answer("id", "answer", "x", Json{{"credential", "pw-123"}});
    EXPECT_EQ(answer.description().find("pw-123"), std::string::npos);
}

TEST(MergedWith, UnionWithTheOtherSideWinning) {
    EXPECT_EQ(mergedWith(Json::object(), Json::object()), Json::object());
    EXPECT_EQ(mergedWith(Json{{"a", 1}}, Json{{"b", 2}}), (Json{{"a", 1}, {"b", 2}}));
    const Json left{{"a", 1}, {"b", 1}};
    const Json right{{"b", 2}};
    EXPECT_EQ(mergedWith(left, right), (Json{{"a", 1}, {"b", 2}}));
    // Both inputs compare equal to their originals after the merge, so mergedWith does not modify
    // either argument.
    EXPECT_EQ(left, (Json{{"a", 1}, {"b", 1}}));
    EXPECT_EQ(right, (Json{{"b", 2}}));
}
