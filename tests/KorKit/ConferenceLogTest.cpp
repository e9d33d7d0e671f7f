/*
 * Tests conference log records and their service. It covers decoding ConferenceEntry with its
 * nested invites, candidates, participants and transfers, and exact raw-value matching for its
 * states. It also covers lenient decoding of ConferenceCode, the nested description text, and the
 * query the service builds from an optional date and a limit. Finally it checks which pushed
 * events the event handler turns into entries. The builders produce one valid entry, and each test
 * changes it in one place. Service tests use the fixture's holder, header, socket and dispatcher,
 * with request indexes in subscription order.
 */
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FeatureTestSupport.hpp"
#include "KorKit/ConferenceLog/Event/ConferenceLogEventHandler.hpp"
#include "KorKit/ConferenceLog/Service/KorConferenceLogService.hpp"

namespace {

using featuretest::Json;
using featuretest::Recorder;
using KorKit::ConferenceCode;
using KorKit::ConferenceEntry;
using Case = PipeKit::ApiClientError::Case;

// endReason is a parameter so the code tests can try values of every JSON type.
Json candidateJson(const Json& endReason) { return {{"address", "kor-user:2"}, {"endReason", endReason}}; }

// error and the candidate's endReason hold numeric codes. mediatypes is an object of flags that
// decodes into a map.
Json inviteJson() {
    return {{"from", "kor-user:1"},      {"to", "kor-user:2"},     {"candidates", {candidateJson(487)}},
            {"state", "ACCEPTED"},       {"group", false},         {"inviteRequest", true},
            {"error", 486},              {"mediatypes", {{"video", true}, {"audio", false}}}};
}

// The default state is the raw value the decode test expects to become TransferState::timeout.
Json transferJson(const std::string& state = "DECLINED_BY_TIMEOUT") {
    return {{"roomId", "r1"}, {"from", "a"}, {"to", "b"}, {"state", state}, {"mediatypes", {{"audio", true}}}, {"idInvite", "i1"}};
}

// createdAt is a number of milliseconds, and the extra key is ignored by the decoder.
Json entryJson(const std::string& roomId = "r1") {
    return {{"roomId", roomId},
            {"state", "active"},
            {"createdAt", 1530000000000},
            {"invites", {inviteJson()}},
            {"participants", {{{"address", "kor-user:1"}, {"createdAt", 1530000000001.5}}}},
            {"transfers", {transferJson()}},
            {"extra", "ignored"}};
}

TEST(ConferenceRecordsTest, DecodesAWholeEntry) {
    const auto entry = platform::json::decode<ConferenceEntry>(entryJson());
    EXPECT_EQ(entry.roomId, "r1");
    EXPECT_EQ(entry.state, ConferenceEntry::ConferenceState::active);
    EXPECT_DOUBLE_EQ(entry.createdAt, 1530000000000.0);
    ASSERT_EQ(entry.invites.size(), 1u);
    EXPECT_EQ(entry.invites[0].state, ConferenceEntry::InviteState::accepted);
    EXPECT_EQ(entry.invites[0].error, ConferenceCode::busy);
    EXPECT_EQ(entry.invites[0].candidates.at(0).endReason, ConferenceCode::cancel);
    // mediatypes compares as a std::map, so the key order in the JSON does not matter.
    EXPECT_EQ(entry.invites[0].mediatypes, (std::map<std::string, bool>{{"audio", false}, {"video", true}}));
    EXPECT_EQ(entry.transfers.at(0).state, ConferenceEntry::TransferState::timeout);
    EXPECT_DOUBLE_EQ(entry.participants.at(0).createdAt, 1530000000001.5);

    auto empty = entryJson();
    // The chained assignment sets all three arrays to empty, and the entry still decodes.
    empty["invites"] = empty["participants"] = empty["transfers"] = Json::array();
    EXPECT_TRUE(platform::json::decode<ConferenceEntry>(empty).invites.empty());
}

TEST(ConferenceRecordsTest, StatesMustMatchTheirRawValuesExactly) {
    auto active = entryJson();
    active["state"] = "ACTIVE";
    auto invite = entryJson();
    invite["invites"][0]["state"] = "declined";
    auto transfer = entryJson();
    transfer["transfers"][0]["state"] = "Accepted";
    auto nullState = entryJson();
    nullState["state"] = nullptr;
    auto noEndReason = entryJson();
    noEndReason["invites"][0]["candidates"][0].erase("endReason");
    // Each body breaks one rule: wrong letter case in the entry, invite or transfer state, a null
    // state, or a missing endReason. The key endReason is required even though its value decodes
    // leniently.
    for (const auto& json : {active, invite, transfer, nullState, noEndReason})
        EXPECT_THROW(platform::json::decode<ConferenceEntry>(json), platform::json::DecodingError) << json.dump();

    // The loop above already proved that the decode throws. This block checks only the error's
    // kind, which is dataCorrupted for a state value that is not recognised.
    try {
        platform::json::decode<ConferenceEntry>(active);
    } catch (const platform::json::DecodingError& e) {
        EXPECT_EQ(e.kind(), platform::json::DecodingError::Kind::dataCorrupted);
    }
}

TEST(ConferenceRecordsTest, CodesDecodeLenientlyInCandidatesAndOptionallyInInvites) {
    struct Case {
        Json value;
        ConferenceCode endReason;
        std::optional<ConferenceCode> error;
    };
    // 487 and 486 map to their codes in both places. Any other value gives ok for endReason and
    // nullopt for error, and never fails. That covers an unknown number, null, the text "603", a
    // bool and a fraction. The text "603" is not read as the number 603.
    const std::vector<Case> cases = {
        {487, ConferenceCode::cancel, ConferenceCode::cancel},
        {486, ConferenceCode::busy, ConferenceCode::busy},
        {999, ConferenceCode::ok, std::nullopt},
        {nullptr, ConferenceCode::ok, std::nullopt},
        {"603", ConferenceCode::ok, std::nullopt},
        {true, ConferenceCode::ok, std::nullopt},
        {603.5, ConferenceCode::ok, std::nullopt},
    };
    for (const auto& c : cases) {
        auto json = inviteJson();
        json["candidates"][0]["endReason"] = c.value;
        // The same value goes into both fields, so a single decode compares the two rules.
        json["error"] = c.value;
        const auto invite = platform::json::decode<ConferenceEntry::Invite>(json);
        EXPECT_EQ(invite.candidates.at(0).endReason, c.endReason) << c.value.dump();
        EXPECT_EQ(invite.error, c.error) << c.value.dump();
    }
    auto withoutError = inviteJson();
    withoutError.erase("error");
    // A missing error key also decodes to nullopt.
    EXPECT_EQ(platform::json::decode<ConferenceEntry::Invite>(withoutError).error, std::nullopt);
}

TEST(ConferenceRecordsTest, CodesAndStatesHaveTheirRawValues) {
    // Lookup by raw value returns nullopt for an unlisted number. The fallback to ok happens only
    // in the lenient decoding above.
    EXPECT_EQ(KorKit::conferenceCodeFromRawValue(180), std::nullopt);
    EXPECT_EQ(KorKit::conferenceCodeFromRawValue(408), ConferenceCode::timeout);
    // encode writes the code as a plain JSON number.
    EXPECT_EQ(KorKit::encode(ConferenceCode::busy), Json(486));
    EXPECT_EQ(KorKit::rawValue(ConferenceCode::decline), 603);
    EXPECT_EQ(KorKit::rawValue(ConferenceEntry::InviteState::cancelByCreator), "DECLINED_BY_CREATOR");
    EXPECT_EQ(KorKit::transferStateFromRawValue("ACCEPTED"), ConferenceEntry::TransferState::accepted);
    EXPECT_EQ(KorKit::conferenceStateFromRawValue("finished"), ConferenceEntry::ConferenceState::finished);
}

TEST(ConferenceRecordsTest, DescriptionNestsItsRecords) {
    const auto text = platform::json::decode<ConferenceEntry>(entryJson()).description();
    // The header is followed directly by roomId and state.
    EXPECT_EQ(text.rfind("***** ConferenceEntry *****\nroomId: r1\nstate: active\n", 0), 0u) << text;
    EXPECT_NE(text.find("invites: [***** Invite *****\n"), std::string::npos) << text;
    // Candidates are printed in a different style from Invite's starred block: inline, with fully
    // qualified type names.
    EXPECT_NE(text.find("KorKit.ConferenceEntry.Invite.Candidate(address: \"kor-user:2\", endReason: KorKit.ConferenceCode.cancel)"),
              std::string::npos)
        << text;
    // The optional error is shown wrapped as Optional(...).
    EXPECT_NE(text.find("error: Optional(KorKit.ConferenceCode.busy)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("state: accepted\n"), std::string::npos) << text;
}

class ConferenceLogServiceTest : public featuretest::FeatureFixture {
protected:
    std::shared_ptr<KorKit::KorConferenceLogService> service = KorKit::KorConferenceLogService::create(holder, header);
};

TEST_F(ConferenceLogServiceTest, QueryCarriesTheLimitAndTheMilliseconds) {
    Recorder<std::vector<ConferenceEntry>> noDate(service->conferencesEntries(std::nullopt, 10));
    // Without a date, only the limit appears in the query.
    expectRequest(0, "get", "/conferences?limit=10", Json::object());

    Recorder<std::vector<ConferenceEntry>> since(service->conferencesEntries(platform::Date::sinceUnixEpoch(1.9999), 0));
    // 1.9999 seconds becomes 1999: milliseconds are cut off, not rounded. createdAt comes before
    // limit, and a limit of 0 is passed through unchanged.
    EXPECT_EQ(pathname(1), "/conferences?createdAt=1999&limit=0");
    Recorder<std::vector<ConferenceEntry>> before(service->conferencesEntries(platform::Date::sinceUnixEpoch(-0.5), -1));
    // A negative time gives -500 and a negative limit is sent as it is, so neither is checked.
    EXPECT_EQ(pathname(2), "/conferences?createdAt=-500&limit=-1");

    // An infinite date is clamped to the largest int64, and NaN gives no value. Both are checked
    // on the conversion directly.
    EXPECT_EQ(KorKit::KorConferenceLogService::millisecondsSince1970(
                  platform::Date::sinceReferenceDate(std::numeric_limits<double>::infinity())),
              std::to_string(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(KorKit::KorConferenceLogService::millisecondsSince1970(
                  platform::Date::sinceReferenceDate(std::numeric_limits<double>::quiet_NaN())),
              std::nullopt);
}

TEST_F(ConferenceLogServiceTest, RepliesDecodeAsAWholeOrFail) {
    auto stream = service->conferencesEntries(std::nullopt, 5);
    Recorder<std::vector<ConferenceEntry>> first(stream);
    Recorder<std::vector<ConferenceEntry>> second(stream);
    // The two subscriptions send two requests that carry the same id.
    EXPECT_EQ(sent(0).at("id"), sent(1).at("id"));

    socket->reply(0, Json::array());
    ASSERT_EQ(first.values().size(), 1u);
    EXPECT_TRUE(first.values()[0].empty());

    auto broken = entryJson("r2");
    broken["transfers"][0]["state"] = "LOST";
    // One unknown transfer state fails the whole list; no partial list is emitted.
    socket->reply(1, Json::array({entryJson("r1"), broken}));
    EXPECT_EQ(featuretest::apiErrorKind(second.error()), Case::decodableError);

    // With nothing in the holder, the query fails with clientNotReady.
    holder.accept(nullptr);
    Recorder<std::vector<ConferenceEntry>> notReady(service->conferencesEntries(std::nullopt, 5));
    EXPECT_EQ(featuretest::apiErrorKind(notReady.error()), Case::clientNotReady);
}

TEST_F(ConferenceLogServiceTest, AnnouncedEntriesArePostsOnTheConferencesDomain) {
    auto handler = KorKit::KorConferenceLogEventHandler::create(dispatcher);
    Recorder<ConferenceEntry> entries(handler->newConferenceEntry());
    auto broken = entryJson("bad");
    broken["state"] = "ACTIVE";

    // Only a lowercase post to "/conferences", or to a path below it such as "/conferences/r2",
    // becomes an entry. put and uppercase POST are ignored. An entry that fails to decode is
    // logged and dropped without ending the stream.
    push("/conferences", "post", entryJson("r1"));
    push("/conferences", "put", entryJson("put"));
    push("/conferences/r9", "POST", entryJson("upper"));
    push("/conferences", "post", broken);
    push("/conferences/r2", "post", entryJson("r2"));

    const auto values = entries.values();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].roomId, "r1");
    EXPECT_EQ(values[1].roomId, "r2");
    EXPECT_FALSE(entries.ended());
    EXPECT_TRUE(logged("Dropped a conference log event"));
}

}  // namespace
