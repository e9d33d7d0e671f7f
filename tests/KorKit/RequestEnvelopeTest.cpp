/*
 * Checks the wire envelope that KorRequest writes, the id allocation behind it, and the helpers
 * that build request paths. The toDictionary tests fix the exact set of keys, and show that an
 * absent body is written as an empty object while given bodies pass through as they are. The id
 * tests keep 500 requests alive, then drive a RequestIdRegistry with a scripted draw sequence to
 * show that an id held by a live request is redrawn and is freed when that request is destroyed.
 * QueryBuilder and the path helpers are checked for percent-encoding of paths, values and ids, and
 * for giving no path when the id is empty.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "KorKit/Client/Model/KorRequest.hpp"
#include "KorKit/Client/Model/KorRequestApiField.hpp"
#include "KorKit/Client/Model/RequestIdRegistry.hpp"
#include "KorKit/Register/RegisterService.hpp"
#include "KorKit/Util/PathRepresentable.hpp"
#include "KorKit/Util/QueryBuilder.hpp"

namespace {

using KorKit::KorRequest;
using KorKit::QueryBuilder;
using Json = nlohmann::json;

// Gathers the top-level keys into a sorted set, so key sets compare equal whatever order items()
// yields them in.
std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    for (const auto& item : object.items()) keys.insert(item.key());
    return keys;
}

TEST(KorRequest, DictionaryHasExactlyTheSixWireKeys) {
    const auto request = KorRequest::create({"/contacts", KorKit::APIMethod::get, {{"Authorization", "Bearer t"}}, std::nullopt});
    const auto dictionary = request->toDictionary();
    // Comparing whole sets catches a missing key as well as an extra one, which a size check alone
    // would miss.
    EXPECT_EQ(keysOf(dictionary), (std::set<std::string>{"id", "headers", "body", "pathname", "method", "version"}));
    EXPECT_TRUE(dictionary["id"].is_number_integer());
    EXPECT_EQ(dictionary["id"].get<std::int64_t>(), request->id());
    EXPECT_EQ(dictionary["headers"], Json({{"Authorization", "Bearer t"}}));
    // No body was given, so the wire body is an empty object rather than null.
    EXPECT_EQ(dictionary["body"], Json::object());
    EXPECT_EQ(dictionary["pathname"], "/contacts");
    EXPECT_EQ(dictionary["method"], "get");
    EXPECT_EQ(dictionary["version"], "2.3.9");
    EXPECT_EQ(request->event(), "msgrest");
    EXPECT_EQ(request->logLevel(), platform::log::Level::debug);
    // requestID() returns a variant, and the test expects its int64 alternative to hold the same
    // value as id().
    EXPECT_EQ(std::get<std::int64_t>(request->requestID()), request->id());
}

TEST(KorRequest, BodiesAreWrittenAsGiven) {
    struct Case {
        std::optional<Json> body;
        Json wire;
    };
    // Only an absent body is replaced by an empty object, so an empty array stays distinct from
    // "no body" on the wire.
    const std::vector<Case> cases = {
        {std::nullopt, Json::object()},
        {Json::array(), Json::array()},
        {Json::object(), Json::object()},
        {Json::array({"a", "b"}), Json::array({"a", "b"})},
        {Json({{"k", "v"}}), Json({{"k", "v"}})},
    };
    for (const auto& c : cases) {
        const auto request = KorRequest::create({"/x", KorKit::APIMethod::post, {}, c.body});
        EXPECT_EQ(request->toDictionary()["body"], c.wire);
        // An empty header map is still written, as an empty object.
        EXPECT_EQ(request->toDictionary()["headers"], Json::object());
    }
}

TEST(KorRequest, IdsLieInTheRangeAndLiveRequestsNeverShareOne) {
    // Every request is kept alive so that all 500 ids are held at once; a duplicate would make the
    // set smaller than the vector in the final check.
    std::vector<std::shared_ptr<const KorRequest>> live;
    std::set<std::int64_t> ids;
    for (int i = 0; i < 500; ++i) {
        live.push_back(KorRequest::create({"/x", KorKit::APIMethod::get, {}, std::nullopt}));
        const auto id = live.back()->id();
        EXPECT_GE(id, 0);
        // The upper bound is the largest signed 32-bit value.
        EXPECT_LE(id, 2147483647);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), live.size());
}

TEST(RequestIdRegistry, RedrawsWhileALiveRequestHoldsTheDrawnId) {
    // Trace: the first request draws 7 and takes it; the second draws 7 and 7 (both held) and then
    // 9; once the first is released, the third draws 7 and gets it. That uses all five draws.
    std::deque<std::int64_t> draws = {7, 7, 7, 9, 7};
    auto registry = KorKit::RequestIdRegistry::create([&draws] {
        const auto next = draws.front();
        draws.pop_front();
        return next;
    });
    auto first = KorRequest::create({"/x", KorKit::APIMethod::get, {}, std::nullopt}, *registry);
    auto second = KorRequest::create({"/x", KorKit::APIMethod::get, {}, std::nullopt}, *registry);
    EXPECT_EQ(first->id(), 7);
    EXPECT_EQ(second->id(), 9);
    EXPECT_EQ(registry->heldCount(), 2u);
    // Dropping the only shared_ptr destroys the request, which releases its id in the registry.
    first.reset();
    EXPECT_FALSE(registry->isHeld(7));
    // Once released, the id may be drawn again.
    auto third = KorRequest::create({"/x", KorKit::APIMethod::get, {}, std::nullopt}, *registry);
    EXPECT_EQ(third->id(), 7);
    // An empty deque shows each scripted draw was consumed once and no extra draw was made.
    EXPECT_TRUE(draws.empty());
}

TEST(QueryBuilder, WritesThePathAloneWithoutValues) {
    EXPECT_EQ(QueryBuilder("/contacts", {}).build(), "/contacts");
    // Keys whose value is nullopt are left out; when every key is left out, no "?" is written.
    EXPECT_EQ(QueryBuilder("/contacts", {{"limit", std::nullopt}, {"source", std::nullopt}}).build(), "/contacts");
}

TEST(QueryBuilder, WritesEachKindOfValue) {
    struct Case {
        QueryBuilder::Params params;
        std::string expected;
    };
    // Integers are written in decimal with their sign, and an empty string still writes "key=". A
    // string list is written in its textForm and then percent-encoded, even when empty. Reserved
    // characters such as '&', '=' and space are encoded so that a value cannot split the query.
    const std::vector<Case> cases = {
        {{{"limit", QueryBuilder::Value(std::int64_t{20})}}, "/contacts?limit=20"},
        {{{"offset", QueryBuilder::Value(std::int64_t{-3})}}, "/contacts?offset=-3"},
        {{{"deviceId", QueryBuilder::Value(std::string())}}, "/contacts?deviceId="},
        {{{"source", QueryBuilder::Value(std::vector<std::string>{"device"})}}, "/contacts?source=%5B%22device%22%5D"},
        {{{"source", QueryBuilder::Value(std::vector<std::string>{})}}, "/contacts?source=%5B%5D"},
        {{{"all", QueryBuilder::Value(true)}}, "/contacts?all=true"},
        {{{"q", QueryBuilder::Value(std::string("a&b=c d"))}}, "/contacts?q=a%26b%3Dc%20d"},
    };
    for (const auto& c : cases) EXPECT_EQ(QueryBuilder("/contacts", c.params).build(), c.expected);
    EXPECT_EQ(QueryBuilder::textForm(std::vector<std::string>{"kor", "domain"}), "[\"kor\", \"domain\"]");
}

TEST(QueryBuilder, JoinsTheCredentialQueryItems) {
    const auto built = QueryBuilder("/credentials", {{"user", QueryBuilder::Value(std::string("u 1"))},
                                                     {"type", QueryBuilder::Value(std::string("ims"))}})
                           .build();
    // Either order of the two items is accepted, because the test does not fix the order of the
    // parameters.
    EXPECT_TRUE(built == "/credentials?type=ims&user=u%201" || built == "/credentials?user=u%201&type=ims") << built;
    // The path itself is percent-encoded as well as the values.
    EXPECT_EQ(QueryBuilder("/a b", {}).build(), "/a%20b");
}

// A sample path enum with its own rawValue: one path without an ":id" placeholder and one with it.
enum class SamplePath { chat, participations };
std::string_view rawValue(SamplePath path) { return path == SamplePath::chat ? "/chat" : "/usersGroup/:id/participants"; }

TEST(PathRepresentable, PutsTheIdInAsOneEncodedSegment) {
    EXPECT_EQ(KorKit::pathWith(SamplePath::chat, "c1"), "/chat/c1");
    // The id becomes one encoded segment, so '/', '?' and '#' in it cannot add segments, a query
    // or a fragment.
    EXPECT_EQ(KorKit::pathWith(SamplePath::chat, "a/b?c#d"), "/chat/a%2Fb%3Fc%23d");
    EXPECT_EQ(KorKit::pathReplacingId(SamplePath::participations, "g9"), "/usersGroup/g9/participants");
    // The dots stay in the segment, but the encoded slash keeps "../x" from forming a separate
    // parent-directory step.
    EXPECT_EQ(KorKit::pathReplacingId(SamplePath::participations, "../x"), "/usersGroup/..%2Fx/participants");
    // A path with no placeholder comes back unchanged.
    EXPECT_EQ(KorKit::pathReplacingId("/usersGroup", "g9"), "/usersGroup");
    // Every ":id" placeholder is replaced, not just the first.
    EXPECT_EQ(KorKit::pathReplacingId("/:id/:id", "z"), "/z/z");
}

TEST(PathRepresentable, AnEmptyIdGivesNoPath) {
    // An empty id gives nullopt rather than a path ending in "/chat/".
    EXPECT_FALSE(KorKit::pathWith(SamplePath::chat, "").has_value());
    EXPECT_FALSE(KorKit::pathReplacingId(SamplePath::participations, "").has_value());
    EXPECT_EQ(rawValue(KorKit::RegisterService::Path::session), "/sessions");
}

}  // namespace
