/*
 * Tests the Socket.IO packet codec. Decoding turns the text form into type, namespace, ack id,
 * attachment count and JSON data, and binary attachments are put back where their placeholders
 * name them. Encoding covers connect, disconnect and event packets. Decoding is checked for each
 * of the seven types, and then against malformed text, over-deep nesting and placeholders without
 * their attachment. Copies made for repeated placeholders are held to a total, encoded events must
 * decode back to what went in, and attachment buffers are compared by address to show they are
 * moved rather than copied.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "platform/json/Json.hpp"
#include "platform/socketio/Packet.hpp"

namespace {

using platform::Data;
using platform::socketio::encodeConnect;
using platform::socketio::encodeDisconnect;
using platform::socketio::encodeEvent;
using platform::socketio::Json;
using platform::socketio::Packet;

struct DecodeCase {
    std::string text;
    Packet::Type type;
    std::string nsp;
    std::optional<std::int64_t> ackId;
    // The count of binary frames written before the dash in the wire form, 0 for the non-binary
    // types.
    std::size_t attachments;
    std::string data;  // JSON text of the data, "null" when none
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.text; }

// The type and namespace make a case's name readable; the index keeps names unique.
std::string decodeCaseName(const ::testing::TestParamInfo<DecodeCase>& info) {
    // Indexed by the numeric value of Packet::Type, so it must follow the enum's order.
    static const char* const types[] = {"Connect", "Disconnect", "Event", "Ack", "ConnectError", "BinaryEvent", "BinaryAck"};
    std::string nsp;
    for (const char c : info.param.nsp)
        if (std::isalnum(static_cast<unsigned char>(c))) nsp += c;
    // For example, the binary event on /chat at index 9 is named BinaryEventchat_9; the main
    // namespace / reduces to nothing and becomes Main.
    return std::string(types[static_cast<int>(info.param.type)]) + (nsp.empty() ? "Main" : nsp) + "_" +
           std::to_string(info.index);
}

class PacketDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PacketDecodeTest, ReadsTheWireForm) {
    const auto& c = GetParam();
    const auto packet = Packet::decode(c.text);
    ASSERT_TRUE(packet) << c.text;
    EXPECT_EQ(packet->type, c.type);
    EXPECT_EQ(packet->nsp, c.nsp);
    EXPECT_EQ(packet->ackId, c.ackId);
    EXPECT_EQ(packet->attachments, c.attachments);
    // Data is compared as parsed JSON, so the expected text need not match the packet's spacing.
    EXPECT_EQ(packet->data, Json::parse(c.data));
}

// Wire form: a type digit, then for binary types the attachment count and a dash. Next comes a
// namespace ending in a comma unless it is /, then an optional ack id, then the JSON data. So 217
// is an event on / with ack id 17.
INSTANTIATE_TEST_SUITE_P(
    Packets, PacketDecodeTest,
    ::testing::Values(
        DecodeCase{R"(0{"sid":"abc"})", Packet::Type::connect, "/", std::nullopt, 0, R"({"sid":"abc"})"},
        DecodeCase{R"(0/kapi,{"sid":"abc"})", Packet::Type::connect, "/kapi", std::nullopt, 0, R"({"sid":"abc"})"},
        DecodeCase{"1/kapi,", Packet::Type::disconnect, "/kapi", std::nullopt, 0, "null"},
        DecodeCase{"1", Packet::Type::disconnect, "/", std::nullopt, 0, "null"},
        DecodeCase{R"(2["news",{"a":1},2])", Packet::Type::event, "/", std::nullopt, 0, R"(["news",{"a":1},2])"},
        DecodeCase{R"(2/chat,17["news"])", Packet::Type::event, "/chat", 17, 0, R"(["news"])"},
        DecodeCase{R"(217["news"])", Packet::Type::event, "/", 17, 0, R"(["news"])"},
        DecodeCase{R"(3/chat,4[1])", Packet::Type::ack, "/chat", 4, 0, "[1]"},
        DecodeCase{R"(4/chat,{"message":"not authorized"})", Packet::Type::connectError, "/chat", std::nullopt, 0,
                   R"({"message":"not authorized"})"},
        DecodeCase{R"(51-/chat,["welcome",{"_placeholder":true,"num":0}])", Packet::Type::binaryEvent, "/chat",
                   std::nullopt, 1, R"(["welcome",{"_placeholder":true,"num":0}])"},
        DecodeCase{R"(61-0[{"_placeholder":true,"num":0}])", Packet::Type::binaryAck, "/", 0, 1,
                   R"([{"_placeholder":true,"num":0}])"}),
    decodeCaseName);

TEST(PacketTest, RefusesDataNestedTooDeeply) {
    const auto nested = [](std::size_t depth) {
        // Depth d builds an event array holding the name and d-1 nested empty arrays, so the data
        // nests exactly d deep: maxNestingDepth passes and one more fails.
        return R"(2["news",)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "]";
    };
    EXPECT_TRUE(Packet::decode(nested(platform::json::maxNestingDepth)));
    EXPECT_FALSE(Packet::decode(nested(platform::json::maxNestingDepth + 1)));
    EXPECT_FALSE(Packet::decode(nested(100000)));
}

TEST(PacketTest, RefusesMalformedPackets) {
    // Among these are an unknown type, event data that is an object, is empty or starts with a
    // non-string, unterminated JSON, and a namespace without its comma. Others are binary headers
    // missing their count or dash, and connect or ack data of the wrong kind.
    for (const std::string text :
         {"", "7", "x", "2", "2{\"a\":1}", "2[]", "2[1,\"news\"]", "2[\"news\"", "2/chat", "5[\"a\"]", "5-[\"a\"]",
          "5x-[\"a\"]", "599999-[\"a\"]", "51", "0[1]", "0\"sid\"", "3{}", "2999999999999999999[\"a\"]"})
        EXPECT_FALSE(Packet::decode(text)) << text;
}

TEST(PacketTest, PutsAttachmentsBackInPlace) {
    auto packet = Packet::decode(
        R"(52-["file",{"chunk":{"_placeholder":true,"num":1}},[{"_placeholder":true,"num":0}],"tail"])");
    ASSERT_TRUE(packet);
    std::vector<Data> frames{{1, 2, 3}, {4, 5}};
    // Frame 0 goes where num is 0 and frame 1 where num is 1, whatever order the placeholders
    // appear in.
    ASSERT_TRUE(packet->resolveAttachments(frames));
    EXPECT_EQ(packet->eventName(), "file");
    const auto items = packet->eventItems();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]["chunk"], Json::binary({4, 5}));
    EXPECT_EQ(items[1][0], Json::binary({1, 2, 3}));
    EXPECT_EQ(items[2], "tail");
}

TEST(PacketTest, AnAttachmentNamedTwiceFillsBothPlaces) {
    auto packet = Packet::decode(R"(51-["twice",{"_placeholder":true,"num":0},{"_placeholder":true,"num":0}])");
    ASSERT_TRUE(packet);
    std::vector<Data> frames{{7, 8}};
    ASSERT_TRUE(packet->resolveAttachments(frames));
    // takeEventItems is called on an rvalue and moves the items out; both places hold equal bytes.
    EXPECT_EQ(std::move(*packet).takeEventItems(), (std::vector<Json>{Json::binary({7, 8}), Json::binary({7, 8})}));
}

// The text of a binary event whose placeholders name attachment 0 `times` times, every other one
// nested a level deeper, followed by one placeholder for each further attachment.
std::string placeholderPacket(std::size_t attachments, std::size_t times) {
    std::string text = std::to_string(attachments) + "-[\"file\"";
    for (std::size_t i = 0; i < times; ++i)
        text += i % 2 ? R"(,{"_placeholder":true,"num":0})" : R"(,{"again":[{"_placeholder":true,"num":0}]})";
    for (std::size_t num = 1; num < attachments; ++num)
        text += R"(,{"_placeholder":true,"num":)" + std::to_string(num) + "}";
    // The type digit 5 goes in front of the count, giving 51- for one attachment.
    return "5" + text + "]";
}

std::size_t binaryBytes(const Json& value) {
    if (value.is_binary()) return value.get_binary().size();
    std::size_t total = 0;
    if (value.is_structured())
        for (const auto& member : value) total += binaryBytes(member);
    return total;
}

// A placeholder naming an attachment again gets a copy of its bytes: a few hundred kilobytes of
// placeholders naming one attachment would make gigabytes. The copies may add up to one
// WebSocket message's limit (64 MiB); a packet naming more is refused like any malformed one.
// The attachments themselves, however large, do not count against it.
TEST(PacketTest, CopiesForRepeatedPlaceholdersAreBoundedByTheMessageLimit) {
    constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;
    struct Case {
        const char* name;
        std::size_t attachmentSize;
        std::size_t attachments;
        std::size_t times;  // placeholders naming attachment 0
        bool resolves;
    };
    // With 64 KiB frames, 1025 placeholders for attachment 0 mean one placement plus 1024 copies,
    // exactly 64 MiB, while 1026 mean 1025 copies, one frame over. 2,000 placements of 100,000
    // bytes make 1,999 copies, about 200 MB.
    const Case cases[] = {
        {"one 100 kB attachment named 2,000 times", 100 * 1000, 1, 2000, false},
        {"copies one attachment over the limit", 64 * KiB, 1, 1026, false},
        {"copies exactly the limit", 64 * KiB, 1, 1025, true},
        {"a few copies beside other attachments", 1 * MiB, 3, 4, true},
        {"large attachments named once each", 33 * MiB, 2, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto packet = Packet::decode(placeholderPacket(c.attachments, c.times));
        ASSERT_TRUE(packet);
        ASSERT_EQ(packet->attachments, c.attachments);
        std::vector<Data> frames(c.attachments, Data(c.attachmentSize, 0x5a));
        EXPECT_EQ(packet->resolveAttachments(frames), c.resolves);
        if (c.resolves) {
            // Attachment 0 sits in times places and each other attachment in one, so 3 attachments
            // of 1 MiB with times 4 give 6 MiB.
            EXPECT_EQ(binaryBytes(packet->data), (c.times + c.attachments - 1) * c.attachmentSize);
        }
    }
}

TEST(PacketTest, RefusesPlaceholdersWithoutTheirAttachment) {
    // num 1 and 7 lie past the single frame, and -1 lies below every index.
    for (const std::string num : {"1", "-1", "7"}) {
        auto packet = Packet::decode(R"(51-["file",{"_placeholder":true,"num":)" + num + "}]");
        ASSERT_TRUE(packet);
        std::vector<Data> frames{{1}};
        EXPECT_FALSE(packet->resolveAttachments(frames)) << num;
    }
}

TEST(PacketTest, EncodesConnectAndDisconnect) {
    // The main namespace / is written as nothing, while any other namespace is followed by a
    // comma; data, when given, comes after it.
    EXPECT_EQ(encodeConnect("/", std::nullopt), "0");
    EXPECT_EQ(encodeConnect("/kapi", std::nullopt), "0/kapi,");
    EXPECT_EQ(encodeConnect("/", Json{{"token", "abc"}}), R"(0{"token":"abc"})");
    EXPECT_EQ(encodeConnect("/kapi", Json{{"token", "abc"}}), R"(0/kapi,{"token":"abc"})");
    EXPECT_EQ(encodeDisconnect("/"), "1");
    EXPECT_EQ(encodeDisconnect("/kapi"), "1/kapi,");
}

TEST(PacketTest, EncodesEventsWithAndWithoutAttachments) {
    std::vector<Json> plain{Json{{"a", 1}}, "x"};
    auto encoded = encodeEvent("/", "msgrest", plain);
    EXPECT_EQ(encoded.text, R"(2["msgrest",{"a":1},"x"])");
    EXPECT_TRUE(encoded.binaries.empty());

    std::vector<Json> binary{Json{{"meta", Json::binary({9})}}, Json::binary({1, 2}), 3};
    encoded = encodeEvent("/kapi", "up", binary);
    // Each binary value, nested or not, is swapped for a placeholder numbered in the order found,
    // and its bytes go to binaries. The type becomes 5, with the count before the dash.
    EXPECT_EQ(encoded.text,
              R"(52-/kapi,["up",{"meta":{"_placeholder":true,"num":0}},{"_placeholder":true,"num":1},3])");
    ASSERT_EQ(encoded.binaries.size(), 2u);
    EXPECT_EQ(encoded.binaries[0], Data{9});
    EXPECT_EQ(encoded.binaries[1], (Data{1, 2}));

    // What goes out decodes back to what was given.
    auto decoded = Packet::decode(encoded.text);
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(decoded->resolveAttachments(encoded.binaries));
    EXPECT_EQ(decoded->eventItems(),
              (std::vector<Json>{Json{{"meta", Json::binary({9})}}, Json::binary({1, 2}), 3}));
}

TEST(PacketTest, RefusesTextThatIsNotUtf8) {
    std::vector<Json> items{std::string("\xFF\xFE")};
    // Invalid UTF-8 in an item or in the name is not sent: the JSON library's exception escapes
    // encodeEvent.
    EXPECT_THROW(encodeEvent("/", "bad", items), nlohmann::json::exception);
    std::vector<Json> none;
    EXPECT_THROW(encodeEvent("/", "bad\xFF", none), nlohmann::json::exception);
}

// The name is a JSON string like the items: quotes, backslashes and control characters escaped,
// other characters as they are.
TEST(PacketTest, EscapesTheEventName) {
    std::vector<Json> items{1};
    EXPECT_EQ(encodeEvent("/", "say \"hi\"\\\n\u00e9", items).text, R"(2["say \"hi\"\\\n)" "\u00e9" R"(",1])");
}

}  // namespace

// A megabyte attachment must not be copied on its way: the bytes an emit is given are the bytes
// the frame is written from, and the frame read off the socket is the buffer the handler sees.
TEST(PacketTest, AttachmentsAreMovedNotCopied) {
    Data sent(4096, 7);
    // The address is taken before sent is moved from.
    const auto* sentBytes = sent.data();
    // Built without initializer lists, which copy their elements.
    Json item = Json::object();
    item["file"] = Json::binary(std::move(sent));
    std::vector<Json> items;
    items.push_back(std::move(item));
    auto encoded = encodeEvent("/", "up", items);
    ASSERT_EQ(encoded.binaries.size(), 1u);
    // The frame to send points at the very buffer the caller built.
    EXPECT_EQ(encoded.binaries[0].data(), sentBytes);

    auto packet = Packet::decode(encoded.text);
    ASSERT_TRUE(packet);
    // Taken before resolveAttachments moves the frame out of encoded.binaries, as the check below
    // expects.
    const auto* frameBytes = encoded.binaries[0].data();
    ASSERT_TRUE(packet->resolveAttachments(encoded.binaries));
    auto received = std::move(*packet).takeEventItems();
    ASSERT_EQ(received.size(), 1u);
    // The item received holds the same buffer the frame was read into.
    EXPECT_EQ(received[0]["file"].get_binary().data(), frameBytes);
    EXPECT_EQ(received[0]["file"].get_binary().size(), 4096u);
}
