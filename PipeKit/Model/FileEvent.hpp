#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/Json.hpp"

namespace PipeKit {

// The file server's "file" event: a stored file and the upload it came from.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct FileEvent {
    std::string key;
    std::string originalFileName;
    std::string owner;
    std::int64_t size = 0;
    std::string uploadId;

    static FileEvent decode(const platform::json::Value& value);
};

// The file server's upload settings ("socket.io-file::recvSync").
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct FileSettings {
    std::optional<std::vector<std::string>> accepts;
    std::int64_t chunkSize = 10240;
    std::int64_t transmissionDelay = 0;
    std::optional<std::int64_t> maxFileSize;

    static FileSettings decode(const platform::json::Value& value);
};

}  // namespace PipeKit
