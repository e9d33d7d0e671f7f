/*
 * Exercises VelmoConferenceEntry, which copies a KorKit ConferenceEntry record and later swaps the
 * addresses in it for user names through a UserResolver. Builder helpers make records with fixed
 * room, state, time and media fields. The fixture warms the resolver's cache with two users
 * through a fake service, so kor-user:1 and kor-user:2 later need no request. Resolution tests
 * answer or fail single fake requests by index. They check which addresses were asked, in what
 * order, and when the entry's fields change. A lookup that fails or has no resolver leaves the
 * address in place of the name.
 */
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelmoKit/Conference/Model/VelmoConferenceEntry.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"
#include "ResolverFakes.hpp"
#include "VelmoTestSupport.hpp"

namespace conference_entry_test {

using KorKit::ConferenceCode;
using KorKit::ConferenceEntry;
using VelmoKit::VelmoConferenceEntry;
using velmotest::Recorder;
using Entry = std::shared_ptr<VelmoConferenceEntry>;

// Every candidate gets end reason busy; the fixed state, group flag and media map let the copy
// test see each field pass through unchanged.
ConferenceEntry::Invite invite(std::string from, std::string to, std::vector<std::string> candidates,
                               std::optional<ConferenceCode> error = std::nullopt) {
    ConferenceEntry::Invite result;
    result.from = std::move(from);
    result.to = std::move(to);
    for (auto& address : candidates) result.candidates.push_back({std::move(address), ConferenceCode::busy});
    result.state = ConferenceEntry::InviteState::accepted;
    result.group = true;
    result.error = error;
    result.mediatypes = {{"video", true}, {"audio", false}};
    return result;
}

// createdAt is in milliseconds; the default record has no participants, invites or transfers, so
// it needs no lookups.
ConferenceEntry record(std::vector<std::string> participants = {}, std::vector<ConferenceEntry::Invite> invites = {},
                       std::vector<ConferenceEntry::Transfer> transfers = {}) {
    ConferenceEntry entry;
    entry.roomId = "room-1";
    entry.state = ConferenceEntry::ConferenceState::active;
    entry.createdAt = 1500123;
    for (auto& address : participants) entry.participants.push_back({std::move(address), 42});
    entry.invites = std::move(invites);
    entry.transfers = std::move(transfers);
    return entry;
}

ConferenceEntry::Transfer transfer(std::string from, std::string to) {
    ConferenceEntry::Transfer result;
    result.roomId = "room-2";
    result.from = std::move(from);
    result.to = std::move(to);
    result.state = ConferenceEntry::TransferState::timeout;
    result.mediatypes = {{"video", true}};
    result.idInvite = "invite-7";
    return result;
}

// A resolver whose cache knows ann (1) and bob (2); every other address goes to the server,
// whose answers the test gives.
class ConferenceEntryTest : public testing::Test {
protected:
    void SetUp() override {
        // The first lookup goes to the server as request 0. Replying with both records fills the
        // cache, and the recorder confirms the requested name came back.
        Recorder<std::string> warmUp(resolver->username("kor-user:1"));
        service->reply(0, {kitfakes::record("1", "ann"), kitfakes::record("2", "bob")});
        ASSERT_EQ(warmUp.values(), std::vector<std::string>{"ann"});
    }
    // The addresses the server was asked about, in order.
    std::vector<std::string> asked() const {
        std::vector<std::string> values;
        // Starts at 1 to skip the warm-up request made in SetUp.
        for (std::size_t i = 1; i < service->count(); ++i) values.push_back(service->request(i).value);
        return values;
    }

