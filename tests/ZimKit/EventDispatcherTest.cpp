/*
 * Checks how ZimEventHandler turns one incoming JSON message into at most one ZimEvent, and which
 * messages it drops. It also checks its error-code rule and its test for a reply, and that
 * RegisterEventHandler's ping stream follows the dispatcher's lifetime. The parameterised table
 * pairs each message with whether it is published and, if so, the expected domain, request type
 * and action. The event's message and payload bytes are parsed back to JSON and compared with the
 * input.
 */
#include <gtest/gtest.h>

#include "FakeSocketClient.hpp"
#include "ZimKit/RegisterEventHandler.hpp"
#include "ZimKit/ZimEventHandler.hpp"

using namespace ZimKit;
using zimtest::Json;
using zimtest::Recorder;

namespace {

// Events carry serialised Data, so they are parsed back and compared as JSON values rather than as
// bytes.
Json parsed(const platform::Data& data) { return platform::json::parse(data); }

// One row of the classification table. The domain, request type and action are only compared when
// published is true, so rows for dropped messages leave them at their defaults.
struct Classification {
    const char* name;
    Json message;
    bool published;
    ZimEventDomain domain = ZimEventDomain::unknown;
    const char* requestType = "";
    const char* action = "";
};

// Failure lines show the case and its message rather than the bytes of the record.
void PrintTo(const Classification& c, std::ostream* out) { *out << c.name << " " << c.message.dump(); }

class DispatcherClassification : public ::testing::TestWithParam<Classification> {};

}  // namespace

// The events are read straight after handle returns, so this test relies on the dispatcher
// publishing synchronously on the calling thread.
TEST_P(DispatcherClassification, PublishesAtMostOneEvent) {
    const auto& c = GetParam();
    ZimEventHandler dispatcher;
    Recorder<ZimEvent> events;
    events.subscribe(dispatcher.eventPublisher());

    dispatcher.handle(c.message);

    if (!c.published) {
        EXPECT_TRUE(events.values.empty());
        return;
    }
    ASSERT_EQ(events.values.size(), 1u);
    const auto& event = events.values[0];
    EXPECT_EQ(event.domain, c.domain);
    EXPECT_EQ(event.requestType, c.requestType);
    EXPECT_EQ(event.action, c.action);
    EXPECT_EQ(parsed(event.message), c.message);
    // The payload is the message's "payload" value, or an empty object when the key is absent. For
    // example, roomUpdate gives {"room":"r"} and ping gives {}.
    EXPECT_EQ(parsed(event.payload), c.message.contains("payload") ? c.message["payload"] : Json::object());
}

// The table fixes the classification rules. A "cancel" key wins over "request", giving request
// type "cancel". A cancel naming an unknown action drops the message even when "request" names a
// known one. Actions match case-sensitively and must be text. The payload may be absent, an object
// or an array; text, null or a number drops the message. A message that is not an object is
// dropped. The lambda names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Messages, DispatcherClassification,
    ::testing::Values(
        Classification{"ping", Json{{"request", "ping"}, {"requestID", "p1"}}, true, ZimEventDomain::register_,
                       "request", "ping"},
        Classification{"roomUpdate", Json{{"request", "room-update"}, {"payload", {{"room", "r"}}}}, true,
                       ZimEventDomain::room, "request", "room-update"},
        Classification{"roomDestroyed", Json{{"request", "room-destroyed"}}, true, ZimEventDomain::room, "request",
                       "room-destroyed"},
        Classification{"invitationRequest", Json{{"request", "invitationRequest"}}, true,
                       ZimEventDomain::invitationRequest, "request", "invitationRequest"},
        Classification{"cancelWinsOverRequest",
                       Json{{"request", "invitation"}, {"cancel", "invitation"}, {"requestID", "i1"}}, true,
                       ZimEventDomain::invitation, "cancel", "invitation"},
        Classification{"arrayPayload", Json{{"request", "invitation"}, {"payload", {1, 2}}}, true,
                       ZimEventDomain::invitation, "request", "invitation"},
        Classification{"unknownCancelDropsKnownRequest", Json{{"request", "room-update"}, {"cancel", "nothing"}},
                       false},
        Classification{"caseMatters", Json{{"request", "Ping"}}, false},
        Classification{"numericAction", Json{{"request", 7}}, false},
        Classification{"unknownAction", Json{{"request", "login"}}, false},
        Classification{"noAction", Json{{"requestID", "x"}}, false},
        Classification{"emptyMessage", Json::object(), false},
        Classification{"textPayload", Json{{"request", "invitation"}, {"payload", "text"}}, false},
        Classification{"nullPayload", Json{{"request", "invitation"}, {"payload", nullptr}}, false},
        Classification{"numberPayload", Json{{"request", "invitation"}, {"payload", 3}}, false},
        Classification{"notAnObject", Json::array({1, 2}), false}),
    [](const auto& info) { return std::string(info.param.name); });

