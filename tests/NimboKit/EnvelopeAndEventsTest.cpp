/*
 * Tests for the Nimbo client layer: the request envelope, the login and media services, and how
 * NimboEventHandler sorts incoming messages into events, log records and error codes. Most tests
 * build a MediaSocket, let a service send through the fake socket, read back the last request,
 * then answer it with a reply that echoes its id. A Recorder collects what each returned
 * observable emits, completes with or fails with, and the assertions run on that. Tests that check
 * logging attach a capturing destination to a fresh logger before the handler is built, so every
 * record the handler writes can be counted.
 */
#include <gtest/gtest.h>

#include "NimboKit/Client/LoginService.hpp"
#include "NimboKit/Client/NimboEventHandler.hpp"
#include "NimboKit/Client/NimboRequest.hpp"
#include "NimboKit/Conference/MediaService.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "tests/NimboKit/NimboFakes.hpp"
#include "tests/ZimKit/FakeSocketClient.hpp"

using namespace NimboKit;
using nimbotest::Recorder;
using Json = nlohmann::json;
using PipeKit::ApiClientError;

namespace {

// Sets the destination to verbose so records at every level are kept; the returned pointer is how
// a test reads them back after the handler has logged.
std::shared_ptr<platform::log::CapturingDestination> capture(platform::log::Logger& log) {
    auto destination = std::make_shared<platform::log::CapturingDestination>("test.capture");
    destination->outputLevel = platform::log::Level::verbose;
    log.add(destination);
    return destination;
}

// The handler is declared before the socket because members are initialised in declaration order
// and the socket is built from the handler.
struct MediaSocket {
    std::shared_ptr<NimboEventHandler> handler = std::make_shared<NimboEventHandler>("id");
    std::shared_ptr<zimtest::FakeSocketClient> socket = std::make_shared<zimtest::FakeSocketClient>(handler);

    // Reads the id of the most recent request, which is what a reply must echo for the socket to
    // route it to the waiting caller.
    std::string lastID() const { return socket->lastRequest()["id"].get<std::string>(); }
    // Builds a reply envelope carrying the same id under "id", the handler's message identifier,
    // with the given value under "payload"; the result says whether the socket accepted the reply.
    bool replyPayload(const Json& payload) { return socket->reply(lastID(), Json{{"id", lastID()}, {"payload", payload}}); }
};

// The tests treat a null result as meaning the exception is not an ApiClientError.
const ApiClientError* apiError(std::exception_ptr error) { return platform::errorAs<ApiClientError>(error); }

}  // namespace

// Checks the envelope: exactly the three keys request, payload and id, with an empty object as
// payload when none is given.
TEST(NimboRequest, WireFormHasExactlyRequestIdAndPayload) {
    const auto request = NimboRequest::make("logout");
    EXPECT_EQ(request.event(), "message");
    EXPECT_EQ(request.logLevel(), platform::log::Level::debug);
    const auto wire = request.toDictionary();
    EXPECT_EQ(wire.size(), 3u);
    EXPECT_EQ(wire["request"], "logout");
    EXPECT_EQ(wire["payload"], Json::object());
    // The id is a 36-character string.
    EXPECT_EQ(wire["id"].get<std::string>().size(), 36u);
    // Each make call draws a new id, so two requests with the same name are still told apart.
    EXPECT_NE(NimboRequest::make("logout").toDictionary()["id"], wire["id"]);
}

