#pragma once

#include <cstddef>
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

// `text` with the ICE credentials of any session description in it masked: the values of its
// "a=ice-ufrag:" and "a=ice-pwd:" attributes and the "ufrag" of its candidate lines. Works on SDP
// as it is and on SDP escaped inside JSON text; text without them comes back as it is, uncopied.
std::string maskedSdp(std::string text);

// How many bytes of text maskedSdp has looked at on the calling thread, in all: lets a test hold
// the masking to a pass over each text.
std::uint64_t sdpBytesExamined();

// Text as a line may show it. The one masking rule, on every path that writes text from outside
// (log lines, Socket.IO items, stream traces):
// - a member name is a JSON string (escapes decoded) followed by a colon; a text in which a
//   secret name (isSecretKey) or "headers" is used as a member name, at any depth of text carried
//   in its strings, has those members masked in place: a secret member's value becomes
//   "<redacted>", every value under a "headers" member too, and the rest of the text is kept
//   byte for byte (repeated member names included: each is masked where it stands);
// - the name of a form or query field ("access_token=...") is a member name too: text that uses
//   a secret name so is masked whole (a JSON string holding it: that string);
// - where that cannot be done faithfully, the text is masked whole: it is not one JSON value (a
//   JSON body after other words, a stray escape, a lone surrogate, trailing words), it nests
//   deeper than json::maxNestingDepth, or it is past the line's budget of text in text;
// - a secret word anywhere else (prose, a quoted word not followed by a colon) is no member
//   name: the text stays readable.
// The ICE credentials of the result are masked too (maskedSdp). The text is read without
// recursion over its nesting; each level of text in text is one call deeper, and every level
// counts against json::maxNestingDepth.
std::string maskedText(std::string text);

// What one line may spend on text carried inside text (the decoded content of strings that hold
// quotes, at every level past the first): kTextInTextPerByte times the size of the line's own text,
// and kTextInTextFloor in any case. Text the budget does not reach is masked whole.
inline constexpr std::size_t kTextInTextPerByte = 4;
inline constexpr std::size_t kTextInTextFloor = 64 * 1024;

// A copy of `value` with the values of secret members replaced at any depth, every value under
// a "headers" member replaced (header values carry authorisation), and every string masked as
// maskedText masks text (JSON text inside it masked in place and kept as text). The levels of the
// value count against json::maxNestingDepth together with those of the text in its strings; the
// budget of text in text is the value's, as for one line.
nlohmann::json redacted(const nlohmann::json& value);

// A copy of a header map with every value replaced, names kept.
std::map<std::string, std::string> redactedHeaders(const std::map<std::string, std::string>& headers);

// `redacted(value).dump()`: the one way JSON reaches a log line.
std::string redactedDump(const nlohmann::json& value);

}  // namespace platform::log