// error yields a code only for whole numbers. Integers pass as is, and 404.0 gives 404, while 4.5,
// text, objects, arrays and a missing key give nullopt.
TEST(ZimEventHandler, ErrorCodeOnlyFromWholeNumbers) {
    ZimEventHandler dispatcher;
    // This is the key under which replies are matched to pending requests.
    EXPECT_EQ(dispatcher.messageIdentifier(), "requestID");
    EXPECT_EQ(dispatcher.error(Json{{"error", 487}}), 487);
    EXPECT_EQ(dispatcher.error(Json{{"error", -1}}), -1);
    EXPECT_EQ(dispatcher.error(Json{{"error", 404.0}}), 404);
    EXPECT_EQ(dispatcher.error(Json{{"error", "487"}}), std::nullopt);
    EXPECT_EQ(dispatcher.error(Json{{"error", 4.5}}), std::nullopt);
    EXPECT_EQ(dispatcher.error(Json{{"error", Json::object()}}), std::nullopt);
    EXPECT_EQ(dispatcher.error(Json{{"error", Json::array()}}), std::nullopt);
    EXPECT_EQ(dispatcher.error(Json::object()), std::nullopt);
    // A code beyond int still fails the request rather than passing for success.
    EXPECT_TRUE(dispatcher.error(Json{{"error", 99999999999LL}}).has_value());
}

TEST(ZimEventHandler, ResponseIsAnyMessageWithARequestID) {
    ZimEventHandler dispatcher;
    // Any "requestID", even the number 12, marks a reply. A message without one is an event.
    EXPECT_TRUE(dispatcher.isResponseToRequest(Json{{"requestID", 12}}));
    EXPECT_FALSE(dispatcher.isResponseToRequest(Json{{"request", "ping"}}));
}

// pingEvent fires for both "request" and "cancel" pings and ignores other actions. Stopping the
// dispatcher completes it and silences later pings.
TEST(RegisterEventHandler, PingStreamIgnoresRequestTypeAndEndsWithTheDispatcher) {
    auto dispatcher = std::make_shared<ZimEventHandler>();
    RegisterEventHandler handler(dispatcher);
    Recorder<platform::Data> pings;
    pings.subscribe(handler.pingEvent());

    dispatcher->handle(Json{{"request", "ping"}, {"requestID", "p1"}});
    dispatcher->handle(Json{{"cancel", "ping"}});
    dispatcher->handle(Json{{"request", "room-update"}});
    ASSERT_EQ(pings.values.size(), 2u);
    // A ping without a payload emits the serialised empty object.
    EXPECT_EQ(parsed(pings.values[0]), Json::object());

    dispatcher->stopListeningForEvents();
    dispatcher->handle(Json{{"request", "ping"}});
    EXPECT_EQ(pings.values.size(), 2u);
    EXPECT_TRUE(pings.completed);

    // A late subscriber receives the completion at once.
    Recorder<platform::Data> late;
    late.subscribe(handler.pingEvent());
    EXPECT_TRUE(late.completed);
}
