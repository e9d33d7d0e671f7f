#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ZimKit::detail {

// The kit's printed form of a record: "***** Type *****" then one "label: value" line per field.
std::string describeRecord(const std::string& type, const std::vector<std::pair<std::string, std::string>>& fields);

std::string quoted(const std::string& text);
std::string optionalText(const std::optional<std::string>& text);
// A secret: only whether it is there.
std::string maskedText(const std::optional<std::string>& secret);
std::string listText(const std::vector<std::string>& items);

}  // namespace ZimKit::detail
