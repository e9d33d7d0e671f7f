/*
 * Text helpers for records' printed forms: strings are quoted, absent values print as nil, secrets
 * are masked and lists are bracketed.
 */
#include "ZimKit/Description.hpp"

#include "platform/log/Redact.hpp"

namespace ZimKit::detail {

std::string describeRecord(const std::string& type, const std::vector<std::pair<std::string, std::string>>& fields) {
    // For example, describeRecord("IceServer", {{"url", "\"x\""}}) gives "***** IceServer *****"
    // followed by the line url: "x".
    std::string out = "***** " + type + " *****";
    for (const auto& [label, value] : fields) out += "\n" + label + ": " + value;
    return out;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string optionalText(const std::optional<std::string>& text) { return text ? quoted(*text) : "nil"; }

std::string maskedText(const std::optional<std::string>& secret) {
    // Even an empty secret prints as the redaction marker; only its presence shows.
    return secret ? std::string(platform::log::kRedacted) : "nil";
}

std::string listText(const std::vector<std::string>& items) {
    std::string out = "[";
    // For example, {"a", "b"} gives ["a", "b"], and an empty list gives [].
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
    return out + "]";
}

}  // namespace ZimKit::detail