// Login sends username, token and room, and any reply yields a single true and completes; logout
// sends an empty payload and fails on an error code in the reply.
TEST(NBLoginService, LoginAndLogoutPayloadsAndAnyReplyIsTrue) {
    MediaSocket media;
    NBLoginService service(media.socket);
    Recorder<bool> login;
    login.subscribe(service.login("ann", "room-1", "room-token"));
    EXPECT_EQ(media.socket->lastRequest()["request"], "login");
    EXPECT_EQ(media.socket->lastRequest()["payload"], (Json{{"username", "ann"}, {"token", "room-token"}, {"room", "room-1"}}));
    const auto firstID = media.lastID();
    // An array payload is used on purpose to show that login's result does not depend on what the
    // payload holds.
    media.replyPayload(Json::array({"unexpected"}));
    EXPECT_EQ(login.values(), std::vector<bool>{true});
    EXPECT_TRUE(login.completed());

    Recorder<bool> second;
    second.subscribe(service.login("ann", "room-1", "room-token"));
    // A repeated login with identical arguments still gets a fresh id.
    EXPECT_NE(media.lastID(), firstID);

    Recorder<bool> logout;
    logout.subscribe(service.logout());
    EXPECT_EQ(media.socket->lastRequest()["payload"], Json::object());
    // The code sits inside the payload, where the handler's error lookup reads it, so logout fails
    // with an ApiClientError whose status is 403.
    media.replyPayload({{"code", 403}});
    ASSERT_TRUE(apiError(logout.error()));
    EXPECT_EQ(apiError(logout.error())->status(), 403);
}

// An empty published means no event may be emitted, an empty logLevel means no record may be
// written, and logPrefix must start the single record that is expected.
struct Classification {
    const char* name;
    Json message;
    std::optional<NimboEvent> published;
    std::optional<platform::log::Level> logLevel;
    const char* logPrefix = "";
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] static void PrintTo(const Classification& c, std::ostream* os) { *os << c.name; }

class NimboEventClassification : public ::testing::TestWithParam<Classification> {};

// Each message goes through a fresh handler and logger, so the records checked come from this one
// message only.
TEST_P(NimboEventClassification, PublishesAndLogsAsExpected) {
    const auto& c = GetParam();
    platform::log::Logger log("test.nimbo");
    auto lines = capture(log);
    NimboEventHandler handler("id", log);
    Recorder<NimboEvent> events;
    events.subscribe(handler.eventPublisher());

    handler.handle(c.message);

    if (c.published) {
        EXPECT_EQ(events.values(), std::vector<NimboEvent>{*c.published});
    } else {
        EXPECT_TRUE(events.values().empty());
    }
    const auto records = lines->records();
    if (!c.logLevel) {
        EXPECT_TRUE(records.empty());
        return;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, *c.logLevel);
    // rfind with start position 0 can only match at the front, so this is a starts-with check; an
    // empty prefix matches any message.
    EXPECT_EQ(records[0].message.rfind(c.logPrefix, 0), 0u) << records[0].message;
}

// In the table below, a feed event is published only with a lowercase action plus a text feed id
// and a text medium. An uppercase action is logged as an error, while a text feed, a missing
// medium or a numeric id is logged at debug level and dropped. Destroyed publishes, webrtc only
// logs, an unmatched incomingEvent publishes unknown and logs, and a message without a text
// incomingEvent is dropped without a record.
const Json feedNew{{"incomingEvent", "feed"}, {"event", "new"}, {"feed", {{"feed", "7"}, {"medium", "sfuvideo"}}}};

