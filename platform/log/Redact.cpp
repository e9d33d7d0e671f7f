#include "platform/log/Redact.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace platform::log {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

nlohmann::json maskAll(const nlohmann::json& value) {
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = maskAll(it.value());
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(maskAll(element));
        return out;
    }
    return std::string(kRedacted);
}

}  // namespace

constexpr const char* kSecretWords[] = {"token", "password", "passwd", "credential", "secret", "bearer"};

bool isSecretKey(std::string_view key) {
    const auto k = lower(key);
    for (const char* word : kSecretWords)
        if (k.find(word) != std::string::npos) return true;
    return k == "authorization" || k == "cookie";
}

bool mentionsSecret(std::string_view text) {
    const auto t = lower(text);
    for (const char* word : kSecretWords)
        if (t.find(word) != std::string::npos) return true;
    return t.find("authorization") != std::string::npos || t.find("cookie") != std::string::npos;
}

std::string maskedSdp(std::string owned) {
    const std::string_view text = owned;
    // The value runs to the end of its line: a line break, or in JSON text the backslash of an
    // escaped one or the closing quote.
    constexpr std::string_view kValueEnd = " \t\r\n\\\"";
    constexpr std::string_view kMarks[] = {"a=ice-ufrag:", "a=ice-pwd:", " ufrag "};
    std::string out;
    std::size_t copied = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t found = std::string_view::npos;
        std::size_t markSize = 0;
        for (const auto mark : kMarks) {
            const auto position = text.find(mark, at);
            if (position < found) {
                found = position;
                markSize = mark.size();
            }
        }
        if (found == std::string_view::npos) break;
        const auto valueStart = found + markSize;
        auto valueEnd = text.find_first_of(kValueEnd, valueStart);
        if (valueEnd == std::string_view::npos) valueEnd = text.size();
        if (valueEnd > valueStart) {
            out.append(text.substr(copied, valueStart - copied));
            out.append(kRedacted);
            copied = valueEnd;
        }
        at = std::max(valueEnd, valueStart);
    }
    if (copied == 0) return owned;
    out.append(text.substr(copied));
    return out;
}

nlohmann::json redacted(const nlohmann::json& value) {
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            const auto k = lower(it.key());
            if (k == "headers")
                out[it.key()] = maskAll(it.value());
            else if (isSecretKey(it.key()))
                out[it.key()] = std::string(kRedacted);
            else
                out[it.key()] = redacted(it.value());
        }
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(redacted(element));
        return out;
    }
    if (value.is_string()) return maskedSdp(value.get_ref<const std::string&>());
    return value;
}

std::map<std::string, std::string> redactedHeaders(const std::map<std::string, std::string>& headers) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : headers) out[name] = std::string(kRedacted);
    return out;
}

std::string redactedDump(const nlohmann::json& value) {
    return redacted(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace platform::log
