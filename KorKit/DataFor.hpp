#pragma once

#include <string_view>

#include "platform/core/Types.hpp"

namespace KorKit {

// Cuts the member `key` (an object or a list) out of the JSON object in `data` and returns it as
// pretty-printed JSON of its own. Any failure throws PipeKit::ApiClientError::couldNotDecodeJSON
// carrying `data` as text (empty when it is not UTF-8).
platform::Data dataFor(const platform::Data& data, std::string_view key);

}  // namespace KorKit
