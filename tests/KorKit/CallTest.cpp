/*
 * Checks three things: how a call record decodes, the requests the call service puts on the wire
 * and how it decodes their replies, and what the event handler announces on its call channel.
 * Records come from callJson, and its "extra" key shows that decoding accepts keys it does not
 * know. Service tests start a request through a Recorder, read what the fixture's socket received
 * with expectRequest or sent, and answer a request by its index with socket->reply.
 */
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FeatureTestSupport.hpp"
#include "KorKit/Call/Event/CallEventHandler.hpp"
#include "KorKit/Call/Service/KorCallService.hpp"

namespace {

using featuretest::Json;
using featuretest::Recorder;
using KorKit::Call;
using KorKit::CallState;
using Case = PipeKit::ApiClientError::Case;

Json callJson(const std::string& state = "queued", const std::string& id = "7") {
    return {{"callee", "kor-user:2"}, {"id", id}, {"context", {{"room", "r1"}}}, {"state", state}, {"extra", 1}};
}

TEST(CallRecordTest, StatesAreTheirNamesExactly) {
    const std::vector<std::string> names = {"queued",     "routed",      "rejected",    "finished", "active",
                                            "timeout",    "servererror", "noattended",  "notallowed",
                                            "unavailable", "inactive",   "badrequest",  "missed"};
    // Casting the index to CallState works only while the enumerators keep the order of this list,
    // so a new state must be added at the same place in both.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto state = static_cast<CallState>(i);
        EXPECT_EQ(KorKit::rawValue(state), names[i]);
        EXPECT_EQ(KorKit::callStateFromRawValue(names[i]), state);
        const auto call = platform::json::decode<Call>(callJson(names[i]));
        // Only queued counts as queued and only servererror counts as an error; the other eleven
        // states answer false to both.
        EXPECT_EQ(call.queued(), state == CallState::queued) << names[i];
        EXPECT_EQ(call.error(), state == CallState::servererror) << names[i];
    }
    // State names must match exactly, so a change of case is not accepted.
    EXPECT_EQ(KorKit::callStateFromRawValue("QUEUED"), std::nullopt);
    EXPECT_EQ(KorKit::callStateFromRawValue("Queued"), std::nullopt);
}

TEST(CallRecordTest, DecodesItsFields) {
    const auto call = platform::json::decode<Call>(callJson("routed", "c-9"));
    EXPECT_EQ(call.callee, "kor-user:2");
    EXPECT_EQ(call.callID, "c-9");
    EXPECT_EQ(call.context, (std::map<std::string, std::string>{{"room", "r1"}}));
    // An empty context object decodes to an empty map, not to a failure.
    auto emptyContext = callJson();
    emptyContext["context"] = Json::object();
    EXPECT_TRUE(platform::json::decode<Call>(emptyContext).context.empty());
}

class CallServiceTest : public featuretest::FeatureFixture {
protected:
    std::shared_ptr<KorKit::KorCallService> service = KorKit::KorCallService::create(holder, header);
};

TEST_F(CallServiceTest, RequestsOnTheWire) {
    Recorder<Call> created(service->createCall("A", "B", {}));
    Recorder<Call> withContext(service->createCall("A", "B", {{"room", "r1"}}));
    Recorder<Call> updated(service->update("7", CallState::finished, {{"reason", Json(3)}, {"ok", Json(true)}}));
    // The id is percent-encoded into the path: "a/b" becomes "/calls/a%2Fb", so a slash cannot add
    // a path segment.
    Recorder<Call> encoded(service->update("a/b", CallState::active, {}));
    expectRequest(0, "post", "/calls", {{"callee", "B"}, {"caller", "A"}, {"context", Json::object()}});
    expectRequest(1, "post", "/calls", {{"callee", "B"}, {"caller", "A"}, {"context", {{"room", "r1"}}}});
    expectRequest(2, "put", "/calls/7", {{"state", "finished"}, {"context", {{"reason", 3}, {"ok", true}}}});
    expectRequest(3, "put", "/calls/a%2Fb", {{"state", "active"}, {"context", Json::object()}});
}

TEST_F(CallServiceTest, EmptyCallIdOrHolderSendsNothing) {
    // An empty call id fails with clientNotReady, the same as a missing client, and no request is
    // sent.
    Recorder<Call> updated(service->update("", CallState::finished, {}));
    EXPECT_EQ(featuretest::apiErrorKind(updated.error()), Case::clientNotReady);
    // Clearing the holder removes the client, so createCall fails before it sends anything; the
    // request count stays at zero.
    holder.accept(nullptr);
    Recorder<Call> created(service->createCall("A", "B", {}));
    EXPECT_EQ(featuretest::apiErrorKind(created.error()), Case::clientNotReady);
    EXPECT_EQ(socket->requestCount(), 0u);
}

TEST_F(CallServiceTest, RepliesDecodeOrFail) {
    Recorder<Call> created(service->createCall("A", "B", {}));
    socket->reply(0, callJson("queued", "7"));
    ASSERT_EQ(created.values().size(), 1u);
    EXPECT_TRUE(created.values()[0].queued());

    // An unknown state makes the whole reply a decodableError, and that error carries a
    // CallStateError holding the raw text "QUEUED".
    Recorder<Call> unknown(service->createCall("A", "B", {}));
    socket->reply(1, callJson("QUEUED"));
    const auto error = unknown.apiError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Case::decodableError);
    const auto* stateError = platform::errorAs<KorKit::CallStateError>(error->error());
    ASSERT_NE(stateError, nullptr);
    EXPECT_EQ(stateError->state(), "QUEUED");

    // A missing context and a non-string context value both fail to decode; each reply answers the
    // latest request, index requestCount() - 1.
    auto noContext = callJson();
    noContext.erase("context");
    auto numberInContext = callJson();
    numberInContext["context"]["n"] = 1;
    for (const auto& reply : {noContext, numberInContext}) {
        Recorder<Call> bad(service->update("7", CallState::active, {}));
        socket->reply(socket->requestCount() - 1, reply);
        EXPECT_EQ(featuretest::apiErrorKind(bad.error()), Case::decodableError) << reply.dump();
    }

    // Subscribing twice to one stream sends the request twice, and both requests carry the same
    // id.
    auto stream = service->createCall("A", "B", {});
    Recorder<Call> first(stream);
    Recorder<Call> second(stream);
    const auto n = socket->requestCount();
    EXPECT_EQ(sent(n - 2).at("id"), sent(n - 1).at("id"));
}

TEST_F(CallServiceTest, EveryCallsEventIsAnnouncedWhateverItsMethod) {
    auto handler = KorKit::CallEventHandler::create(dispatcher);
    Recorder<Call> calls(handler->callEventChannel());
    // Any method on /calls or a path below it is announced: post, put and delete all come through.
    push("/calls", "post", callJson("queued", "1"));
    push("/calls", "put", callJson("routed", "2"));
    push("/calls/3", "delete", callJson("finished", "3"));
    // A call on another resource, such as /conferences, is not announced.
    push("/conferences", "post", callJson("queued", "x"));
    // An event whose state cannot be decoded is dropped and logged, and the channel stays open for
    // later events, such as call "4".
    push("/calls", "post", callJson("LOST", "bad"));
    push("/calls", "post", callJson("missed", "4"));

    std::vector<std::string> ids;
    for (const auto& call : calls.values()) ids.push_back(call.callID);
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_FALSE(calls.ended());
    EXPECT_TRUE(logged("Dropped a call event"));
}

}  // namespace
