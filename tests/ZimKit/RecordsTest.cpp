/*
 * Checks how the ZimKit records decode from JSON with platform::json::decode, which these tests
 * expect to throw DecodingError on any required key that is missing or mistyped. It also checks
 * that descriptions leave out tokens and credentials. The without and with helpers build variants
 * of one base message, so each case differs from a valid record by exactly one key. Tables cover
 * Room's required and optional members and the rules by which a room's "ice" list becomes ICE
 * servers. They also cover the fixed video/audio media map shared by Invitation and
 * InvitationRequest.
 */
#include <gtest/gtest.h>

#include "ZimKit/Invitation.hpp"
#include "ZimKit/InvitationRequest.hpp"
#include "ZimKit/InvitationResponse.hpp"
#include "ZimKit/Room.hpp"
#include "ZimKit/Session.hpp"

using namespace ZimKit;
using Json = nlohmann::json;
using platform::json::DecodingError;

namespace {

// Includes an unknown top-level key ("extra") and an unused "wss" server entry, so every test
// using it also shows extra keys are ignored. The ICE list mixes a "url" entry with a "urls" entry
// carrying credentials.
Json roomJson() {
    return Json{{"room", "r1"},
                {"owner", "alice"},
                {"record", false},
                {"server", {{"https", "https://media.example/r1"}, {"wss", "ignored"}}},
                {"ice", Json::array({Json{{"url", "stun:stun.example:3478"}},
                                     Json{{"urls", "turn:turn.example"}, {"username", "u"}, {"credential", "c"}}})},
                {"token", "room-token"},
                {"participants", {"alice", "bob"}},
                {"extra", 1}};
}

// Takes the object by value, so the caller's base JSON is left untouched. Erasing an absent key
// leaves it unchanged.
Json without(Json object, const char* key) {
    object.erase(key);
    return object;
}

// Adds the key or overwrites it; null is stored as a JSON null value, not as removal.
Json with(Json object, const char* key, Json value) {
    object[key] = std::move(value);
    return object;
}

// Only DecodingError counts as a failed decode. Any other exception escapes and fails the test.
template <class T>
bool decodes(const Json& json) {
    try {
        platform::json::decode<T>(json);
        return true;
    } catch (const DecodingError&) {
        return false;
    }
}

}  // namespace

// The "id" key fills peerID. All three keys are required and must be text, while unknown keys such
// as "x" are ignored.
TEST(Session, DecodesIdAsPeerAndRequiresEveryKey) {
    const auto session =
        platform::json::decode<Session>(Json{{"token", "t"}, {"username", "alice"}, {"id", "peer-1"}, {"x", 1}});
    EXPECT_EQ(session, Session("alice", "t", "peer-1"));
    EXPECT_EQ(session.peerID, "peer-1");
    EXPECT_FALSE(decodes<Session>(Json{{"token", "t"}, {"username", "alice"}}));
    EXPECT_FALSE(decodes<Session>(Json{{"token", "t"}, {"username", 5}, {"id", "p"}}));
}

// server is read from the nested "https" entry. Both ICE entries are kept, one from "url" and one
// from "urls" with its username and credential.
TEST(Room, DecodesEveryField) {
    const auto room = platform::json::decode<Room>(roomJson());
    EXPECT_EQ(room.roomID, "r1");
    EXPECT_EQ(room.owner, "alice");
    EXPECT_FALSE(room.record);
    EXPECT_EQ(room.server, "https://media.example/r1");
    ASSERT_EQ(room.iceServers.size(), 2u);
    EXPECT_EQ(room.iceServers[0].url, "stun:stun.example:3478");
    EXPECT_EQ(room.iceServers[1].url, "turn:turn.example");
    EXPECT_EQ(room.iceServers[1].username, "u");
    EXPECT_EQ(room.iceServers[1].credential, "c");
    EXPECT_EQ(room.token, "room-token");
    EXPECT_EQ(room.participants, (std::vector<std::string>{"alice", "bob"}));
}

