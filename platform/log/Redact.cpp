#include "platform/log/Redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/json/Json.hpp"

namespace platform::log {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

thread_local std::uint64_t sdpExamined = 0;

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
    auto find = [&](std::string_view mark, std::size_t from) {
        from = std::min(from, text.size());
        const auto position = text.find(mark, from);
        sdpExamined += (position == std::string_view::npos ? text.size() : position + mark.size()) - from;
        return position;
    };
    // Where each mark occurs next. A mark is looked for again only once the scan has passed the
    // place it was found at, so the text is searched for each mark once in all: server data
    // reaches the log, and a text of many lines naming one mark and not the others must not be
    // searched to its end again for those at every line.
    std::array<std::size_t, std::size(kMarks)> next{};
    for (std::size_t i = 0; i < next.size(); ++i) next[i] = find(kMarks[i], 0);
    std::string out;
    std::size_t copied = 0;
    std::size_t at = 0;
    for (;;) {
        std::size_t found = std::string_view::npos;
        std::size_t markSize = 0;
        for (std::size_t i = 0; i < next.size(); ++i) {
            if (next[i] != std::string_view::npos && next[i] < at) next[i] = find(kMarks[i], at);
            if (next[i] < found) {
                found = next[i];
                markSize = kMarks[i].size();
            }
        }
        if (found == std::string_view::npos) break;
        const auto valueStart = found + markSize;
        auto valueEnd = text.find_first_of(kValueEnd, valueStart);
        if (valueEnd == std::string_view::npos) valueEnd = text.size();
        sdpExamined += valueEnd - valueStart;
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

std::uint64_t sdpBytesExamined() { return sdpExamined; }

std::string maskedOpaqueText(std::string text) {
    if (mentionsSecret(text)) return std::string(kRedacted);
    return maskedSdp(std::move(text));
}

namespace {

nlohmann::json redactedAt(const nlohmann::json& value, std::size_t depth);

// Whether `text` reads as JSON text: its first character past a UTF-8 byte-order mark and white
// space opens an object, an array or a string.
bool looksLikeJson(std::string_view text) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    const auto first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && (text[first] == '{' || text[first] == '[' || text[first] == '"');
}

// Socket.IO items and control answers carry JSON as text: what it holds is masked as the JSON
// around it is. The text is written anew only when something in it was masked. `depth` counts
// the levels of every value it sits in, so that masking text in text in text stays within the
// nesting any JSON value of the kit may have.
//
// JSON text that is not read (malformed, more than one value, a string literal, nested deeper than
// what is left of that budget) is opaque: whatever secret member it has cannot be found, so when
// it mentions one it is masked whole. Text too deep is never parsed: parsing it would build a value
// that masking and writing could only walk by recursion.
std::string redactedText(const std::string& text, std::size_t depth) {
    if (!looksLikeJson(text)) return maskedSdp(text);
    if (depth < json::maxNestingDepth && json::nestingWithin(text, json::maxNestingDepth - depth)) {
        const auto parsed = json::parseOrDiscard(text);
        if (!parsed.is_discarded() && parsed.is_structured()) {
            const auto masked = redactedAt(parsed, depth);
            if (masked != parsed) return masked.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return maskedSdp(text);
        }
    }
    return maskedOpaqueText(text);
}

nlohmann::json redactedAt(const nlohmann::json& value, std::size_t depth) {
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            const auto k = lower(it.key());
            if (k == "headers")
                out[it.key()] = maskAll(it.value());
            else if (isSecretKey(it.key()))
                out[it.key()] = std::string(kRedacted);
            else
                out[it.key()] = redactedAt(it.value(), depth + 1);
        }
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(redactedAt(element, depth + 1));
        return out;
    }
    if (value.is_string()) return redactedText(value.get_ref<const std::string&>(), depth);
    return value;
}

}  // namespace

nlohmann::json redacted(const nlohmann::json& value) { return redactedAt(value, 0); }

std::map<std::string, std::string> redactedHeaders(const std::map<std::string, std::string>& headers) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : headers) out[name] = std::string(kRedacted);
    return out;
}

std::string redactedDump(const nlohmann::json& value) {
    return redacted(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace platform::log