    std::shared_ptr<kitfakes::FakeResolverService> service = std::make_shared<kitfakes::FakeResolverService>();
    std::shared_ptr<VelmoKit::UserResolver> resolver = VelmoKit::UserResolver::create(service);
};

struct CreatedAtCase {
    std::string name;
    double milliseconds;
    double secondsSince1970;
};
// Failure lines name the case instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const CreatedAtCase& c, std::ostream* os) { *os << c.name; }

class CreatedAt : public testing::TestWithParam<CreatedAtCase> {};

TEST_P(CreatedAt, KeepsFractionsOfASecond) {
    auto source = record();
    // createdAt holds milliseconds, and the date must be that many thousandths of a second after
    // 1970; for example, 1500123 gives 1500.123 s. Both sides are compared through their
    // reference-date interval.
    source.createdAt = GetParam().milliseconds;
    const auto entry = VelmoConferenceEntry::create(source);
    EXPECT_DOUBLE_EQ(entry->createdAt().timeIntervalSinceReferenceDate(),
                     platform::Date::sinceUnixEpoch(GetParam().secondsSince1970).timeIntervalSinceReferenceDate());
}

INSTANTIATE_TEST_SUITE_P(Values, CreatedAt,
                         testing::Values(CreatedAtCase{"MillisecondsPastASecond", 1500123, 1500.123},
                                         CreatedAtCase{"WithinTheFirstSecond", 999, 0.999},
                                         CreatedAtCase{"Zero", 0, 0}),
                         [](const auto& info) { return info.param.name; });

TEST(ConferenceEntryModel, CopiesTheRecordWithoutNamesOrDroppedFields) {
    // No resolver is involved, so every user field stays empty and participants stays empty until
    // a resolution writes it.
    const auto entry = VelmoConferenceEntry::create(
        record({"kor-user:1"}, {invite("kor-user:1", "kor-user:2", {"kor-user:3"})}, {transfer("kor-user:1", "kor-user:2")}));
    EXPECT_EQ(entry->room(), "room-1");
    EXPECT_EQ(entry->conferenceState(), ConferenceEntry::ConferenceState::active);
    EXPECT_TRUE(entry->participants().empty());
    ASSERT_EQ(entry->invites().size(), 1u);
    const auto& sent = entry->invites()[0];
    EXPECT_EQ(sent->fromUser(), std::nullopt);
    EXPECT_EQ(sent->toUser(), std::nullopt);
    EXPECT_EQ(sent->invitationState(), ConferenceEntry::InviteState::accepted);
    EXPECT_TRUE(sent->group());
    EXPECT_FALSE(sent->inviteRequest());
    EXPECT_EQ(sent->error(), std::nullopt);
    EXPECT_EQ(sent->mediatypes(), (std::map<std::string, bool>{{"video", true}, {"audio", false}}));
    ASSERT_EQ(sent->candidates().size(), 1u);
    EXPECT_EQ(sent->candidates()[0]->endReason(), ConferenceCode::busy);
    EXPECT_EQ(sent->candidates()[0]->user(), std::nullopt);
    ASSERT_EQ(entry->transfers().size(), 1u);
    EXPECT_EQ(entry->transfers()[0]->state(), ConferenceEntry::TransferState::timeout);
    EXPECT_EQ(entry->transfers()[0]->room(), "room-2");
    EXPECT_EQ(entry->transfers()[0]->inviteId(), "invite-7");
    // The description carries names only: the addresses stay inside.
    EXPECT_EQ(entry->description().find("kor-user:"), std::string::npos) << entry->description();
    EXPECT_NE(entry->description().find("***** VelmoConferenceEntry *****"), std::string::npos);
}

TEST_F(ConferenceEntryTest, AnEmptyRecordResolvesAtOnceWithoutLookups) {
    const auto entry = VelmoConferenceEntry::create(record());
    // With nothing to look up, the entry emits itself once and completes without any server
    // request.
    Recorder<Entry> resolved(entry->resolveAddresses(resolver));
    ASSERT_EQ(resolved.values().size(), 1u);
    EXPECT_EQ(resolved.values()[0], entry);
    EXPECT_TRUE(resolved.completed());
    EXPECT_TRUE(asked().empty());
}

TEST_F(ConferenceEntryTest, ParticipantsKeepTheRecordsOrderWhateverOrderTheirLookupsFinish) {
    const auto entry = VelmoConferenceEntry::create(record({"kor-user:8", "kor-user:1", "kor-user:9", "kor-user:1"}));
    Recorder<Entry> resolved(entry->resolveAddresses(resolver));
    // Only uncached addresses reach the server, each once, in record order; both kor-user:1
    // entries come from the cache.
    ASSERT_EQ(asked(), (std::vector<std::string>{"kor-user:8", "kor-user:9"}));
    // Answering the second request first leaves the entry untouched while the first is still open.
    service->reply(2, {kitfakes::record("9", "zoe")});
    EXPECT_TRUE(resolved.values().empty());
    EXPECT_TRUE(entry->participants().empty());  // written in one step, once all are known
    service->fail(1);                            // an address nobody can resolve stays itself
    ASSERT_EQ(resolved.values().size(), 1u);
    // Names fill in record order: the failed kor-user:8 stays its address, and both copies of
    // kor-user:1 become ann.
    EXPECT_EQ(entry->participants(), (std::vector<std::string>{"kor-user:8", "ann", "zoe", "ann"}));
}

TEST_F(ConferenceEntryTest, AnInviteLooksUpItsCandidatesFirstThenSenderThenRecipientOnce) {
    const auto entry = VelmoConferenceEntry::create(
        record({}, {invite("kor-user:7", "kor-user:2", {"kor-user:5", "kor-user:1", "kor-user:6"}), invite("kor-user:1", "kor-user:2", {})}));
    Recorder<Entry> resolved(entry->resolveAddresses(resolver));
    // The candidate-less invite is done at once from the cache; the other waits for its candidates.
    EXPECT_EQ(entry->invites()[1]->fromUser(), "ann");
    EXPECT_EQ(entry->invites()[1]->toUser(), "bob");
    // Only the uncached candidates are asked, in candidate order; the sender waits, and the shared
    // recipient is cached.
    ASSERT_EQ(asked(), (std::vector<std::string>{"kor-user:5", "kor-user:6"}));
    service->reply(2, {kitfakes::record("6", "fay")});
    EXPECT_EQ(asked().size(), 2u);  // the sender waits for every candidate
    service->reply(1, {kitfakes::record("5", "eve")});
    // The sender kor-user:7 is asked only once both candidates have finished; the recipient
    // kor-user:2 needs no request.
    ASSERT_EQ(asked(), (std::vector<std::string>{"kor-user:5", "kor-user:6", "kor-user:7"}));
    service->reply(3, {kitfakes::record("7", "gus")});
    ASSERT_EQ(resolved.values().size(), 1u);
    const auto& first = entry->invites()[0];
    EXPECT_EQ(first->fromUser(), "gus");
    EXPECT_EQ(first->toUser(), "bob");
    std::vector<std::optional<std::string>> users;
    for (const auto& candidate : first->candidates()) users.push_back(candidate->user());
    // Candidate names follow candidate order, with the cached ann in the middle.
    EXPECT_EQ(users, (std::vector<std::optional<std::string>>{"eve", "ann", "fay"}));
}

TEST_F(ConferenceEntryTest, ATransferLooksUpTheRecipientOnlyAfterTheSender) {
    const auto entry = VelmoConferenceEntry::create(record({}, {}, {transfer("kor-user:8", "kor-user:9")}));
    Recorder<Entry> resolved(entry->resolveAddresses(resolver));
    // The recipient is not asked until the sender's lookup has ended.
    ASSERT_EQ(asked(), std::vector<std::string>{"kor-user:8"});
    service->reply(1, {kitfakes::record("8", "hal")});
    EXPECT_EQ(entry->transfers()[0]->fromUser(), "hal");
    ASSERT_EQ(asked(), (std::vector<std::string>{"kor-user:8", "kor-user:9"}));
    service->fail(2);
    ASSERT_EQ(resolved.values().size(), 1u);
    // The failed recipient lookup leaves its address as the name, and the entry still emits once.
    EXPECT_EQ(entry->transfers()[0]->toUser(), "kor-user:9");
}

TEST_F(ConferenceEntryTest, EachSubscriptionLooksEverythingUpAgain) {
    const auto entry = VelmoConferenceEntry::create(record({"kor-user:1"}));
    auto resolution = entry->resolveAddresses(resolver);
    Recorder<Entry> first(resolution);
    entry->setParticipants({"renamed"});
    // The second subscription runs a new resolution from the copied record, so the renamed
    // participant is replaced by ann again.
    Recorder<Entry> second(resolution);
    EXPECT_EQ(first.values().size(), 1u);
    EXPECT_EQ(second.values().size(), 1u);
    EXPECT_EQ(entry->participants(), std::vector<std::string>{"ann"});
}

TEST(ConferenceEntryModel, WithoutAResolverEveryNameIsItsAddress) {
    const auto entry = VelmoConferenceEntry::create(record({"kor-user:1"}, {invite("kor-user:1", "kor-user:2", {})}));
    // A null resolver still emits the entry once, with each address copied into its name field.
    Recorder<Entry> resolved(entry->resolveAddresses(nullptr));
    ASSERT_EQ(resolved.values().size(), 1u);
    EXPECT_EQ(entry->participants(), std::vector<std::string>{"kor-user:1"});
    EXPECT_EQ(entry->invites()[0]->toUser(), "kor-user:2");
}

}  // namespace conference_entry_test
