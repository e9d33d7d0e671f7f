/*
 * Drives UserResolver against a fake resolver service that records each request in order, so the
 * test can answer or fail any of them by index, and checks how lookups use the resolver's cache.
 * The first lookup fetches every record ("all"); a value the cache does not hold then gets a
 * single ("one") request. A cached record answers to its user name, gateway name, id, address,
 * phone or alias without any request. Anything unmatched, failed or orphaned comes back as the
 * looked-up value itself.
 */
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KorKit/Resolver/Service/ResolverService.hpp"
#include "PipeKit/ApiClientError.hpp"
#include "VelmoKit/Resolver/UserResolver.hpp"
#include "ResolverFakes.hpp"
#include "VelmoTestSupport.hpp"

namespace user_resolver_test {

using KorKit::AddressResolved;
using platform::rx::Observable;
using velmotest::Recorder;
using Records = std::vector<AddressResolved>;

using kitfakes::FakeResolverService;
using kitfakes::record;

class UserResolverTest : public testing::Test {
protected:
    // Fills the cache with `records` through the first lookup's full fetch.
    void loadCache(const Records& records) {
        // The warm-up lookup starts the full fetch as request 0. If its name is not among
        // `records`, a single lookup follows as request 1. That request is failed, so the warm-up
        // still answers exactly once, with its own value. `loadCache({})` leaves two requests
        // made.
        Recorder<std::string> first(resolver->username("warm-up"));
        service->reply(0, records);
        if (service->count() > 1) service->fail(1);
        ASSERT_EQ(first.values().size(), 1u);
    }

