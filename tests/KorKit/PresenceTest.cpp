/*
 * Tests the Presence record's decoding, write form and description, the requests
 * KorPresenceService sends and how it decodes replies, and which pushed events
 * PresenceEventHandler turns into presence updates. The service tests run on
 * featuretest::FeatureFixture, whose fake socket records each request by index. expectRequest and
 * body read those requests back, and socket->reply answers one. Recorder collects what each
 * returned stream delivers, values or an error. presenceJson builds the full record that each test
 * starts from and then edits.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FeatureTestSupport.hpp"
#include "KorKit/Presence/Event/PresenceEventHandler.hpp"
#include "KorKit/Presence/Service/KorPresenceService.hpp"
#include "platform/rx/Scheduler.hpp"

namespace {

using featuretest::Json;
using featuretest::Recorder;
using KorKit::Presence;
using Case = PipeKit::ApiClientError::Case;

// A complete presence record as the server sends it, address included. The address and mood can be
// varied per test.
Json presenceJson(const std::string& address = "kor-user:7", const std::string& mood = "happy") {
    return {{"address", address}, {"online", true},         {"activity", "busy"},
            {"mood", mood},       {"note", "back at 5"},    {"avatar", "a.png"}, {"displayName", "Ann"}};
}

TEST(PresenceRecordTest, AvatarMayBeMissingOrNull) {
    for (const auto& avatar : {Json(), Json("gone")}) {
        auto json = presenceJson();
        // A null Json sets the member to null. The other value only selects the branch that
        // removes the member.
        if (avatar.is_null()) json["avatar"] = nullptr; else json.erase("avatar");
        const auto presence = platform::json::decode<Presence>(json);
        EXPECT_FALSE(presence.avatar);
        // A missing or null avatar decodes to no value, while an empty string decodes to a present
        // empty value. The write form gives "" in all three cases, so only the optional tells them
        // apart.
        EXPECT_EQ(presence.toDictionary().at("avatar"), "");
    }
    auto empty = presenceJson();
    empty["avatar"] = "";
    const auto presence = platform::json::decode<Presence>(empty);
    EXPECT_EQ(presence.avatar, std::optional<std::string>(""));
    EXPECT_EQ(presence.toDictionary().at("avatar"), "");
}

// Missing displayName, a string for online and a number for avatar each throw DecodingError. The
// avatar may be absent or null, but it may not have the wrong type.
TEST(PresenceRecordTest, RequiredMembersMustHaveTheirType) {
    auto noName = presenceJson();
    noName.erase("displayName");
    auto onlineText = presenceJson();
    onlineText["online"] = "true";
    auto avatarNumber = presenceJson();
    avatarNumber["avatar"] = 3;
    for (const auto& json : {noName, onlineText, avatarNumber})
        EXPECT_THROW(platform::json::decode<Presence>(json), platform::json::DecodingError) << json.dump();
}

// The write form carries every member except the address and reflects edits made after decoding.
TEST(PresenceRecordTest, WriteFormLeavesTheAddressOut) {
    auto presence = platform::json::decode<Presence>(presenceJson());
    presence.mood = "calm";
    EXPECT_EQ(presence.toDictionary(), Json({{"online", true}, {"activity", "busy"}, {"mood", "calm"}, {"note", "back at 5"},
                                             {"avatar", "a.png"}, {"displayName", "Ann"}}));

    // make builds a presence with an empty address, and the empty avatar passed in stays a present
    // empty value.
    const auto own = Presence::make(false, "away", "ok", "", "", "Me");
    EXPECT_EQ(own.address, "");
    EXPECT_EQ(own.avatar, std::optional<std::string>(""));
    EXPECT_FALSE(own.toDictionary().contains("address"));
}

TEST(PresenceRecordTest, DescriptionShowsTheAvatarAsAnOptional) {
    auto presence = platform::json::decode<Presence>(presenceJson());
    EXPECT_NE(presence.description().find("avatar: Optional(\"a.png\")\n"), std::string::npos) << presence.description();
    presence.avatar.reset();
    EXPECT_NE(presence.description().find("avatar: nil\n"), std::string::npos);
    EXPECT_EQ(presence.description().rfind("***** Presence *****\n", 0), 0u);
}

class PresenceServiceTest : public featuretest::FeatureFixture {
protected:
    // Built on the fixture's holder and header, so its requests reach the fixture's fake socket.
    std::shared_ptr<KorKit::KorPresenceService> service = KorKit::KorPresenceService::create(holder, header);
};

// Request indices follow call order, 0 through 6. Each stream is started here and no reply is
// given, so only what was sent is checked.
TEST_F(PresenceServiceTest, RequestsOnTheWire) {
    Recorder<Presence> one(service->subscribe(std::string("kor-user:7")));
    Recorder<std::vector<Presence>> many(service->subscribe(std::vector<std::string>{"kor-user:7", "kor-user:8"}));
    Recorder<std::vector<Presence>> none(service->subscribe(std::vector<std::string>{}));
    Recorder<Presence> read(service->presence("kor-user:7/x"));
    Recorder<std::vector<Presence>> withAvatars(service->userPresences(true));
    Recorder<std::vector<Presence>> withoutAvatars(service->userPresences(false));
    Recorder<Presence> updated(service->update(platform::json::decode<Presence>(presenceJson("kor-user:7"))));

    expectRequest(0, "post", "/presence", {{"address", "kor-user:7"}});
    // A list of addresses goes to the batch path as a JSON array, and so does an empty list rather
    // than sending nothing.
    expectRequest(1, "post", "/batch/presence", Json::array({"kor-user:7", "kor-user:8"}));
    expectRequest(2, "post", "/batch/presence", Json::array());
    // The slash inside the address is escaped as %2F, so the address stays one path segment.
    expectRequest(3, "get", "/presence/kor-user:7%2Fx", Json::object());
    expectRequest(4, "get", "/presence?withoutAvatar=true", Json::object());
    expectRequest(5, "get", "/presence?withoutAvatar=false", Json::object());
    // An update puts the record's write form to the record's own address.
    expectRequest(6, "put", "/presence/kor-user:7", platform::json::decode<Presence>(presenceJson()).toDictionary());
}

TEST_F(PresenceServiceTest, OwnPresenceUpdateGoesToTheBarePresencePath) {
    // The application's own presence carries no address: the server reads the lone "/" as the
    // signed-in user.
    const auto own = Presence::make(true, "a", "m", "n", "", "Me");
    Recorder<Presence> updated(service->update(own));
    // With an empty address the path ends in a bare slash, and the body has no address member.
    expectRequest(0, "put", "/presence/", own.toDictionary());
    EXPECT_FALSE(body(0).contains("address"));
    socket->reply(0, presenceJson("kor-user:me", "answered"));
    ASSERT_EQ(updated.values().size(), 1u);
    // The address in the reply is decoded even though the request body had none.
    EXPECT_EQ(updated.values()[0].address, "kor-user:me");
}

// An empty address fails as clientNotReady before any request is made.
TEST_F(PresenceServiceTest, ReadingThePresenceOfNoAddressSendsNothing) {
    Recorder<Presence> read(service->presence(""));
    EXPECT_EQ(featuretest::apiErrorKind(read.error()), Case::clientNotReady);
    EXPECT_EQ(socket->requestCount(), 0u);
}

// Request indices keep counting across the three streams because they share the fixture socket, so
// the replies go to 0, 1 and 2.
TEST_F(PresenceServiceTest, RepliesDecode) {
    Recorder<Presence> updated(service->update(platform::json::decode<Presence>(presenceJson("kor-user:7", "sent"))));
    socket->reply(0, presenceJson("kor-user:7", "answered"));
    ASSERT_EQ(updated.values().size(), 1u);
    EXPECT_EQ(updated.values()[0].mood, "answered");

    Recorder<std::vector<Presence>> listed(service->userPresences(true));
    socket->reply(1, Json::array({presenceJson("a"), presenceJson("b")}));
    ASSERT_EQ(listed.values().size(), 1u);
    EXPECT_EQ(listed.values()[0].at(1).address, "b");

    Recorder<std::vector<Presence>> object(service->userPresences(true));
    socket->reply(2, presenceJson());
    // A single object where a list is expected fails as decodableError.
    EXPECT_EQ(featuretest::apiErrorKind(object.error()), Case::decodableError);

    // With nullptr in the holder there is no socket, so the next request fails as clientNotReady.
    holder.accept(nullptr);
    Recorder<Presence> notReady(service->subscribe(std::string("x")));
    EXPECT_EQ(featuretest::apiErrorKind(notReady.error()), Case::clientNotReady);
}

TEST_F(PresenceServiceTest, EventsDeliverPutsOnThePresenceDomainAndSkipBadBodies) {
    // The immediate scheduler delivers each push synchronously, so updates holds every accepted
    // event as soon as push returns.
    auto handler = KorKit::PresenceEventHandler::create(dispatcher, platform::rx::ImmediateScheduler::instance());
    Recorder<Presence> updates(handler->presenceUpdatedEvent());

    auto noAvatar = presenceJson("kor-user:1");
    noAvatar.erase("avatar");
    auto noName = presenceJson("kor-user:2");
    noName.erase("displayName");
    // Only puts on the presence domain become updates, with or without a parameter. The post and
    // the contacts push are skipped, and the record without displayName is dropped with a log
    // line. Two of the five pushes are delivered, and the first decodes with no avatar.
    push("/presence/kor-user:1", "put", noAvatar);
    push("/presence/kor-user:9", "post", presenceJson("kor-user:9"));
    push("/contacts", "put", presenceJson("kor-user:9"));
    push("/presence", "put", noName);
    push("/presence", "put", presenceJson("kor-user:3"));

    const auto values = updates.values();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].address, "kor-user:1");
    EXPECT_FALSE(values[0].avatar);
    EXPECT_EQ(values[1].address, "kor-user:3");
    EXPECT_FALSE(updates.ended());
    EXPECT_TRUE(logged("Dropped a presence event"));
}

}  // namespace
