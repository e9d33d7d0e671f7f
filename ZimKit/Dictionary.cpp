/*
 * Shallow merge of two JSON objects into a new one.
 */
#include "ZimKit/Dictionary.hpp"

namespace ZimKit {

nlohmann::json mergedWith(const nlohmann::json& receiver, const nlohmann::json& other) {
    nlohmann::json result = nlohmann::json::object();
    // other is copied second, so its values overwrite receiver's on shared keys; nested objects
    // are replaced whole, not merged.
    for (const auto* source : {&receiver, &other}) {
        if (!source->is_object()) continue;
        for (auto it = source->begin(); it != source->end(); ++it) result[it.key()] = it.value();
    }
    return result;
}

}  // namespace ZimKit
