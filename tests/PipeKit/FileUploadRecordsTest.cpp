/*
 * Checks the upload record and the two JSON models without any socket: FileUpload hands out chunks
 * from a cursor into its data, and each chunk advances bytesSent and progress until nextChunk
 * yields nothing. Its announcement dictionary and description render that cursor and state.
 * FileSettings and FileEvent are decoded from parsed JSON with platform::json::decode, which
 * tolerates some malformed members and throws DecodingError for others.
 */
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "PipeKit/Model/FileEvent.hpp"
#include "PipeKit/Model/FileUpload.hpp"

using namespace PipeKit;
using platform::json::parse;

TEST(FileUpload, HandsOutChunksUntilTheDataIsTaken) {
    auto upload = FileUpload::create("big.bin", platform::Data(25000, 7));
    EXPECT_EQ(upload->uploadState(), FileUpload::State::inactive);
    EXPECT_EQ(upload->chunkSize(), 10240);
    EXPECT_FALSE(upload->key());
    EXPECT_FLOAT_EQ(upload->progress(), 0.0f);

    // Sizes and progress after each of the three chunks of 25000 bytes at the default 10240.
    const std::pair<std::size_t, float> expected[] = {{10240, 40.96f}, {10240, 81.92f}, {4520, 100.0f}};
    for (const auto& [size, progress] : expected) {
        const auto chunk = upload->nextChunk();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->size(), size);
        EXPECT_FLOAT_EQ(upload->progress(), progress);
        // Only after the second chunk is 20480 sent; the announcement there reports that position.
        if (size == 10240 && upload->bytesSent() == 20480) {
            const auto announcement = upload->toDictionary();
            EXPECT_EQ(announcement["size"], 25000);
            EXPECT_EQ(announcement["chunkSize"], 10240);
            EXPECT_EQ(announcement["sent"], 20480);
        }
    }
    EXPECT_EQ(upload->bytesSent(), 25000);
    // An exhausted upload yields no chunk and leaves bytesSent where it was.
    EXPECT_FALSE(upload->nextChunk());
    EXPECT_EQ(upload->bytesSent(), 25000);
}

TEST(FileUpload, EmptyAndOddSizes) {
    auto empty = FileUpload::create("e", {});
    EXPECT_FALSE(empty->nextChunk());
    EXPECT_FLOAT_EQ(empty->progress(), 100.0f);
    const auto announcement = empty->toDictionary();
    EXPECT_EQ(announcement["size"], 0);
    EXPECT_EQ(announcement["sent"], 0);
    EXPECT_TRUE(announcement["data"].get_binary().empty());
    // Six members, matching the announcement keys the socket test checks.
    EXPECT_EQ(announcement.size(), 6u);

    // A server that announces a chunk size of 0 must not stall the upload.
    auto upload = FileUpload::create("z", platform::Data(5, 1));
    upload->setChunkSize(0);
    // A chunk size of 0 hands out all remaining bytes at once, here 5.
    EXPECT_EQ(upload->nextChunk()->size(), 5u);
    // Nor may a caller-set position read outside the data.
    upload->setBytesSent(99);
    // A position of 99 beyond 5 bytes yields no chunk instead of reading outside the data.
    EXPECT_FALSE(upload->nextChunk());

    // Two uploads with the same name and data still get different ids.
    EXPECT_NE(FileUpload::create("a", {1})->fileId(), FileUpload::create("a", {1})->fileId());
}

TEST(FileUpload, AHugeChunkSizeAfterAPartialSendTakesTheRestWithoutOverflow) {
    auto upload = FileUpload::create("h", platform::Data(100, 3));
    upload->setChunkSize(30);
    ASSERT_EQ(upload->nextChunk()->size(), 30u);
    // 30 sent plus the int64 maximum would overflow; the chunk is instead capped at the 70 bytes
    // left.
    upload->setChunkSize(std::numeric_limits<std::int64_t>::max());
    const auto rest = upload->nextChunk();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->size(), 70u);
    EXPECT_EQ(upload->bytesSent(), 100);
    EXPECT_FALSE(upload->nextChunk());
}

TEST(FileUpload, Description) {
    auto upload = FileUpload::create("a.txt", platform::Data(3, 0));
    // Empty sharedIn and key print as nothing, and progress shows one decimal.
    EXPECT_EQ(upload->description(), "filename: a.txt sharedIn:  state: inactive\nkey:  progress: 0.0 bytesSent: 0");
    upload->setKey("k1");
    upload->setPublicUrl("https://files/k1");
    upload->setUploadState(FileUpload::State::shared);
    // Three bytes fit in one chunk, so progress reaches 100.0 and bytesSent 3.
    upload->nextChunk();
    EXPECT_EQ(upload->description(),
              "filename: a.txt sharedIn: https://files/k1 state: shared\nkey: k1 progress: 100.0 bytesSent: 3");
}

TEST(FileSettings, DefaultsAndTolerance) {
    // An empty object gives chunk size 10240, delay 0 and no accepts or maximum size.
    const auto empty = platform::json::decode<FileSettings>(parse("{}"));
    EXPECT_EQ(empty.chunkSize, 10240);
    EXPECT_EQ(empty.transmissionDelay, 0);
    EXPECT_FALSE(empty.accepts);
    EXPECT_FALSE(empty.maxFileSize);

    // A number for accepts is dropped as if absent, while chunkSize of the right type is kept.
    const auto loose = platform::json::decode<FileSettings>(parse(R"({"accepts": 3, "chunkSize": 4096})"));
    EXPECT_FALSE(loose.accepts);
    EXPECT_EQ(loose.chunkSize, 4096);

    // A wrong type for chunkSize, transmissionDelay or maxFileSize throws instead of being
    // dropped.
    for (const char* bad : {R"({"chunkSize": "4096"})", R"({"transmissionDelay": true})", R"({"maxFileSize": "x"})"})
        EXPECT_THROW(platform::json::decode<FileSettings>(parse(bad)), platform::json::DecodingError) << bad;
}

TEST(FileEvent, RequiresEveryMember) {
    // An unknown member such as extra is ignored.
    const auto good = R"({"uploadId": "U", "extra": 1,
                          "file": {"key": "k", "originalFileName": "a.txt", "owner": "o", "size": 3}})";
    const auto event = platform::json::decode<FileEvent>(parse(good));
    EXPECT_EQ(event.key, "k");
    EXPECT_EQ(event.size, 3);
    // Without owner the event cannot be decoded.
    EXPECT_THROW(platform::json::decode<FileEvent>(
                     parse(R"({"uploadId": "U", "file": {"key": "k", "originalFileName": "a", "size": 3}})")),
                 platform::json::DecodingError);
}