// The token may be absent, null or a number without failing the room. server must be an object
// holding "https". record, ice, participants and the room id are required, ice must be a list, and
// every participant must be text.
TEST(Room, RequiredAndOptionalMembers) {
    struct Case {
        const char* name;
        Json json;
        bool ok;
    };
    const Case cases[] = {
        {"no token", without(roomJson(), "token"), true},
        {"null token", with(roomJson(), "token", nullptr), true},
        {"numeric token", with(roomJson(), "token", 5), true},
        {"empty lists", with(with(roomJson(), "ice", Json::array()), "participants", Json::array()), true},
        {"no server", without(roomJson(), "server"), false},
        {"server as text", with(roomJson(), "server", "https://x"), false},
        {"server without https", with(roomJson(), "server", Json{{"wss", "x"}}), false},
        {"no record", without(roomJson(), "record"), false},
        {"no ice", without(roomJson(), "ice"), false},
        {"no participants", without(roomJson(), "participants"), false},
        {"participant not text", with(roomJson(), "participants", Json::array({"a", 1})), false},
        {"ice not a list", with(roomJson(), "ice", Json{{"url", "stun:x"}}), false},
        {"null ice", with(roomJson(), "ice", nullptr), false},
        {"no room id", without(roomJson(), "room"), false},
        {"not an object", Json::array(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(decodes<Room>(c.json), c.ok) << c.name;
    // An absent token decodes to nullopt rather than an empty string.
    EXPECT_FALSE(platform::json::decode<Room>(without(roomJson(), "token")).token.has_value());
}

namespace {

// One entry of a room's "ice" list and the ICE servers the room keeps for it.
struct IceCase {
    // name labels the instance, entry is placed in the room's ice list, and servers are the ICE
    // servers expected from that entry alone.
    const char* name;
    Json entry;
    std::vector<IceServer> servers;
};

// Failure lines show the case and its entry rather than the bytes of the record.
void PrintTo(const IceCase& c, std::ostream* out) { *out << c.name << " " << c.entry.dump(); }

class RoomIceServers : public ::testing::TestWithParam<IceCase> {};

}  // namespace

// Wraps the entry between two valid ones, so a skipped entry shows as nothing between them and a
// failed room shows as a decoding error.
TEST_P(RoomIceServers, KeepsOneServerPerUsableUrlAndSkipsTheRest) {
    const auto& c = GetParam();
    // The entry sits between two good ones: skipping it must neither fail the room nor lose them.
    const Json before{{"url", "stun:first"}};
    const Json after{{"url", "stun:last"}};
    const auto room = platform::json::decode<Room>(with(roomJson(), "ice", Json::array({before, c.entry, after})));
    std::vector<IceServer> expected{IceServer{"stun:first", std::nullopt, std::nullopt}};
    expected.insert(expected.end(), c.servers.begin(), c.servers.end());
    expected.push_back(IceServer{"stun:last", std::nullopt, std::nullopt});
    EXPECT_EQ(room.iceServers, expected);
    // No kept ICE server ever has an empty URL.
    for (const auto& server : room.iceServers) EXPECT_FALSE(server.url.empty());
}

// The rules in these cases are as follows. A non-empty text "url" wins; otherwise "urls" is used,
// either as text or as a list. A list gives one server per non-empty text URL, each with the
// entry's username and credential. Non-text credentials become absent. An entry with no usable URL
// is skipped, including an empty object, an empty or numeric "urls", and a text or null entry.
INSTANTIATE_TEST_SUITE_P(
    Entries, RoomIceServers,
    ::testing::Values(
        IceCase{"urlsText", Json{{"urls", "turn:a"}}, {IceServer{"turn:a", std::nullopt, std::nullopt}}},
        IceCase{"urlWinsOverUrls", Json{{"url", "stun:u"}, {"urls", "turn:a"}}, {IceServer{"stun:u", {}, {}}}},
        IceCase{"numericUrlFallsBackToUrls", Json{{"url", 3}, {"urls", "turn:a"}}, {IceServer{"turn:a", {}, {}}}},
        IceCase{"emptyUrlFallsBackToUrls", Json{{"url", ""}, {"urls", "turn:a"}}, {IceServer{"turn:a", {}, {}}}},
        IceCase{"urlsListGivesOneServerPerUrlWithTheCredentials",
                Json{{"urls", {"turn:a?transport=udp", "turn:a?transport=tcp"}}, {"username", "u"}, {"credential", "c"}},
                {IceServer{"turn:a?transport=udp", "u", "c"}, IceServer{"turn:a?transport=tcp", "u", "c"}}},
        IceCase{"urlsListLeavesOutNonTextAndEmpty", Json{{"urls", Json::array({1, "", "turns:b", nullptr})}},
                {IceServer{"turns:b", {}, {}}}},
        IceCase{"mistypedCredentialsAreAbsent", Json{{"url", "turn:x"}, {"username", 1}, {"credential", nullptr}},
                {IceServer{"turn:x", {}, {}}}},
        IceCase{"emptyObjectIsSkipped", Json::object(), {}},
        IceCase{"credentialsWithoutUrlAreSkipped", Json{{"username", "u"}, {"credential", "c"}}, {}},
        IceCase{"emptyUrlsListIsSkipped", Json{{"urls", Json::array()}}, {}},
        IceCase{"numericUrlsIsSkipped", Json{{"urls", 5}}, {}},
        IceCase{"textEntryIsSkipped", Json("stun:x"), {}},
        IceCase{"nullEntryIsSkipped", Json(nullptr), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Decoding one IceServer directly takes the first URL of a list and does not skip. An entry with
// only a credential gives an empty URL and keeps the credential, while a non-object fails.
TEST(IceServer, SingleEntryTakesItsFirstUsableUrl) {
    EXPECT_EQ(platform::json::decode<IceServer>(Json{{"urls", {"turn:a", "turn:b"}}, {"username", "u"}}),
              (IceServer{"turn:a", "u", std::nullopt}));
    EXPECT_EQ(platform::json::decode<IceServer>(Json{{"credential", "c"}}), (IceServer{"", std::nullopt, "c"}));
    EXPECT_FALSE(decodes<IceServer>(Json::array()));
}

TEST(Records, DescriptionsNeverShowTokensOrCredentials) {
    const auto room = platform::json::decode<Room>(roomJson());
    const auto text = room.description();
    EXPECT_EQ(text.find("room-token"), std::string::npos) << text;
    // The credential is searched with its quotes because a bare "c" appears elsewhere in the text.
    EXPECT_EQ(text.find("\"c\""), std::string::npos) << text;
    EXPECT_NE(text.find("***** Room *****"), std::string::npos) << text;
    EXPECT_NE(text.find("r1"), std::string::npos);

    const Session session("alice", "session-token", "peer");
    EXPECT_EQ(session.description().find("session-token"), std::string::npos);

    const auto ice = platform::json::decode<IceServer>(Json{{"url", "turn:x"}, {"credential", "ice-secret"}});
    EXPECT_EQ(ice.description().find("ice-secret"), std::string::npos);
}

namespace {

// An invitation whose payload names only its room.
Json bareInvitationMessage() {
    // The payload names only the room. Both records decode from it, so neither decodes the full
    // Room here, whose server, record, ice and participants it lacks.
    return Json{{"request", "invitation"},
                {"requestID", "inv-1"},
                {"from", "alice"},
                {"to", "bob"},
                {"mediatypes", {{"video", true}, {"audio", true}}},
                {"payload", {{"room", "r1"}}}};
}

}  // namespace

// Fields come from the whole message: "requestID" fills invitationID, "from" fills fromUser and
// "to" fills toUser. replyOf is kept only when it is text; null or a number leaves it empty.
TEST(Invitation, DecodesFromTheWholeMessage) {
    const auto invitation = platform::json::decode<Invitation>(bareInvitationMessage());
    EXPECT_EQ(invitation.invitationID, "inv-1");
    EXPECT_EQ(invitation.fromUser, "alice");
    EXPECT_EQ(invitation.toUser, "bob");
    EXPECT_FALSE(invitation.replyOf.has_value());
    EXPECT_EQ(invitation.mediatypes, (std::map<std::string, bool>{{"video", true}, {"audio", true}}));

    EXPECT_EQ(platform::json::decode<Invitation>(with(bareInvitationMessage(), "replyOf", "req-9")).replyOf, "req-9");
    EXPECT_FALSE(platform::json::decode<Invitation>(with(bareInvitationMessage(), "replyOf", nullptr)).replyOf);
    EXPECT_FALSE(platform::json::decode<Invitation>(with(bareInvitationMessage(), "replyOf", 4)).replyOf);

    // The public initialiser always stores a replyOf, even an empty one.
    EXPECT_EQ(Invitation("i", "", "a", "b", {}).replyOf, std::optional<std::string>(""));
}

// The map always holds exactly "video" and "audio". Each is true only for the boolean true:
// non-booleans count as false, a missing key is false, and extra keys such as "screen" are
// dropped.
TEST(Invitation, MediaMapHoldsExactlyVideoAndAudio) {
    struct Case {
        Json media;
        bool video;
        bool audio;
    };
    const Case cases[] = {
        {Json::object(), false, false},
        {Json{{"video", true}}, true, false},
        {Json{{"video", "yes"}, {"audio", 1}}, false, false},
        {Json{{"video", true}, {"audio", false}, {"screen", true}}, true, false},
    };
    for (const auto& c : cases) {
        const auto invitation = platform::json::decode<Invitation>(with(bareInvitationMessage(), "mediatypes", c.media));
        // The same message, payload included, decodes as an InvitationRequest, which must build
        // the same map.
        const auto request = platform::json::decode<InvitationRequest>(with(bareInvitationMessage(), "mediatypes", c.media));
        const std::map<std::string, bool> expected{{"video", c.video}, {"audio", c.audio}};
        EXPECT_EQ(invitation.mediatypes, expected) << c.media.dump();
        EXPECT_EQ(request.mediatypes, expected) << c.media.dump();
    }
}

// A missing or non-object mediatypes, a non-text requestID, or a missing "from" or "to" fails both
// records.
TEST(Invitation, MalformedMessagesFailForBothRecords) {
    const Json bad[] = {
        without(bareInvitationMessage(), "mediatypes"),
        with(bareInvitationMessage(), "mediatypes", Json::array()),
        with(bareInvitationMessage(), "mediatypes", "video"),
        with(bareInvitationMessage(), "requestID", 5),
        without(bareInvitationMessage(), "from"),
        without(bareInvitationMessage(), "to"),
    };
    for (const auto& json : bad) {
        EXPECT_FALSE(decodes<Invitation>(json)) << json.dump();
        EXPECT_FALSE(decodes<InvitationRequest>(json)) << json.dump();
    }
}

// encode writes exactly from, to and whoAccepted, and decoding that output gives an equal value.
// All three keys are required and must be text.
TEST(InvitationResponse, RequiresAllThreeAndRoundTrips) {
    const InvitationResponse response{"alice", "bob", "bob"};
    EXPECT_EQ(response.encode(), (Json{{"from", "alice"}, {"to", "bob"}, {"whoAccepted", "bob"}}));
    EXPECT_EQ(platform::json::decode<InvitationResponse>(response.encode()), response);
    EXPECT_FALSE(decodes<InvitationResponse>(Json{{"from", "a"}, {"to", "b"}}));
    EXPECT_FALSE(decodes<InvitationResponse>(Json{{"from", "a"}, {"to", 1}, {"whoAccepted", "b"}}));
}