    std::shared_ptr<FakeResolverService> service = std::make_shared<FakeResolverService>();
    std::shared_ptr<VelmoKit::UserResolver> resolver = VelmoKit::UserResolver::create(service);
};

TEST_F(UserResolverTest, FirstLookupFetchesEverythingThenAsksForTheValue) {
    Recorder<std::string> name(resolver->username("bob"));
    // Only the full fetch is out: the single request waits for the fetch's answer.
    ASSERT_EQ(service->count(), 1u);
    EXPECT_EQ(service->request(0).kind, "all");
    // The fetched record is ann, not bob, so the cache misses and a single request for "bob"
    // follows.
    service->reply(0, {record("1", "ann")});
    ASSERT_EQ(service->count(), 2u);
    EXPECT_EQ(service->request(1).kind, "one");
    EXPECT_EQ(service->request(1).value, "bob");
    service->reply(1, {record("2", "bob")});
    EXPECT_EQ(name.values(), std::vector<std::string>{"bob"});
    EXPECT_TRUE(name.completed());
}

// Every name that identifies a cached user answers from the cache, during the subscription.
class CachedNames : public UserResolverTest, public testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(CachedNames, ResolveWithoutRequest) {
    // Each parameter is another identifier of this one record, e.g. "+142" or "annie". The last
    // three lookups ask for a different output of the same record.
    loadCache({record("42", "ann", "annie")});
    const auto before = service->count();
    Recorder<std::string> name(resolver->username(GetParam().second));
    Recorder<std::string> gateway(resolver->gatewayUsername(GetParam().second));
    Recorder<std::string> uri(resolver->korUri(GetParam().second));
    EXPECT_EQ(service->count(), before);
    EXPECT_EQ(name.values(), std::vector<std::string>{"ann"});
    EXPECT_EQ(gateway.values(), std::vector<std::string>{"gw-ann"});
    EXPECT_EQ(uri.values(), std::vector<std::string>{"kor-user:42"});
}

// The first member of each pair names the test case; the second is the identifier looked up.
INSTANTIATE_TEST_SUITE_P(Names, CachedNames,
                         testing::Values(std::pair{std::string("UserName"), std::string("ann")},
                                         std::pair{std::string("GatewayName"), std::string("gw-ann")},
                                         std::pair{std::string("UserId"), std::string("42")},
                                         std::pair{std::string("KorAddress"), std::string("kor-user:42")},
                                         std::pair{std::string("MobilePhone"), std::string("+142")},
                                         std::pair{std::string("Alias"), std::string("annie")}),
                         [](const auto& info) { return info.param.first; });

TEST_F(UserResolverTest, EmailNeverMatchesButTheRecordIsKept) {
    loadCache({});
    Recorder<std::string> name(resolver->username("bob@example.org"));
    // Requests 0 and 1 were spent by `loadCache({})`, so this lookup's request is index 2.
    ASSERT_EQ(service->count(), 3u);  // fetch, warm-up lookup, this lookup
    service->reply(2, {record("7", "bob")});
    // The reply's record does not match an e-mail, so the lookup answers the address as given. The
    // record is stored all the same.
    EXPECT_EQ(name.values(), std::vector<std::string>{"bob@example.org"});
    // The record came into the cache: its user name now answers without a request.
    Recorder<std::string> again(resolver->username("gw-bob"));
    EXPECT_EQ(service->count(), 3u);
    EXPECT_EQ(again.values(), std::vector<std::string>{"bob"});
}

TEST_F(UserResolverTest, EarlierRecordWinsOnSharedAlias) {
    // Both records carry the alias "team"; the one earlier in the fetched list answers.
    loadCache({record("1", "ann", "team"), record("2", "bob", "team")});
    Recorder<std::string> name(resolver->username("team"));
    EXPECT_EQ(name.values(), std::vector<std::string>{"ann"});
}

TEST_F(UserResolverTest, UnknownOrUnreachableYieldsTheValueItself) {
    Recorder<std::string> unreachable(resolver->username("zed"));
    // A failed full fetch makes the lookup answer its own value and complete.
    service->fail(0);
    EXPECT_EQ(unreachable.values(), std::vector<std::string>{"zed"});
    EXPECT_TRUE(unreachable.completed());

    // A failed full fetch leaves the cache unloaded: the next lookup fetches again.
    Recorder<std::string> unknown(resolver->gatewayUsername("zed"));
    // Request 1 is a fresh full fetch. Its empty reply leads to request 2, a single lookup, whose
    // unrelated record (ann) leaves "zed" unmatched.
    EXPECT_EQ(service->request(1).kind, "all");
    service->reply(1, {});
    service->reply(2, {record("1", "ann")});
    EXPECT_EQ(unknown.values(), std::vector<std::string>{"zed"});
}

TEST_F(UserResolverTest, AResolverGoneBeforeTheReplyYieldsTheValue) {
    Recorder<std::string> name(resolver->username("ann"));
    // With the resolver dropped, the reply yields the looked-up value and no single request is
    // sent: the count stays at 1.
    resolver.reset();
    service->reply(0, {record("1", "ann")});
    EXPECT_EQ(name.values(), std::vector<std::string>{"ann"});
    EXPECT_EQ(service->count(), 1u);
}

TEST_F(UserResolverTest, ExistAnswers) {
    // An empty list answers false.
    Recorder<bool> empty(resolver->exist({}));
    EXPECT_EQ(empty.values(), std::vector<bool>{false});

    loadCache({record("1", "ann")});
    // One cached match among the names is enough; the answer comes at once and completes.
    Recorder<bool> cached(resolver->exist({"nobody", "ann"}));
    EXPECT_EQ(cached.values(), std::vector<bool>{true});
    EXPECT_TRUE(cached.completed());
}

TEST_F(UserResolverTest, ExistIsTrueWhenAnyLookupMatchesEvenAfterAnotherFailed) {
    loadCache({});
    const auto before = service->count();
    Recorder<bool> exists(resolver->exist({"ghost", "bob"}));
    // With neither name cached, each name gets its own single request.
    ASSERT_EQ(service->count(), before + 2);
    service->fail(before);  // "ghost" fails first
    // One failed lookup decides nothing while another is still out.
    EXPECT_TRUE(exists.values().empty());
    service->reply(before + 1, {record("2", "bob")});
    EXPECT_EQ(exists.values(), std::vector<bool>{true});
}

TEST_F(UserResolverTest, ExistIsFalseOnceEveryLookupFails) {
    loadCache({});
    const auto before = service->count();
    Recorder<bool> exists(resolver->exist({"ghost", "bob@example.org"}));
    service->fail(before);
    // Bob's record comes back, but e-mail never matches, so both lookups count as failed.
    service->reply(before + 1, {record("2", "bob")});  // matches by e-mail only
    EXPECT_EQ(exists.values(), std::vector<bool>{false});
}

TEST_F(UserResolverTest, AFullFetchAnsweredLateKeepsRecordsOfSingleLookups) {
    // Two first lookups each start a full fetch; the second fetch answers after a single lookup
    // added its record.
    Recorder<std::string> first(resolver->username("bob"));
    Recorder<std::string> second(resolver->username("carl"));
    ASSERT_EQ(service->count(), 2u);
    service->reply(0, {record("1", "ann")});
    service->reply(2, {record("2", "bob")});  // bob's single lookup
    service->reply(1, {record("1", "ann")});  // the second fetch
    service->reply(3, {record("3", "carl")});
    EXPECT_EQ(first.values(), std::vector<std::string>{"bob"});
    EXPECT_EQ(second.values(), std::vector<std::string>{"carl"});

    const auto before = service->count();
    Recorder<std::string> bob(resolver->username("gw-bob"));
    Recorder<std::string> carl(resolver->username("gw-carl"));
    Recorder<std::string> ann(resolver->username("gw-ann"));
    // All three answer without a request, so the late fetch kept bob's record.
    EXPECT_EQ(service->count(), before);
    EXPECT_EQ(bob.values(), std::vector<std::string>{"bob"});
    EXPECT_EQ(carl.values(), std::vector<std::string>{"carl"});
    EXPECT_EQ(ann.values(), std::vector<std::string>{"ann"});
}

TEST_F(UserResolverTest, RepliesFromManyThreadsAreAllKept) {
    loadCache({});
    const std::size_t users = 16;
    const auto before = service->count();
    std::vector<std::unique_ptr<Recorder<std::string>>> lookups;
    for (std::size_t i = 0; i < users; ++i)
        lookups.push_back(std::make_unique<Recorder<std::string>>(resolver->username("user" + std::to_string(i))));
    ASSERT_EQ(service->count(), before + users);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < users; ++i)
        threads.emplace_back([&, i] { service->reply(before + i, {record(std::to_string(i), "user" + std::to_string(i))}); });
    for (auto& thread : threads) thread.join();

    const auto after = service->count();
    for (std::size_t i = 0; i < users; ++i) {
        Recorder<std::string> cached(resolver->korUri("gw-user" + std::to_string(i)));
        EXPECT_EQ(cached.values(), std::vector<std::string>{"kor-user:" + std::to_string(i)});
    }
    // No request was needed: every one of the sixteen records reached the cache.
    EXPECT_EQ(service->count(), after);
}

}  // namespace user_resolver_test
