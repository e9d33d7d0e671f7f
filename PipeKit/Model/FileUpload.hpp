#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/Error.hpp"
#include "platform/core/Types.hpp"

namespace PipeKit {

// A file being uploaded to the file server. One object is shared by the upload client, the
// upload's stream and the caller, so every change is seen by every holder; its fields are
// guarded so holders may read it on any thread while the client updates it.
class FileUpload {
public:
    enum class State { inactive, active, aborted, completed, shared, error };

    static constexpr std::int64_t defaultChunkSize = 10240;

    static std::shared_ptr<FileUpload> create(std::string filename, platform::Data data);

    const std::string& filename() const { return filename_; }

    std::optional<std::string> publicUrl() const;
    void setPublicUrl(std::optional<std::string> url);
    State uploadState() const;
    void setUploadState(State state);
    std::optional<std::string> key() const;
    void setKey(std::optional<std::string> key);
    std::int64_t bytesSent() const;
    void setBytesSent(std::int64_t bytes);

    // Percentage of the data already taken for sending; 100 for an empty file.
    float progress() const;
    std::string description() const;

    // Transport side.
    const std::string& fileId() const { return fileId_; }
    const platform::Data& data() const { return data_; }
    std::int64_t chunkSize() const;
    void setChunkSize(std::int64_t size);
    // The next slice of the data to send, or nothing once all of it was taken.
    std::optional<platform::Data> nextChunk();
    // The announcement payload: id, name, size, chunkSize, sent and the whole data.
    nlohmann::json toDictionary() const;

private:
    FileUpload(std::string filename, platform::Data data);

    const std::string filename_;
    const std::string fileId_;
    const platform::Data data_;

    mutable std::mutex mutex_;
    std::optional<std::string> publicUrl_;
    State uploadState_ = State::inactive;
    std::optional<std::string> key_;
    std::int64_t bytesSent_ = 0;
    std::int64_t chunkSize_ = defaultChunkSize;
};

const char* toString(FileUpload::State state);

// The error with which an upload stream fails.
//
// Threads: a plain value (an error object): copy it and hand it between threads freely; one
// instance is not safe for concurrent mutation.
class FileUploadError : public platform::Error {
public:
    enum class Case { serverError, serverDisconnected };

    static FileUploadError serverError() { return FileUploadError(Case::serverError); }
    static FileUploadError serverDisconnected() { return FileUploadError(Case::serverDisconnected); }

    Case kind() const { return kind_; }
    std::string domain() const override { return "PipeKit.FileUploadError"; }
    int code() const override { return static_cast<int>(kind_); }
    std::string description() const override;

    friend bool operator==(const FileUploadError& a, const FileUploadError& b) { return a.kind_ == b.kind_; }

private:
    explicit FileUploadError(Case kind) : kind_(kind) {}
    Case kind_;
};

}  // namespace PipeKit
