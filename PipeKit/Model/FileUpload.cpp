/*
 * Holds one file's upload progress behind a mutex and cuts its data into chunks. nextChunk()
 * advances bytesSent as it hands out slices, so chunks come out in order and one call after the
 * last slice returns nothing. progress() and description() read the same counters through the
 * locking accessors. toDictionary() packs the whole file and its counters into the JSON sent with
 * the upload's announcement.
 */
#include "PipeKit/Model/FileUpload.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "platform/core/Random.hpp"

namespace PipeKit {
namespace {

// Shortest text that reads back as the same float, always with a fractional part ("0.0", "40.96").
std::string shortestFloat(float value) {
    // 64 bytes holds any shortest float text, so to_chars cannot run out of room.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // Text with no point, exponent or the "n" of "inf"/"nan" gets ".0": 100 becomes "100.0", while
    // 40.96 and 1e+20 stay as they are.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::shared_ptr<FileUpload> FileUpload::create(std::string filename, platform::Data data) {
    return std::shared_ptr<FileUpload>(new FileUpload(std::move(filename), std::move(data)));
}

FileUpload::FileUpload(std::string filename, platform::Data data)
    : filename_(std::move(filename)), fileId_(platform::uuidString()), data_(std::move(data)) {}

std::optional<std::string> FileUpload::publicUrl() const {
    std::lock_guard lock(mutex_);
    return publicUrl_;
}

void FileUpload::setPublicUrl(std::optional<std::string> url) {
    std::lock_guard lock(mutex_);
    publicUrl_ = std::move(url);
}

FileUpload::State FileUpload::uploadState() const {
    std::lock_guard lock(mutex_);
    return uploadState_;
}

void FileUpload::setUploadState(State state) {
    std::lock_guard lock(mutex_);
    uploadState_ = state;
}

std::optional<std::string> FileUpload::key() const {
    std::lock_guard lock(mutex_);
    return key_;
}

void FileUpload::setKey(std::optional<std::string> key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
}

std::int64_t FileUpload::bytesSent() const {
    std::lock_guard lock(mutex_);
    return bytesSent_;
}

void FileUpload::setBytesSent(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    bytesSent_ = bytes;
}

std::int64_t FileUpload::chunkSize() const {
    std::lock_guard lock(mutex_);
    return chunkSize_;
}

void FileUpload::setChunkSize(std::int64_t size) {
    std::lock_guard lock(mutex_);
    chunkSize_ = size;
}

float FileUpload::progress() const {
    const auto sent = bytesSent();
    if (data_.empty()) return 100.0f;
    // For example, 5120 bytes sent of 10240 gives 50.0.
    return static_cast<float>(sent) / static_cast<float>(data_.size()) * 100.0f;
}

std::optional<platform::Data> FileUpload::nextChunk() {
    std::lock_guard lock(mutex_);
    const auto size = static_cast<std::int64_t>(data_.size());
    // A caller may have set bytesSent anywhere; never read outside the data.
    const auto start = std::clamp<std::int64_t>(bytesSent_, 0, size);
    if (start == size) return std::nullopt;
    // A non-positive chunk size from the server would never finish: fall back to the default.
    const auto chunk = chunkSize_ > 0 ? chunkSize_ : defaultChunkSize;
    // Saturated: a huge size announced by the server must not overflow past the end.
    const auto end = chunk >= size - start ? size : start + chunk;
    platform::Data slice(data_.begin() + start, data_.begin() + end);
    // Advancing bytesSent here, under the same lock as the read, keeps two callers from getting
    // the same slice.
    bytesSent_ = end;
    return slice;
}

nlohmann::json FileUpload::toDictionary() const {
    std::lock_guard lock(mutex_);
    // The data goes in as a JSON binary value, not as text.
    return nlohmann::json{{"id", fileId_},
                          {"name", filename_},
                          {"size", static_cast<std::int64_t>(data_.size())},
                          {"chunkSize", chunkSize_},
                          {"sent", bytesSent_},
                          {"data", nlohmann::json::binary(data_)}};
}

std::string FileUpload::description() const {
    // Each value is read under its own lock, so an update made between the reads can show up in
    // some of them and not in others.
    const auto url = publicUrl();
    const auto k = key();
    return "filename: " + filename_ + " sharedIn: " + url.value_or("") + " state: " + toString(uploadState()) +
           "\nkey: " + k.value_or("") + " progress: " + shortestFloat(progress()) +
           " bytesSent: " + std::to_string(bytesSent());
}

const char* toString(FileUpload::State state) {
    switch (state) {
        case FileUpload::State::inactive: return "inactive";
        case FileUpload::State::active: return "active";
        case FileUpload::State::aborted: return "aborted";
        case FileUpload::State::completed: return "completed";
        case FileUpload::State::shared: return "shared";
        case FileUpload::State::error: return "error";
    }
    // Reached only for a value outside the enum's cases.
    return "inactive";
}

std::string FileUploadError::description() const {
    // Every kind other than serverError gets the closed-connection text.
    return kind_ == Case::serverError ? "The file server reported an error for the upload"
                                      : "The file server closed the connection";
}

}  // namespace PipeKit