INSTANTIATE_TEST_SUITE_P(
    Messages, NimboEventClassification,
    ::testing::Values(
        Classification{"feedNew", feedNew, NimboEvent::feed(NimboEvent::Action::new_, "7", "sfuvideo"), std::nullopt},
        Classification{"feedGone",
                       {{"incomingEvent", "feed"}, {"event", "gone"}, {"feed", {{"feed", "7"}, {"medium", "sipcall"}}}},
                       NimboEvent::feed(NimboEvent::Action::gone, "7", "sipcall"), std::nullopt},
        Classification{"upperCaseAction",
                       {{"incomingEvent", "feed"}, {"event", "NEW"}, {"feed", {{"feed", "7"}, {"medium", "sfuvideo"}}}},
                       std::nullopt, platform::log::Level::error, "Invalid action NEW"},
        Classification{"feedIsText", {{"incomingEvent", "feed"}, {"event", "new"}, {"feed", "7"}}, std::nullopt,
                       platform::log::Level::debug, "Nimbo Feed not send: "},
        Classification{"mediumMissing", {{"incomingEvent", "feed"}, {"event", "new"}, {"feed", {{"feed", "7"}}}},
                       std::nullopt, platform::log::Level::debug, "Nimbo Feed not send: "},
        Classification{"feedIdIsNumber",
                       {{"incomingEvent", "feed"}, {"event", "new"}, {"feed", {{"feed", 7}, {"medium", "sfuvideo"}}}},
                       std::nullopt, platform::log::Level::debug, "Nimbo Feed not send: "},
        Classification{"destroyed", {{"incomingEvent", "destroyed"}}, NimboEvent::destroyed(), std::nullopt},
        Classification{"webrtc", {{"incomingEvent", "webrtc"}, {"status", "up"}}, std::nullopt,
                       platform::log::Level::debug, "Webrtc event: "},
        Classification{"unmatchedMessage", {{"incomingEvent", "message"}, {"id", "x"}}, NimboEvent::unknown(),
                       platform::log::Level::debug, "Unknown event -> "},
        Classification{"noIncomingEvent", {{"event", "new"}}, std::nullopt, std::nullopt},
        Classification{"incomingEventNotText", {{"incomingEvent", 3}}, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A malformed feed message that carries a token must still give exactly one log line, and that
// line must not contain the token's value.
TEST(NimboEventHandler, MalformedFeedLinesMaskSecrets) {
    platform::log::Logger log("test.nimbo");
    auto lines = capture(log);
    NimboEventHandler handler("id", log);
    // A text feed takes the same malformed path as the feedIsText case above.
    handler.handle({{"incomingEvent", "feed"}, {"token", "room-secret"}, {"feed", "x"}});
    ASSERT_EQ(lines->lines().size(), 1u);
    EXPECT_EQ(lines->lines()[0].find("room-secret"), std::string::npos);
}

// An empty code means error() must report no error for that reply.
struct ErrorCase {
    const char* name;
    Json reply;
    std::optional<int> code;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] static void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class NimboEventHandlerError : public ::testing::TestWithParam<ErrorCase> {};

// Only an integer code under payload is returned. A text or fractional code, a code outside
// payload, or a payload that is not an object all give none, while a negative code such as -1 is
// returned as is.
TEST_P(NimboEventHandlerError, ReadsTheIntegerCodeOfThePayload) {
    NimboEventHandler handler;
    EXPECT_EQ(handler.error(GetParam().reply), GetParam().code);
}

// 0 and 200 confirm success; failing on them would turn a server's success into an error.
INSTANTIATE_TEST_SUITE_P(Replies, NimboEventHandlerError,
                         ::testing::Values(ErrorCase{"notFound", {{"payload", {{"code", 404}}}}, 404},
                                           ErrorCase{"textCode", {{"payload", {{"code", "404"}}}}, std::nullopt},
                                           ErrorCase{"noPayload", {{"code", 404}}, std::nullopt},
                                           ErrorCase{"payloadNotObject", {{"payload", "x"}}, std::nullopt},
                                           ErrorCase{"fractionalCode", {{"payload", {{"code", 404.5}}}}, std::nullopt},
                                           ErrorCase{"zeroIsSuccess", {{"payload", {{"code", 0}}}}, std::nullopt},
                                           ErrorCase{"okIsSuccess", {{"payload", {{"code", 200}}}}, std::nullopt},
                                           ErrorCase{"negative", {{"payload", {{"code", -1}}}}, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply is recognised only by a text id; a numeric id or a missing key does not count.
TEST(NimboEventHandler, ReplyKeyAndStopListening) {
    NimboEventHandler handler;
    EXPECT_EQ(handler.messageIdentifier(), "id");
    EXPECT_TRUE(handler.isResponseToRequest({{"id", "a1"}}));
    EXPECT_FALSE(handler.isResponseToRequest({{"id", 5}}));
    EXPECT_FALSE(handler.isResponseToRequest(Json::object()));

    // After stopListeningForEvents, a new subscriber sees only completion, and a later destroyed
    // message publishes nothing.
    handler.stopListeningForEvents();
    Recorder<NimboEvent> late;
    late.subscribe(handler.eventPublisher());
    handler.handle({{"incomingEvent", "destroyed"}});
    EXPECT_TRUE(late.completed());
    EXPECT_TRUE(late.values().empty());
}

// --- Media service

struct PayloadCase {
    const char* name;
    // Issues one operation on the service and returns its acknowledgement observable.
    std::function<platform::rx::Observable<bool>(NBMediaService&)> call;
    const char* request;
    Json payload;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] static void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class MediaServicePayloads : public ::testing::TestWithParam<PayloadCase> {};

// Every operation in the table is acknowledged with a single true on an empty-object reply and
// then completes.
TEST_P(MediaServicePayloads, SendsTheTablePayloadAndAcknowledges) {
    MediaSocket media;
    NBMediaService service(media.socket);
    Recorder<bool> result;
    result.subscribe(GetParam().call(service));
    EXPECT_EQ(media.socket->lastRequest()["request"], GetParam().request);
    EXPECT_EQ(media.socket->lastRequest()["payload"], GetParam().payload);
    media.replyPayload(Json::object());
    EXPECT_EQ(result.values(), std::vector<bool>{true});
    EXPECT_TRUE(result.completed());
}

// In the table below, a candidate without a mid is sent with sdpMid as an empty string, alongside
// its line index and SDP text. A trickle without a candidate sends completed true, and the feed
// key is left out when no feed is given. Unpublish and unsubscribe both send "close" and differ
// only by the feed key.
const platform::webrtc::IceCandidate candidateWithoutMid("candidate:1 1 udp 1 127.0.0.1 5000 typ host", 1, std::nullopt);

INSTANTIATE_TEST_SUITE_P(
    Operations, MediaServicePayloads,
    ::testing::Values(
        PayloadCase{"unpublish", [](NBMediaService& s) { return s.unpublish("sipcall"); }, "close", {{"medium", "sipcall"}}},
        PayloadCase{"unsubscribe", [](NBMediaService& s) { return s.unsubscribe("sfuvideo", "7"); }, "close",
                    {{"feed", "7"}, {"medium", "sfuvideo"}}},
        PayloadCase{"answer", [](NBMediaService& s) { return s.answer("sfuvideo", "7", "v=0"); }, "answer",
                    {{"feed", "7"}, {"medium", "sfuvideo"}, {"jsep", {{"type", "answer"}, {"sdp", "v=0"}}}}},
        PayloadCase{"trickleCandidateWithoutMid",
                    [](NBMediaService& s) { return s.trickle("sfuvideo", candidateWithoutMid, std::string("7")); }, "trickle",
                    {{"medium", "sfuvideo"},
                     {"feed", "7"},
                     {"candidate", {{"sdpMid", ""}, {"sdpMLineIndex", 1}, {"candidate", candidateWithoutMid.sdp}}}}},
        PayloadCase{"trickleEndWithoutFeed", [](NBMediaService& s) { return s.trickle("sipcall", std::nullopt, std::nullopt); },
                    "trickle", {{"medium", "sipcall"}, {"candidate", {{"completed", true}}}}},
        PayloadCase{"trickleEndWithFeed", [](NBMediaService& s) { return s.trickle("sfuvideo", std::nullopt, std::string("7")); },
                    "trickle", {{"medium", "sfuvideo"}, {"feed", "7"}, {"candidate", {{"completed", true}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A set type means decoding must succeed with that type. Otherwise unknownType selects which
// failure is expected: an inner couldNotDecodeJSON ApiClientError, or an inner error of some other
// type.
struct JsepCase {
    const char* name;
    Json payload;
    std::optional<platform::webrtc::SdpType> type;
    bool unknownType = false;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] static void PrintTo(const JsepCase& c, std::ostream* os) { *os << c.name; }

class MediaServiceJsep : public ::testing::TestWithParam<JsepCase> {};

// Publish sends an offer jsep and decodes payload.jsep from the reply, ignoring extra keys at
// either level. A type in another case, or pranswer, is rejected as unknown. A missing jsep, a
// missing sdp or a numeric sdp also fails with decodableError, but the inner error there is not an
// ApiClientError.
TEST_P(MediaServiceJsep, DecodesTheReplyDescription) {
    const auto& c = GetParam();
    MediaSocket media;
    NBMediaService service(media.socket);
    Recorder<platform::webrtc::SessionDescription> published;
    published.subscribe(service.publish("sfuvideo", "offer-sdp"));
    EXPECT_EQ(media.socket->lastRequest()["payload"],
              (Json{{"medium", "sfuvideo"}, {"jsep", {{"type", "offer"}, {"sdp", "offer-sdp"}}}}));
    media.replyPayload(c.payload);
    if (c.type) {
        ASSERT_EQ(published.values().size(), 1u);
        EXPECT_EQ(published.values()[0], platform::webrtc::SessionDescription(*c.type, "S"));
        EXPECT_TRUE(published.completed());
        return;
    }
    const auto* error = apiError(published.error());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ApiClientError::Case::decodableError);
    // The decodableError wraps the underlying cause, which is unwrapped here to tell the two kinds
    // of failure apart.
    const auto* inner = apiError(error->error());
    if (c.unknownType) {
        ASSERT_TRUE(inner);
        EXPECT_EQ(inner->kind(), ApiClientError::Case::couldNotDecodeJSON);
        EXPECT_EQ(inner->text(), "Could not decode jsep");
    } else {
        EXPECT_FALSE(inner) << "the decoder's own error is carried";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, MediaServiceJsep,
    ::testing::Values(JsepCase{"answer", {{"jsep", {{"type", "answer"}, {"sdp", "S"}}}}, platform::webrtc::SdpType::answer},
                      JsepCase{"offerPassesAsIs", {{"jsep", {{"type", "offer"}, {"sdp", "S"}, {"x", 1}}}, {"more", 2}},
                               platform::webrtc::SdpType::offer},
                      JsepCase{"typeInOtherCase", {{"jsep", {{"type", "Answer"}, {"sdp", "S"}}}}, std::nullopt, true},
                      JsepCase{"prAnswer", {{"jsep", {{"type", "pranswer"}, {"sdp", "S"}}}}, std::nullopt, true},
                      JsepCase{"noPayload", Json::object(), std::nullopt},
                      JsepCase{"noSdp", {{"jsep", {{"type", "answer"}}}}, std::nullopt},
                      JsepCase{"sdpNotText", {{"jsep", {{"type", "answer"}, {"sdp", 5}}}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Subscribe sends "open" with the medium and the feed id, and a code of 500 in the reply payload
// fails with badStatus.
TEST(NBMediaService, SubscribeOpensTheFeedAndAnErrorCodeFails) {
    MediaSocket media;
    NBMediaService service(media.socket);
    Recorder<platform::webrtc::SessionDescription> subscribed;
    subscribed.subscribe(service.subscribe("sfuvideo", "9"));
    EXPECT_EQ(media.socket->lastRequest()["request"], "open");
    EXPECT_EQ(media.socket->lastRequest()["payload"], (Json{{"medium", "sfuvideo"}, {"feed", "9"}}));
    media.replyPayload({{"code", 500}});
    ASSERT_TRUE(apiError(subscribed.error()));
    EXPECT_EQ(apiError(subscribed.error())->kind(), ApiClientError::Case::badStatus);

    // A stopped socket ends a waiting request without an element.
    Recorder<bool> waiting;
    waiting.subscribe(service.unpublish("sfuvideo"));
    // Stopping the socket ends the pending unpublish, so its recorder completes without ever
    // receiving a value.
    media.socket->stop();
    EXPECT_TRUE(waiting.completed());
    EXPECT_TRUE(waiting.values().empty());
}
