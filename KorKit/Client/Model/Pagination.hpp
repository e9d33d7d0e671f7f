#pragma once

#include <cstdint>

namespace KorKit {

// The window of a paged list request: at most `limit` items after skipping `offset`.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
class Pagination {
public:
    Pagination(std::int64_t limit, std::int64_t offset) : limit_(limit), offset_(offset) {}

    std::int64_t limit() const { return limit_; }
    std::int64_t offset() const { return offset_; }

private:
    std::int64_t limit_;
    std::int64_t offset_;
};

}  // namespace KorKit
