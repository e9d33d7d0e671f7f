#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace platform::log {

// What a secret is replaced with in every log line, trace and description.
inline constexpr std::string_view kRedacted = "<redacted>";

// True for names whose values are secrets: a name holding one of the secret words ("token",
// "password", "passwd", "secret", "credential", "cookie", "authorization", "bearer", "apikey",
// "api_key", "api-key", "privatekey", "private_key") anywhere, case ignored ("access_token",
// "Set-Cookie", "authorizationCode", "X-Api-Key").
bool isSecretKey(std::string_view key);

// `text` with the ICE credentials of any session description in it masked: the values of its
// "a=ice-ufrag:" and "a=ice-pwd:" attributes and the "ufrag" of its candidate lines. Works on SDP
// as it is and on SDP escaped inside JSON text; text without them comes back as it is, uncopied.
std::string maskedSdp(std::string text);

// How many bytes of text maskedSdp has looked at on the calling thread, in all: lets a test hold
// the masking to a pass over each text.
std::uint64_t sdpBytesExamined();

// Text as a line may show it. The one masking rule, on every path that writes text from outside
// (log lines, Socket.IO items, stream traces), by clause:
// - the secret words are those of isSecretKey, case ignored, anywhere inside a longer word;
// - a clause ends at ',', ';', '&', '{', '}' or a line break;
// - the views of a text are the text as written, then with its JSON string escapes and percent
//   escapes undone, again while that undoes any (text in text), and where a view holds escapes
//   of both kinds, each kind undone alone too; for a JSON string they start with the string as
//   the line writes it, escapes still in (a string of a value: exactly as the line escapes it);
// - a view is marked when a secret word is followed by ':' or '=' before its clause ends
//   (whatever else the name holds: spaces, punctuation, brackets, quotes, bytes that are not
//   UTF-8), when "Bearer" or "Basic" as a whole word is followed by white space (a line break a
//   JSON string writes, "\\n", included) and anything else, or when "headers" is followed by ':'
//   before its clause ends. One forward pass decides it for every view, of whole texts, JSON
//   strings and JSON names alike;
// - text that is exactly one JSON value by JSON's grammar (lone surrogate escapes included; a
//   UTF-8 byte-order mark may open it) is masked in place: the whole value of each member whose
//   name holds a secret word in any view becomes "<redacted>", every value under a member named
//   "headers" (in any view) too, and every string in it, names and values, is a text of its own
//   under this same rule; the rest is kept byte for byte;
// - any other text (several values, prose around a value, a value with a string the reader
//   refuses, or nested deeper than json::maxNestingDepth) is masked whole when any view is
//   marked (a secret word or "headers" that a quote and ':' follow marks it too: a JSON name,
//   whatever clause ends it holds, opened at any quote before the word that no quote with as few
//   backslashes or fewer follows, quotes written with more backslashes standing inside it), or
//   when masking in place would hide something of a JSON string it holds (a secret name, a name
//   "headers", a masked string), each string read at its own level with its quotes paired both
//   ways, once more from where a string the reader refuses is refused, and the string that
//   quotes with a backslash before them open first read as a value; it is shown as it is
//   otherwise, so a secret word in prose ("[401] invalid token") stays readable. Whatever
//   in-place masking hides in a value, the same value wrapped so is masked whole;
// - views and text in text that the line's budget does not reach count as marked.
// The ICE credentials of the result are masked too (maskedSdp). The text is read without
// recursion over its nesting; each level of text in text is one call deeper, and every level
// counts against json::maxNestingDepth.
std::string maskedText(std::string text);

// What one line may spend on text carried inside text (the decoded content of strings that hold
// quotes, at every level past the first, and every view of a text past its first two):
// kTextInTextPerByte times the size of the line's own text, and kTextInTextFloor more, once per
// line (all items of a Socket.IO message share one line's budget). Text the budget does not
// reach is masked whole: masking costs a few plain writes of the line at most, whatever its shape.
inline constexpr std::size_t kTextInTextPerByte = 6;
inline constexpr std::size_t kTextInTextFloor = 1024;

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

// `redacted(value).dump()`: the one way JSON reaches a log line. Text that is not UTF-8 is
// written as nlohmann's dump writes it with invalid UTF-8 replaced.
std::string redactedDump(const nlohmann::json& value);

// `values` written as one JSON array, masked as redactedDump masks one line (a Socket.IO
// message's items: they share the line's budget of text in text), without copying them.
std::string redactedArrayDump(std::span<const nlohmann::json> values);

// How many bytes of views the masking has read on the calling thread, in all: lets a test hold
// the masking of a line to a few passes over it.
std::uint64_t viewBytesExamined();

}  // namespace platform::log
