#pragma once

#include <string>

#include "platform/core/Types.hpp"

namespace PipeKit {

// One answered request: the request's id as text and the reply body as pretty-printed JSON bytes.
struct Resource {
    std::string requestID;
    platform::Data data;

    friend bool operator==(const Resource&, const Resource&) = default;
};

}  // namespace PipeKit
