#include "PipeKit/Clients/Requestable.hpp"

namespace PipeKit {

std::string requestIDText(const RequestIdentifier& id) {
    if (const auto* n = std::get_if<std::int64_t>(&id)) return std::to_string(*n);
    return std::get<std::string>(id);
}

}  // namespace PipeKit
