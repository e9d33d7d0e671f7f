#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace platform::log {

// What a secret is replaced with in every log line, trace and description.
inline constexpr std::string_view kRedacted = "<redacted>";

// True for member names whose values are secrets: anything naming a token, password,
// credential, secret or bearer value, and the authorization header.
bool isSecretKey(std::string_view key);

// True for free text that names any of those anywhere: such text may carry a secret and is
// masked whole.
bool mentionsSecret(std::string_view text);

// `text` with the ICE credentials of any session description in it masked: the values of its
// "a=ice-ufrag:" and "a=ice-pwd:" attributes and the "ufrag" of its candidate lines. Works on SDP
// as it is and on SDP escaped inside JSON text; text without them comes back as it is, uncopied.
std::string maskedSdp(std::string text);

// How many bytes of text maskedSdp has looked at on the calling thread, in all: lets a test hold
// the masking to a pass over each text.
std::uint64_t sdpBytesExamined();

// Text that is not read as JSON, as a line may show it: "<redacted>" when it mentions a secret
// (mentionsSecret), else with the ICE credentials in it masked (maskedSdp).
std::string maskedOpaqueText(std::string text);

// A copy of `value` with the values of secret members replaced at any depth, every value under
// a "headers" member replaced (header values carry authorisation), and the ICE credentials of
// every text masked (maskedSdp). Text holding a JSON object or array is masked inside the same
// way, and stays text. The levels of the value and of the JSON text inside its strings, text in
// text included, count together against json::maxNestingDepth: text past that depth is not
// parsed, nor is JSON text that does not parse (a stray escape, trailing data, JSON written again
// as a string literal). Such text is opaque, masked as maskedOpaqueText does:
// whole when it mentions a secret. However deep the text in its strings nests, nothing of it is
// walked by recursion.
nlohmann::json redacted(const nlohmann::json& value);

// A copy of a header map with every value replaced, names kept.
std::map<std::string, std::string> redactedHeaders(const std::map<std::string, std::string>& headers);

// `redacted(value).dump()`: the one way JSON reaches a log line.
std::string redactedDump(const nlohmann::json& value);

}  // namespace platform::log
