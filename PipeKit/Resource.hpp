#pragma once

#include <string>

#include "platform/core/Types.hpp"

namespace PipeKit {

// One answered request: the request's id as text and the reply body as pretty-printed JSON bytes.
//
// Threads: a plain value: copy it and hand it between threads freely; one instance is not safe for
// concurrent mutation.
struct Resource {
    std::string requestID;
    platform::Data data;

    friend bool operator==(const Resource&, const Resource&) = default;
};

}  // namespace PipeKit
