/*
 * Checks fromArray, which decodes JSON data into one record or a vector of records through each
 * type's static decode, and requestIDText, which renders integer and string request identifiers as
 * text. Decoding failures surface as an ApiClientError of kind decodableError wrapping the JSON
 * decoding error, and a single "> Decode error: " line goes to SocketLog.
 */
#include <gtest/gtest.h>

#include "PipeKit/Clients/Requestable.hpp"
#include "PipeKit/Decodable.hpp"
#include "platform/log/Log.hpp"

using namespace PipeKit;

namespace {
struct Item {
    std::string name;
    // fromArray calls this once for each element, or once for a single object.
    static Item decode(const platform::json::Value& v) { return Item{v.get<std::string>("name")}; }
};
}  // namespace

TEST(FromArray, DecodesRecordsAndListsAndReportsFailures) {
    auto sink = std::make_shared<platform::log::CapturingDestination>("capture");
    // The sink shows that successful decodes log nothing and a failed one logs exactly one line.
    SocketLog::sharedInstance().add(sink);

    EXPECT_EQ(fromArray<std::vector<Item>>(platform::dataFromString(R"([{"name": "a"}, {"name": "b"}])")).size(), 2u);
    // An empty array yields an empty vector, not an error.
    EXPECT_TRUE(fromArray<std::vector<Item>>(platform::dataFromString("[]")).empty());
    // With a non-vector type, the same call decodes a single object.
    EXPECT_EQ(fromArray<Item>(platform::dataFromString(R"({"name": "x"})")).name, "x");
    EXPECT_TRUE(sink->lines().empty());

    try {
        fromArray<Item>(platform::dataFromString("not json"));
        FAIL() << "expected a decoding failure";
    } catch (const ApiClientError& e) {
        EXPECT_EQ(e.kind(), ApiClientError::Case::decodableError);
        EXPECT_NE(platform::errorAs<platform::json::DecodingError>(e.error()), nullptr);
    }
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("> Decode error: "), std::string::npos) << lines[0];
    SocketLog::sharedInstance().remove("capture");
}

TEST(RequestIdentifier, TextForm) {
    EXPECT_EQ(requestIDText(std::int64_t{42}), "42");
    EXPECT_EQ(requestIDText(std::int64_t{-1}), "-1");
    EXPECT_EQ(requestIDText(std::string("ab-1")), "ab-1");
}
