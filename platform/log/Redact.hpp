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

// True for names whose values are secrets: a name holding one of the secret words ("token",
// "password", "passwd", "secret", "credential", "cookie", "authorization", "bearer") anywhere,
// case ignored ("access_token", "Set-Cookie", "authorizationCode").
bool isSecretKey(std::string_view key);

// `text` with the ICE credentials of any session description in it masked: the values of its
// "a=ice-ufrag:" and "a=ice-pwd:" attributes and the "ufrag" of its candidate lines. Works on SDP
// as it is and on SDP escaped inside JSON text; text without them comes back as it is, uncopied.
std::string maskedSdp(std::string text);

// How many bytes of text maskedSdp has looked at on the calling thread, in all: lets a test hold
// the masking to a pass over each text.
std::uint64_t sdpBytesExamined();

// Text as a line may show it. The one masking rule, stated by meaning, on every path that writes
// text from outside (log lines, Socket.IO items, stream traces):
// - the views of a text are the text as written, then the text with its JSON string escapes and
//   percent escapes undone, again while that undoes any (text in text); case is ignored;
// - a mark, in any view, is a secret word (isSecretKey) inside a name that a ":" or "=" follows,
//   past at most a few quotes, brackets, backslashes or spaces ("password\":", "token[0]=",
//   "{ token: '", "Cookie: "), or "Bearer" or "Basic" followed by a space and a word;
// - text that reads as exactly one JSON value (a UTF-8 byte-order mark may open it) is masked in
//   place: the whole value of each member whose name holds a secret word becomes "<redacted>",
//   every value under a "headers" member too, and every string in it, names and values, is a
//   text of its own under this same rule (JSON text in it masked in place, other marked text
//   replaced whole); the rest is kept byte for byte;
// - any other text with a mark is masked whole, and so is text the line's budget of text in text
//   does not reach or that nests deeper than json::maxNestingDepth; text without a mark is shown
//   as it is, so a secret word in prose ("[401] invalid token") stays readable.
// The ICE credentials of the result are masked too (maskedSdp). The text is read without
// recursion over its nesting; each level of text in text is one call deeper, and every level
// counts against json::maxNestingDepth.
std::string maskedText(std::string text);

// What one line may spend on text carried inside text (the decoded content of strings that hold
// quotes, at every level past the first, and every view of a text past the first):
// kTextInTextPerByte times the size of the line's own text, and kTextInTextFloor in any case.
// Text the budget does not reach is masked whole.
inline constexpr std::size_t kTextInTextPerByte = 4;
inline constexpr std::size_t kTextInTextFloor = 64 * 1024;

// A copy of `value` as a line shows it, by the rule of maskedText: the value of each member whose
// name holds a secret word replaced at any depth, every value under a "headers" member replaced,
// every string (member names too) masked as maskedText masks text (JSON text inside it masked in
// place and kept as text), and binary data at any depth shown as its size ("<N bytes>"). The
// levels of the value count against json::maxNestingDepth together with those of the text in its
// strings; the budget of text in text is the value's, as for one line. Member names masked to
// the same text are one member of the copy; redactedDump writes each of them.
nlohmann::json redacted(const nlohmann::json& value);

// A copy of a header map with every value replaced, names kept.
std::map<std::string, std::string> redactedHeaders(const std::map<std::string, std::string>& headers);

// `redacted(value).dump()`: the one way JSON reaches a log line.
std::string redactedDump(const nlohmann::json& value);

}  // namespace platform::log
