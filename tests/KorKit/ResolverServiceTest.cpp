/*
 * Drives KorResolverService through the FeatureFixture's fake socket. Each service call returns a
 * stream; a Recorder subscribes to it and collects the values or the error. expectRequest and sent
 * inspect what was sent, and socket->reply answers a request by its index. The tests cover the
 * wire form of the single and full lookups, decoding of the "resolved" array in reply order, how
 * replies of other shapes map to ApiClientError cases, and the fact that each subscription sends
 * its own request.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FeatureTestSupport.hpp"
#include "KorKit/Resolver/Service/KorResolverService.hpp"

namespace {

using featuretest::Json;
using featuretest::Recorder;
using KorKit::AddressResolved;
using Case = PipeKit::ApiClientError::Case;
using Addresses = std::vector<AddressResolved>;

// A full record in reply form; the phone numbers are an array of texts under the singular key
// "mobilePhone", which the decoder requires.
Json addressJson(const std::string& id) {
    return {{"id", id},         {"alias", "Ann"},          {"domain", "example.org"},     {"username", "ann"},
            {"gatewayUsername", "gw-ann"}, {"email", "ann@example.org"}, {"mobilePhone", {"+100", "+200"}}};
}

class ResolverServiceTest : public featuretest::FeatureFixture {
protected:
    // Built over the fixture's holder and header, so its requests reach the fixture's fake socket.
    std::shared_ptr<KorKit::KorResolverService> service = KorKit::KorResolverService::create(holder, header);
};

TEST_F(ResolverServiceTest, RequestsOnTheWire) {
    Recorder<Addresses> one(service->addressResolved("ann@example.org"));
    Recorder<Addresses> empty(service->addressResolved(""));
    Recorder<Addresses> all(service->addressesResolved());
    // A single lookup posts a one-element array even when the text is empty; the full lookup is a
    // get with an empty object body.
    expectRequest(0, "post", "/resolver/user", Json::array({"ann@example.org"}));
    expectRequest(1, "post", "/resolver/user", Json::array({""}));
    expectRequest(2, "get", "/resolver/user", Json::object());
}

TEST_F(ResolverServiceTest, ResolvedRecordsComeInReplyOrder) {
    Recorder<Addresses> resolved(service->addressResolved("ann"));
    // Reply indexes count requests from zero in the order they were sent.
    socket->reply(0, {{"resolved", Json::array({addressJson("42"), addressJson("")})}});
    ASSERT_EQ(resolved.values().size(), 1u);
    const auto records = resolved.values()[0];
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].userID, "42");
    EXPECT_EQ(records[0].korUri(), "kor-user:42");
    // korUri is built from userID even when it is empty, which leaves only the prefix.
    EXPECT_EQ(records[1].korUri(), "kor-user:");
    EXPECT_EQ(records[0].gatewayUsername, "gw-ann");
    EXPECT_EQ(records[0].mobilePhones, (std::vector<std::string>{"+100", "+200"}));

    Recorder<Addresses> none(service->addressesResolved());
    socket->reply(1, {{"resolved", Json::array()}});
    // An empty "resolved" array is delivered as a value with no records, not as an error.
    EXPECT_TRUE(none.values().at(0).empty());
}

TEST_F(ResolverServiceTest, RepliesOfAnotherShapeFail) {
    auto noPhones = addressJson("1");
    noPhones.erase("mobilePhone");
    auto pluralPhones = addressJson("1");
    pluralPhones["mobilePhones"] = pluralPhones["mobilePhone"];
    pluralPhones.erase("mobilePhone");
    struct Row {
        std::string name;
        Json reply;
        Case expected;
    };
    // A reply with no "resolved" member, or a reply that is a bare array, is couldNotDecodeJSON. A
    // "resolved" member of the wrong type, or a record with a missing or misnamed phone key, is
    // decodableError.
    const std::vector<Row> rows = {
        {"no resolved member", {{"other", Json::array()}}, Case::couldNotDecodeJSON},
        {"a bare array", Json::array({addressJson("1")}), Case::couldNotDecodeJSON},
        {"resolved is null", {{"resolved", nullptr}}, Case::decodableError},
        {"resolved is text", {{"resolved", "x"}}, Case::decodableError},
        {"resolved is an object", {{"resolved", addressJson("1")}}, Case::decodableError},
        {"record without mobilePhone", {{"resolved", Json::array({noPhones})}}, Case::decodableError},
        {"record with mobilePhones", {{"resolved", Json::array({pluralPhones})}}, Case::decodableError},
    };
    // Each row opens a new request, so the row index is also the index of the request being
    // answered.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Recorder<Addresses> resolved(service->addressesResolved());
        socket->reply(i, rows[i].reply);
        EXPECT_EQ(featuretest::apiErrorKind(resolved.error()), rows[i].expected) << rows[i].name;
    }

    Recorder<Addresses> text(service->addressesResolved());
    // Empty raw reply data fails with the platform's JSON DecodingError rather than an
    // ApiClientError case.
    socket->replyData(rows.size(), {});
    const auto failure = text.error();
    EXPECT_NE(platform::errorAs<platform::json::DecodingError>(failure), nullptr);
}

TEST_F(ResolverServiceTest, CouldNotDecodeCarriesTheReplyText) {
    Recorder<Addresses> resolved(service->addressesResolved());
    socket->reply(0, {{"other", 1}});
    const auto error = resolved.apiError();
    ASSERT_TRUE(error);
    // The error text carries the reply itself, so the unexpected key can be found in it.
    EXPECT_NE(error->text().find("\"other\""), std::string::npos) << error->text();
}

TEST_F(ResolverServiceTest, EachSubscriptionSendsTheSameRequest) {
    auto stream = service->addressResolved("ann");
    Recorder<Addresses> first(stream);
    Recorder<Addresses> second(stream);
    // The stream is reused, and each subscription sends the request again with the same envelope
    // id.
    ASSERT_EQ(socket->requestCount(), 2u);
    EXPECT_EQ(sent(0).at("id"), sent(1).at("id"));

    // Emptying the holder makes later calls fail with clientNotReady.
    holder.accept(nullptr);
    Recorder<Addresses> notReady(service->addressesResolved());
    EXPECT_EQ(featuretest::apiErrorKind(notReady.error()), Case::clientNotReady);
}

}  // namespace
