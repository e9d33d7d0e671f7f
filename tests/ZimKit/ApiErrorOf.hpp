#pragma once

#include <exception>

#include "PipeKit/ApiClientError.hpp"
#include "platform/core/Error.hpp"

namespace zimtest {

// The ApiClientError a stream failed with; null when it failed with anything else.
inline const PipeKit::ApiClientError* apiError(const std::exception_ptr& error) {
    return platform::errorAs<PipeKit::ApiClientError>(error);
}

}  // namespace zimtest
