#include "platform/log/Redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include <string.h>  // memmem

#include <nlohmann/json.hpp>

#include "platform/json/Json.hpp"

namespace platform::log {
namespace {

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `word` (in lower case) stands at `at` in `text`, case ignored.
bool matchesIgnoringCase(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lowerAscii(text[at + i]) != word[i]) return false;
    return true;
}

bool equalsIgnoringCase(std::string_view text, std::string_view word) {
    return text.size() == word.size() && matchesIgnoringCase(text, 0, word);
}

thread_local std::uint64_t sdpExamined = 0;

}  // namespace

// Words that make a name a secret's: each counts anywhere inside a longer name ("access_token",
// "Set-Cookie", "authorizationCode", "X-Api-Key").
constexpr std::string_view kSecretWords[] = {"token",  "password", "passwd",  "secret",  "credential", "cookie",     "authorization",
                                             "bearer", "apikey",   "api_key", "api-key", "privatekey", "private_key"};

namespace {

// maskedSdp into `out`; false (and `out` untouched) when there was nothing to mask.
bool maskSdpInto(std::string_view text, std::string& out) {
    // The value runs to the end of its line: a line break, or in JSON text the backslash of an
    // escaped one or the closing quote.
    constexpr std::string_view kValueEnd = " \t\r\n\\\"";
    constexpr std::string_view kMarks[] = {"a=ice-ufrag:", "a=ice-pwd:", " ufrag "};
    auto find = [&](std::size_t mark, std::size_t from) {
        from = std::min(from, text.size());
        // memmem skips by pairs of bytes: a search for the first byte, then a compare, stops at
        // every 'a' or space, which in some text is every other byte.
        const auto* found = static_cast<const char*>(
            ::memmem(text.data() + from, text.size() - from, kMarks[mark].data(), kMarks[mark].size()));
        const auto position = found == nullptr ? std::string_view::npos : static_cast<std::size_t>(found - text.data());
        sdpExamined += (position == std::string_view::npos ? text.size() : position + kMarks[mark].size()) - from;
        return position;
    };
    // Where each mark occurs next. A mark is looked for again only once the scan has passed the
    // place it was found at, so the text is searched for each mark once in all: server data
    // reaches the log, and a text of many lines naming one mark and not the others must not be
    // searched to its end again for those at every line.
    std::array<std::size_t, std::size(kMarks)> next{};
    for (std::size_t i = 0; i < next.size(); ++i) next[i] = find(i, 0);
    std::size_t copied = 0;
    std::size_t at = 0;
    for (;;) {
        std::size_t found = std::string_view::npos;
        std::size_t markSize = 0;
        for (std::size_t i = 0; i < next.size(); ++i) {
            if (next[i] != std::string_view::npos && next[i] < at) next[i] = find(i, at);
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
    if (copied == 0) return false;
    out.append(text.substr(copied));
    return true;
}

}  // namespace

std::string maskedSdp(std::string text) {
    std::string out;
    return maskSdpInto(text, out) ? out : text;
}

std::uint64_t sdpBytesExamined() { return sdpExamined; }

namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kRedactedString = "\"<redacted>\"";

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// What a line may still spend on text in text; see kTextInTextPerByte.
struct Budget {
    std::size_t left = kTextInTextFloor;

    void credit(std::size_t ownText) { left += std::min(ownText, (SIZE_MAX - left) / kTextInTextPerByte) * kTextInTextPerByte; }
    bool spend(std::size_t bytes) {
        if (bytes > left) {
            left = 0;
            return false;
        }
        left -= bytes;
        return true;
    }
    void refund(std::size_t bytes) { left += bytes; }
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lowerAscii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The code unit of the four hex digits at text[at], or -1.
long hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    long unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool isHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void appendUtf8(std::string& out, unsigned long point) {
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (point >> 6)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

// Whether `\` followed by `e` is a JSON escape of one letter.
bool isShortEscape(char e) {
    switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': return true;
        default: return false;
    }
}

// What the JSON escape of one letter `e` stands for.
char shortEscapeStandsFor(char e) {
    switch (e) {
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return e;
    }
}

// The code point of the \u escape at text[at] (its backslash), a pair of them for a surrogate
// pair, a lone surrogate standing for U+FFFD: how many bytes it takes (6 or 12), or 0 when four
// hex digits do not follow the \u.
std::size_t unicodeEscapeAt(std::string_view text, std::size_t at, unsigned long& point) {
    if (at + 1 >= text.size() || text[at + 1] != 'u') return 0;
    const long unit = hex4(text, at + 2);
    if (unit < 0) return 0;
    point = static_cast<unsigned long>(unit);
    if (isHighSurrogate(unit) && text.substr(at + 6, 2) == "\\u" && isLowSurrogate(hex4(text, at + 8))) {
        point = 0x10000 + ((point - 0xD800) << 10) + (static_cast<unsigned long>(hex4(text, at + 8)) - 0xDC00);
        return 12;
    }
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) point = 0xFFFD;
    return 6;
}

// The text the inside of a JSON string stands for, its escapes decoded. Works on malformed text
// too: an escape that is not one stands for itself, a lone surrogate for U+FFFD. Never longer than
// `raw`: it is written in place, byte by byte, as text in text is mostly escapes.
void decodeInto(std::string_view raw, std::string& out) {
    out.resize(raw.size());
    char* p = out.data();
    std::size_t at = 0;
    while (at < raw.size()) {
        const char c = raw[at];
        if (c != '\\' || at + 1 == raw.size()) {
            *p++ = c;
            ++at;
            continue;
        }
        const char e = raw[at + 1];
        if (isShortEscape(e)) {
            *p++ = shortEscapeStandsFor(e);
            at += 2;
            continue;
        }
        unsigned long point = 0;
        if (const auto length = unicodeEscapeAt(raw, at, point); length != 0) {
            std::string utf8;
            appendUtf8(utf8, point);
            for (const char byte : utf8) *p++ = byte;
            at += length;
            continue;
        }
        // No escape: both characters stand for themselves.
        *p++ = '\\';
        *p++ = e;
        at += 2;
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string decoded(std::string_view raw) {
    std::string out;
    decodeInto(raw, out);
    return out;
}

// `text` as the inside of a JSON string, escaped as nlohmann's dump escapes it. Text in text is
// mostly escapes: the size is counted first, then every byte written in place.
void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // How many bytes each byte's escape adds.
    static constexpr auto kExtra = [] {
        std::array<std::uint8_t, 256> table{};
        for (unsigned c = 0; c < 0x20; ++c) table[c] = 5;
        for (const unsigned char c : std::string_view("\"\\\b\f\n\r\t")) table[c] = 1;
        return table;
    }();
    const auto extra = [](unsigned char c) -> std::size_t { return kExtra[c]; };
    std::size_t size = text.size();
    for (const char c : text) size += extra(static_cast<unsigned char>(c));
    if (size == text.size()) {
        out.append(text);
        return;
    }
    const auto start = out.size();
    out.resize(start + size);
    char* p = out.data() + start;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (extra(c) == 0) {
            *p++ = ch;
            continue;
        }
        *p++ = '\\';
        switch (c) {
            case '"': *p++ = '"'; break;
            case '\\': *p++ = '\\'; break;
            case '\b': *p++ = 'b'; break;
            case '\f': *p++ = 'f'; break;
            case '\n': *p++ = 'n'; break;
            case '\r': *p++ = 'r'; break;
            case '\t': *p++ = 't'; break;
            default:
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = kHex[c >> 4];
                *p++ = kHex[c & 0xF];
        }
    }
}

// The end (past the closing quote) of the JSON string that opens at text[at], or npos.
// `escaped` tells whether it has escapes.
std::size_t stringEnd(std::string_view text, std::size_t at, bool& escaped) {
    escaped = false;
    std::size_t i = at + 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') return i + 1;
        if (static_cast<unsigned char>(c) < 0x20) return npos;
        if (c != '\\') {
            ++i;
            continue;
        }
        escaped = true;
        if (i + 1 == text.size()) return npos;
        const char e = text[i + 1];
        if (e != 'u') {
            if (!isShortEscape(e)) return npos;
            i += 2;
            continue;
        }
        // Any four hex digits: JSON's grammar allows a lone surrogate (as a cut emoji leaves).
        if (hex4(text, i + 2) < 0) return npos;
        i += 6;
    }
    return npos;
}

// The end of the JSON number or literal (true, false, null) at text[at], or npos.
std::size_t scalarEnd(std::string_view text, std::size_t at) {
    for (const std::string_view literal : {"true", "false", "null"})
        if (text.substr(at, literal.size()) == literal) return at + literal.size();
    const auto digits = [&](std::size_t i) {
        const auto from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i > from ? i : npos;
    };
    std::size_t i = at;
    if (i < text.size() && text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0')
        ++i;
    else if ((i = digits(i)) == npos)
        return npos;
    if (i < text.size() && text[i] == '.' && (i = digits(i + 1)) == npos) return npos;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if ((i = digits(i)) == npos) return npos;
    }
    return i;
}

// What one pass over a view of a text looks at.
enum : std::uint8_t {
    kClauseEnd = 1,    // ends the clause a name stands in
    kAssignment = 2,   // ':' or '=': a name's value follows
    kWordStart = 4,    // may start a secret word, "headers" or an authorisation scheme
    kEscapeStart = 8,  // may start an escape: the view has a further view
    kSpace = 16,       // white space, between a scheme and its credential
    kWordChar = 32,    // a letter or digit: a scheme inside a longer word is none
    kQuote = 64,       // '"': may close a JSON name
};

constexpr std::array<std::uint8_t, 256> kViewCharacters = [] {
    std::array<std::uint8_t, 256> table{};
    for (const unsigned char c : std::string_view(",;&{}\n\r")) table[c] |= kClauseEnd;
    table[':'] |= kAssignment;
    table['='] |= kAssignment;
    for (const unsigned char c : std::string_view("tpscabhTPSCABH")) table[c] |= kWordStart;
    table['\\'] |= kEscapeStart;
    table['%'] |= kEscapeStart;
    table['"'] |= kQuote;
    // '+' is a space in a form's value.
    for (const unsigned char c : std::string_view(" \t\n\r\f\v+")) table[c] |= kSpace;
    for (unsigned c = 0; c < 256; ++c)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) table[c] |= kWordChar;
    return table;
}();

// For each pair of letters that may start a word looked for, the letters that may follow them
// there: most letters of prose are passed over by their second or third ("pa" again and again
// by its third).
constexpr std::array<std::uint32_t, 26 * 26> kThirdLetters = [] {
    std::array<std::uint32_t, 26 * 26> table{};
    const auto add = [&](std::string_view word) { table[(word[0] - 'a') * 26 + (word[1] - 'a')] |= 1u << (word[2] - 'a'); };
    for (const auto word : kSecretWords) add(word);
    for (const std::string_view word : {"headers", "bearer", "basic"}) add(word);
    return table;
}();

// Whether a word looked for may start at `at`, where a kWordStart letter stands.
inline bool mayStartAWord(std::string_view view, std::size_t at) {
    if (view.size() - at < 5) return false;  // every word looked for is five letters or longer
    const unsigned second = static_cast<unsigned char>(lowerAscii(view[at + 1])) - 'a';
    const unsigned third = static_cast<unsigned char>(lowerAscii(view[at + 2])) - 'a';
    return second < 26 && third < 26 &&
           (kThirdLetters[(static_cast<unsigned char>(lowerAscii(view[at])) - 'a') * 26 + second] & (1u << third)) != 0;
}

// What a word looked for that stands at a place makes of it.
enum : std::uint8_t {
    kSecretWord = 1,
    kHeadersWord = 2,
    kSchemeWord = 4,  // an authorisation scheme
};

struct LookedForWord {
    std::string_view word;
    std::uint8_t kind;
};

constexpr LookedForWord kLookedForWords[] = {
    {"token", kSecretWord},          {"password", kSecretWord},    {"passwd", kSecretWord},   {"secret", kSecretWord},
    {"credential", kSecretWord},     {"cookie", kSecretWord},      {"authorization", kSecretWord},
    {"bearer", kSecretWord | kSchemeWord}, {"apikey", kSecretWord}, {"api_key", kSecretWord}, {"api-key", kSecretWord},
    {"privatekey", kSecretWord},     {"private_key", kSecretWord}, {"headers", kHeadersWord}, {"basic", kSchemeWord},
};

static_assert([] {
    std::size_t secret = 0;
    for (const auto& looked : kLookedForWords) secret += (looked.kind & kSecretWord) != 0;
    for (const auto word : kSecretWords)
        if (std::find_if(std::begin(kLookedForWords), std::end(kLookedForWords),
                         [&](const LookedForWord& looked) { return looked.word == word && (looked.kind & kSecretWord) != 0; }) ==
            std::end(kLookedForWords))
            return false;
    return secret == std::size(kSecretWords);
}());

// Every word looked for is five letters or longer: its first four, in lower case, packed.
constexpr std::uint32_t packed4(std::string_view word) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(word[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(word[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(word[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(word[3])) << 24;
}

// For each first letter, the words looked for that start with it (at most four do): a place is
// checked against its few candidates by their first four letters at once, so that each byte of
// a view costs the same however many words share its first letters ("pa" again and again).
struct WordsOfALetter {
    std::array<std::uint32_t, 4> head{};  // packed4 of each
    std::array<std::uint8_t, 4> index{};
    std::uint8_t count = 0;
};

constexpr std::array<WordsOfALetter, 26> kWordsByLetter = [] {
    std::array<WordsOfALetter, 26> table{};
    for (std::uint8_t i = 0; i < std::size(kLookedForWords); ++i) {
        auto& letter = table[kLookedForWords[i].word[0] - 'a'];
        letter.head[letter.count] = packed4(kLookedForWords[i].word);
        letter.index[letter.count++] = i;
    }
    return table;
}();

constexpr std::array<char, 256> kLower = [] {
    std::array<char, 256> table{};
    for (unsigned c = 0; c < 256; ++c) table[c] = lowerAscii(static_cast<char>(c));
    return table;
}();

// What the words looked for that stand at `at` (a kWordStart letter) make of it, case ignored;
// `schemeLength`: the length of the scheme among them.
std::uint8_t wordsAt(std::string_view view, std::size_t at, std::size_t& schemeLength) {
    if (view.size() - at < 5) return 0;
    const auto lower = [&](std::size_t i) { return static_cast<unsigned char>(kLower[static_cast<unsigned char>(view[i])]); };
    const std::uint32_t head = static_cast<std::uint32_t>(lower(at)) | static_cast<std::uint32_t>(lower(at + 1)) << 8 |
                               static_cast<std::uint32_t>(lower(at + 2)) << 16 | static_cast<std::uint32_t>(lower(at + 3)) << 24;
    const auto& letter = kWordsByLetter[lower(at) - 'a'];
    std::uint8_t kinds = 0;
    for (std::uint8_t n = 0; n < letter.count; ++n) {
        if (letter.head[n] != head) continue;
        const auto& candidate = kLookedForWords[letter.index[n]];
        if (!matchesIgnoringCase(view, at + 4, candidate.word.substr(4))) continue;
        kinds |= candidate.kind;
        if ((candidate.kind & kSchemeWord) != 0) schemeLength = candidate.word.size();
    }
    return kinds;
}

bool secretWordAt(std::string_view view, std::size_t at) {
    std::size_t schemeLength = 0;
    return (wordsAt(view, at, schemeLength) & kSecretWord) != 0;
}

thread_local std::uint64_t viewsExamined = 0;

// Whether one view of a text is marked: a secret word that a ':' or '=' follows before its clause
// ends (',', ';', '&', '{', '}' or a line break), "headers" that a ':' follows before its clause
// ends, or an authorisation scheme as a whole word followed by white space and anything else. One
// forward pass: a word seen sets a flag that a clause end clears, and only a scheme looks at the
// character before it. A JSON name is one name whatever it holds: a secret word that a '"' and
// ':' follow with no quote between is a mark too, clause ends or not, so that a value in prose
// hides what the same value masked in place hides ({"token{x":"S"}); and such a name may have
// opened at any quote before the word that no quote of its level or a lower one follows, quotes of
// deeper levels standing inside it ({"a\"token\",x":"S"}, percent-encoded too, where no pairing of
// the text's quotes opens that name). `escapes` tells whether the
// view holds anything that may start an escape, and so whether it has a further view (when it is
// not marked); `word` whether a secret word stands in it (as far as it
// was read: to its end when it is not marked). `written`: the view is a JSON string as the line
// writes it, where "\\n" and "\\r" (at any escape level) are the line breaks a reader sees.
// `looked`: what the words looked for that stand in it (secret words, "headers", schemes, whole
// words or not) are (kSecretWord, kHeadersWord, kSchemeWord), as far as it was read.
bool viewIsMarked(std::string_view view, bool written, bool& escapes, bool& word, std::uint8_t& looked) {
    // Until a word is seen, only a word matters: a clause end, a quote or a line break the line
    // writes would clear flags that are clear, and an assignment marks nothing. Most bytes of
    // quoted text are those, and are passed over.
    constexpr std::uint8_t kIdleStops = kWordStart;
    const std::uint8_t armedStops = kClauseEnd | kAssignment | kWordStart | kQuote | (written ? kEscapeStart : 0);
    viewsExamined += view.size();
    escapes = false;
    word = false;
    looked = 0;
    bool secret = false;
    bool headers = false;
    bool nameSecret = false;   // a secret word since the last quote
    bool nameHeaders = false;  // "headers" since the last quote
    bool schemeSpace = false;      // inside the white space after a scheme
    std::size_t schemeEnd = npos;  // where the scheme just seen ends
    // A quote's escape level: the backslashes written before it when they are an odd run (an even
    // run is backslashes written with a backslash, before a plain quote).
    const auto quoteLevel = [&](std::size_t at) {
        std::size_t backslashes = 0;
        while (backslashes < at && view[at - 1 - backslashes] == '\\') ++backslashes;
        return backslashes % 2 == 1 ? backslashes : 0;
    };
    // Names a secret word may stand in besides the one the last quote ends: one for each quote
    // before the word that no quote of its level or a lower one follows before the word. Such a
    // name goes on past quotes written at a deeper level than its own to one of its level or a
    // lower one ({"a\"token\",x":"S"}, where the name opened at the plain quote).
    // The names a word stands in are always the first of the quotes that may open one: those a
    // word came after, less those a quote has ended since.
    thread_local std::vector<std::size_t> threadOpeners;
    auto& openers = threadOpeners;  // levels of the quotes that may open a name, rising
    openers.clear();
    std::size_t names = 0;          // how many of the first of `openers` open a name a secret word stands in
    std::size_t quotesKnownTo = 0;  // the quotes before here are in `openers`
    const auto knowQuote = [&](std::size_t level) {
        while (!openers.empty() && openers.back() >= level) openers.pop_back();
        names = std::min(names, openers.size());
        openers.push_back(level);
    };
    const auto knowQuotesTo = [&](std::size_t to) {
        if (quotesKnownTo >= to) return;
        // Only up to `to`: a search to the view's end for each word would read it again and again.
        const auto before = view.substr(0, to);
        for (auto from = quotesKnownTo;;) {
            const auto at = before.find('"', from);
            viewsExamined += (at == npos ? before.size() : at + 1) - from;
            if (at == npos) break;
            knowQuote(quoteLevel(at));
            from = at + 1;
        }
        quotesKnownTo = to;
    };
    const auto kindAt = [&](std::size_t at) { return kViewCharacters[static_cast<unsigned char>(view[at])]; };
    // What a character other than the white space after a scheme does; true: the view is marked.
    const auto marks = [&](std::size_t at, char c, std::uint8_t kind) {
        if ((kind & kQuote) != 0) {
            const auto level = quoteLevel(at);
            if (nameSecret || nameHeaders || names > 0) {
                auto next = at + 1;
                while (next < view.size() && isJsonSpace(view[next])) ++next;
                const bool colon = next < view.size() && view[next] == ':';
                if ((nameSecret || nameHeaders) && colon) return true;
                // The names of this quote's level and deeper ones end here (knowQuote drops them).
                if (names > 0 && openers[names - 1] >= level && colon) return true;
            }
            nameSecret = nameHeaders = false;
            knowQuotesTo(at);
            knowQuote(level);
            quotesKnownTo = at + 1;
        } else if ((kind & kClauseEnd) != 0) {
            secret = headers = false;
        } else if ((kind & kAssignment) != 0) {
            if (secret || (headers && c == ':')) return true;
        } else if ((kind & kEscapeStart) != 0) {
            escapes = true;
            if (written && c == '\\' && at + 1 < view.size() && (view[at + 1] == 'n' || view[at + 1] == 'r'))
                secret = headers = false;
        } else if ((kind & kWordStart) != 0 && mayStartAWord(view, at)) {
            std::size_t schemeLength = 0;
            const auto kinds = wordsAt(view, at, schemeLength);
            looked |= kinds;
            if ((kinds & kSecretWord) != 0) {
                // The names it may stand in: those that quotes before it may open (a word no
                // quote stands before is in no quoted name), which hold those it stands in already.
                knowQuotesTo(at);
                names = openers.size();
            }
            if ((kinds & kSecretWord) != 0) secret = word = nameSecret = true;
            if ((kinds & kHeadersWord) != 0) headers = nameHeaders = true;
            if ((kinds & kSchemeWord) != 0 && schemeEnd == npos && !(at > 0 && (kindAt(at - 1) & kWordChar) != 0))
                schemeEnd = at + schemeLength;
        }
        return false;
    };
    for (std::size_t at = 0; at < view.size(); ++at) {
        if (schemeEnd == npos && !schemeSpace) {
            // No scheme being read: only what marks looks at matters, and most bytes are passed.
            // A name a word stands in ends only at a quote.
            std::uint8_t stops = kIdleStops;
            if (secret || headers)
                stops = armedStops;
            else if (nameSecret || nameHeaders || names > 0)
                stops = kQuote | kWordStart;
            // A letter that starts no word looked for is passed over here too: most are.
            while (at < view.size() &&
                   ((kindAt(at) & stops) == 0 || ((kindAt(at) & kWordStart) != 0 && !mayStartAWord(view, at))))
                ++at;
            if (at == view.size()) break;
            if (marks(at, view[at], kindAt(at))) return true;
            continue;
        }
        const auto c = view[at];
        const auto kind = kindAt(at);
        // A line break the line writes ("\\n") is white space between a scheme and its
        // credential, as it ends a clause.
        const bool writtenBreak = written && c == '\\' && at + 1 < view.size() && (view[at + 1] == 'n' || view[at + 1] == 'r');
        if (at == schemeEnd) {
            schemeEnd = npos;
            schemeSpace = (kind & kSpace) != 0 || writtenBreak;
        } else if (schemeSpace) {
            if ((kind & kSpace) == 0 && !writtenBreak) return true;
        }
        if (schemeSpace && writtenBreak) {
            escapes = true;
            secret = headers = false;
            ++at;
            continue;
        }
        if (marks(at, c, kind)) return true;
    }
    // Looked for apart, as the pass above stops at an escape only where it may end a clause.
    escapes = escapes || view.find('\\') != npos || view.find('%') != npos;
    return false;
}

bool containsSecretWord(std::string_view view) {
    for (std::size_t at = 0; at < view.size(); ++at)
        if ((kViewCharacters[static_cast<unsigned char>(view[at])] & kWordStart) != 0 && mayStartAWord(view, at) &&
            secretWordAt(view, at))
            return true;
    return false;
}

bool holdsSecretWord(std::string_view view) {
    viewsExamined += view.size();
    return containsSecretWord(view);
}

// A further view of a text: the escapes of `kind` ("\\" JSON string escapes, "%" percent
// escapes, or both) undone in one pass (an escape that is not one stands for itself, a lone
// surrogate for U+FFFD). False when the text holds no such escape to undo.
bool undoEscapesOf(std::string_view text, std::string_view kind, std::string& out) {
    out.clear();
    bool undone = false;
    std::size_t copied = 0;
    std::size_t at = 0;
    // One character or two: a plain loop (find_first_of looks each byte up in `kind` by a call).
    const char first = kind[0];
    const char second = kind.back();
    for (;;) {
        if (first == second) {
            const auto found = text.find(first, at);
            at = found == npos ? text.size() : found;
        } else {
            while (at < text.size() && text[at] != first && text[at] != second) ++at;
        }
        if (at == text.size()) break;
        if (text[at] == '%') {
            const int high = at + 2 < text.size() ? hexValue(text[at + 1]) : -1;
            const int low = high < 0 ? -1 : hexValue(text[at + 2]);
            if (low < 0) {
                ++at;
                continue;
            }
            out.append(text.substr(copied, at - copied));
            out.push_back(static_cast<char>(high * 16 + low));
            copied = at += 3;
            undone = true;
            continue;
        }
        // A backslash: a JSON escape is undone. Any other (a \u that four hex digits do not
        // follow too) stands for itself, and what follows it is read anew, escapes in it included:
        // a percent escape may be next, and in \u"\/\\token the \\ is undone whole.
        if (at + 1 < text.size() && isShortEscape(text[at + 1])) {
            out.append(text.substr(copied, at - copied));
            out.push_back(shortEscapeStandsFor(text[at + 1]));
            copied = at += 2;
            undone = true;
            continue;
        }
        unsigned long point = 0;
        const auto length = unicodeEscapeAt(text, at, point);
        if (length == 0) {
            ++at;
            continue;
        }
        out.append(text.substr(copied, at - copied));
        appendUtf8(out, point);
        copied = at += length;
        undone = true;
    }
    if (!undone) return false;
    out.append(text.substr(copied));
    viewsExamined += text.size();
    return true;
}

// Whether `found` holds for any view of a text: the text as the line writes it (`written`), then
// with its escapes undone, again while that undoes any (text in text, or a percent-encoded query
// in a query). `text` is what the text stands for: a JSON string of JSON text stands for its
// content, and its views run on from `written` (`fromWritten`), as they do in the text around
// it; a string of a value is its content, and its views run on from it, `written` being a view
// of its own when it differs. Each view past the first two counts against the line's budget; a
// view the budget does not reach cannot be looked at and counts as found.
// `found(view, written, escapes)`: `written` tells whether the view is the one the line writes,
// and `escapes` is set to whether the view may hold an escape. `mixed` is set when a view held
// escapes of both kinds.
template <class Found>
bool anyView(std::string_view written, std::string_view text, bool fromWritten, Budget& budget, bool& mixed, Found&& found) {
    mixed = false;
    bool escapes = false;
    std::string current;
    std::string next;
    std::string jsonUndone;
    std::string percentUndone;
    std::string_view view = text;
    // A string of a value as the line writes it is escaped exactly so that undoing its JSON
    // escapes gives the string: its views run on from there, as those of a string in text do.
    const bool valueWritten = !fromWritten && written != text;  // undoing its JSON escapes gives `text`
    fromWritten = fromWritten || valueWritten;
    bool isWritten = false;
    if (fromWritten) {
        view = written;
        isWritten = true;
    }
    bool free = fromWritten;  // the view after the one the line writes costs nothing
    for (;;) {
        if (found(view, isWritten, escapes)) return true;
        // A view is never longer than the one it comes from: what it may cost is spent first.
        if (!escapes) return false;
        if (!free && !budget.spend(view.size())) return true;
        const bool hasJson = view.find('\\') != npos;
        const bool hasPercent = view.find('%') != npos;
        if (isWritten && valueWritten && !hasPercent) {
            view = text;
            free = isWritten = false;
            continue;
        }
        // The written form of a value's string is escaped exactly so that undoing its JSON escapes
        // gives the string: it is not undone again.
        const bool json = isWritten && valueWritten ? (jsonUndone.assign(text), true)
                                                    : hasJson && undoEscapesOf(view, "\\", jsonUndone);
        const bool percent = hasPercent && undoEscapesOf(view, "%", percentUndone);
        if (!json && !percent) {
            if (!free) budget.refund(view.size());
            return false;
        }
        if (json && percent) {
            // Escapes of both kinds: each kind undone alone is a view of its own (apiKey%2C=S is
            // api\u004bey%2C=S with its JSON escapes undone, and marked; token\\u003b%3D with its
            // percent escapes undone reads token\\u003b=), and JSON escapes undone twice (what a
            // percent escape stands before: password%2C\\u003d), then both kinds together lead on.
            // They are read beside the view the budget paid for, at most three times its size.
            mixed = true;
            bool ignored = false;
            if (found(jsonUndone, false, ignored) || found(percentUndone, false, ignored)) return true;
            if (undoEscapesOf(jsonUndone, "\\", percentUndone) && found(percentUndone, false, ignored)) return true;
            undoEscapesOf(view, "\\%", next);
        } else {
            std::swap(next, json ? jsonUndone : percentUndone);
        }
        if (!free) budget.refund(view.size() - next.size());
        free = false;
        isWritten = false;
        std::swap(current, next);
        view = current;
    }
}

// What is known of the views of a text, all of them read.
struct KnownViews {
    bool marked = false;  // one of them is marked
    bool looked = false;   // a word looked for stands in one of them
    bool schemes = false;  // an authorisation scheme's word stands in one of them
    // No view held escapes of both kinds. Then each view of a string inside the text (a quote that
    // no escape holds opening it) is a part of one of the text's views: undoing escapes of one kind
    // reads the string's characters as it reads them in the text around it, the string's opening
    // quote being no part of an escape that goes on past it. What no view of the text holds, none
    // of such a string holds either: a mark, a word looked for.
    bool regions = false;
    // The view as the line writes it, which alone reads "\\n" as a line break (white space after a
    // scheme: "\bearer\nS" in a string), is still to be read: the views it is a part of read
    // "\\n" as two characters.
    bool writtenUnread = false;
};

// What is known of the views of a string inside a text whose views were all read and none was
// marked: each of them but the one the line writes is a part of one of the text's (see
// KnownViews::regions), so that none is marked.
KnownViews insideOf(const KnownViews& text) { return {false, true, text.schemes, true, text.schemes}; }

KnownViews readViews(std::string_view written, std::string_view text, bool fromWritten, Budget& budget) {
    KnownViews known;
    bool mixed = false;
    known.marked = anyView(written, text, fromWritten, budget, mixed, [&](std::string_view view, bool isWritten, bool& escapes) {
        bool word = false;
        std::uint8_t looked = 0;
        const bool marked = viewIsMarked(view, isWritten, escapes, word, looked);
        known.looked = known.looked || looked != 0;
        known.schemes = known.schemes || (looked & kSchemeWord) != 0;
        return marked;
    });
    known.regions = !mixed;
    return known;
}

// What a member's name says of its value, read in one pass over each of its views: a secret word
// in any view makes the value a secret, "headers" as the whole name in any view makes every value
// under it a header's; and whether the name, as a text of its own, is marked.
struct NameMeaning {
    bool secret = false;
    bool headers = false;
    KnownViews views;  // of the name as a text of its own
};

NameMeaning nameMeaning(std::string_view written, std::string_view name, bool fromWritten, Budget& budget) {
    NameMeaning meaning;
    bool mixed = false;
    auto& marked = meaning.views.marked;
    const bool stopped = anyView(written, name, fromWritten, budget, mixed, [&](std::string_view view, bool isWritten, bool& escapes) {
        if (equalsIgnoringCase(view, "headers")) meaning.headers = true;
        bool word = false;
        std::uint8_t looked = 0;
        if (marked || viewIsMarked(view, isWritten, escapes, word, looked)) {
            marked = true;
            looked = kSecretWord | kHeadersWord | kSchemeWord;
            // Marked before the view was read to its end: the rest is read for a secret word.
            if (!word) word = holdsSecretWord(view);
            escapes = view.find_first_of("\\%") != npos;
        }
        meaning.secret = meaning.secret || word;
        meaning.views.looked = meaning.views.looked || looked != 0;
        meaning.views.schemes = meaning.views.schemes || (looked & kSchemeWord) != 0;
        return meaning.secret && marked;
    });
    meaning.views.regions = !mixed;
    // Stopped short by the budget: what the rest of the views hold cannot be known.
    if (stopped) meaning.secret = marked = meaning.views.looked = meaning.views.schemes = true;
    return meaning;
}

// The text as maskedText shows it into `out`; false (and `out` untouched) when it is shown as it
// is. `written`, `fromWritten`: see anyView. `known`, when given: what its views hold, known
// already.
bool maskTextInto(std::string_view written, std::string_view text, bool fromWritten, std::size_t depth, Budget& budget,
                  std::string& out, const KnownViews* known = nullptr);

enum class JsonMasking { unchanged, masked, unreadable };

// Masks, in place, the one JSON value that `text` holds (see maskedText): the whole value of
// each member whose name holds a secret word, every value under a "headers" member, and every
// string (names and values) as a text of its own, one level deeper; `out` receives the text when
// something was masked. Unreadable: `text` is not one JSON value (a UTF-8 byte-order mark may
// open it), or it nests deeper than what `depth` leaves of json::maxNestingDepth. One pass, no
// recursion but into the text held by its strings. `views`, when given: every view of `text` was
// read and none is marked, and each view of a string in it is a part of one of them (see
// insideOf).
JsonMasking maskJsonText(std::string_view text, std::size_t depth, Budget& budget, std::string& out, const KnownViews* views) {
    struct Container {
        bool object;
        bool maskAll;  // under a "headers" member: every value in it is masked
    };
    std::vector<Container> open;
    std::size_t copied = 0;
    const auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
        if (copied == 0) out.reserve(text.size() + 64);
        out.append(text.substr(copied, from - copied));
        out.append(with);
        copied = to;
    };
    // The string text[from, to) is a text of its own: masked as any text is, one level deeper.
    // `inner` is what it stands for, its escapes decoded.
    const auto maskString = [&](std::size_t from, std::size_t to, bool escaped, std::string_view inner, const KnownViews* known) {
        KnownViews inside;
        if (!known && views) known = &(inside = insideOf(*views));
        const auto raw = text.substr(from + 1, to - from - 2);
        // Only a string that holds a quote can hold JSON text: that is text in text.
        if (escaped && inner.find('"') != npos && !budget.spend(inner.size())) return replace(from, to, kRedactedString);
        std::string masked;
        if (!maskTextInto(raw, inner, true, depth + open.size() + 1, budget, masked, known)) return;
        replace(from, to, "\"");
        appendEscaped(out, masked);
        out.push_back('"');
    };

    enum class Expect { value, firstValue, name, firstName, colon, next };
    Expect expect = Expect::value;
    bool secretNext = false;   // the coming value is a secret member's
    bool headersNext = false;  // the coming value is a "headers" member's
    // A secret member's value, masked whole once it ends: where it starts, and how many
    // containers are open around it.
    std::size_t secretFrom = npos;
    std::size_t secretLevel = 0;
    const auto valueEnded = [&](std::size_t end) {
        if (secretFrom != npos && open.size() == secretLevel) {
            replace(secretFrom, end, kRedactedString);
            secretFrom = npos;
        }
        expect = Expect::next;
    };
    std::size_t at = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    for (;;) {
        while (at < text.size() && isJsonSpace(text[at])) ++at;
        if (at == text.size()) break;
        const char c = text[at];
        switch (expect) {
            case Expect::firstValue:
                if (c == ']') {
                    open.pop_back();
                    valueEnded(++at);
                    continue;
                }
                [[fallthrough]];
            case Expect::value: {
                const bool maskAll = headersNext || (!open.empty() && open.back().maskAll);
                headersNext = false;
                if (secretNext) {
                    secretNext = false;
                    secretFrom = at;
                    secretLevel = open.size();
                }
                if (c == '{' || c == '[') {
                    if (depth + open.size() >= json::maxNestingDepth) return JsonMasking::unreadable;
                    open.push_back({c == '{', maskAll});
                    ++at;
                    expect = c == '{' ? Expect::firstName : Expect::firstValue;
                    continue;
                }
                const auto start = at;
                bool escaped = false;
                at = c == '"' ? stringEnd(text, at, escaped) : scalarEnd(text, at);
                if (at == npos) return JsonMasking::unreadable;
                if (secretFrom == npos) {
                    if (maskAll) {
                        replace(start, at, kRedactedString);
                    } else if (c == '"') {
                        const auto raw = text.substr(start + 1, at - start - 2);
                        std::string decodedText;
                        std::string_view inner = raw;
                        if (escaped) inner = decodedText = decoded(raw);
                        maskString(start, at, escaped, inner, nullptr);
                    }
                }
                valueEnded(at);
                continue;
            }
            case Expect::firstName:
                if (c == '}') {
                    open.pop_back();
                    valueEnded(++at);
                    continue;
                }
                [[fallthrough]];
            case Expect::name: {
                if (c != '"') return JsonMasking::unreadable;
                bool escaped = false;
                const auto end = stringEnd(text, at, escaped);
                if (end == npos) return JsonMasking::unreadable;
                if (secretFrom == npos) {
                    const auto raw = text.substr(at + 1, end - at - 2);
                    std::string decodedName;
                    std::string_view name = raw;
                    if (escaped) name = decodedName = decoded(raw);
                    const auto meaning = nameMeaning(raw, name, true, budget);
                    if (meaning.secret)
                        secretNext = true;
                    else if (meaning.headers)
                        headersNext = true;
                    // A name is a text as any string is: it may carry a secret of its own.
                    maskString(at, end, escaped, name, &meaning.views);
                }
                at = end;
                expect = Expect::colon;
                continue;
            }
            case Expect::colon:
                if (c != ':') return JsonMasking::unreadable;
                ++at;
                expect = Expect::value;
                continue;
            case Expect::next:
                if (open.empty()) return JsonMasking::unreadable;  // more after the value
                if (c == ',') {
                    ++at;
                    expect = open.back().object ? Expect::name : Expect::value;
                    continue;
                }
                if (c != (open.back().object ? '}' : ']')) return JsonMasking::unreadable;
                open.pop_back();
                valueEnded(++at);
                continue;
        }
    }
    if (expect != Expect::next || !open.empty()) return JsonMasking::unreadable;
    if (copied == 0) return JsonMasking::unchanged;
    out.append(text.substr(copied));
    return JsonMasking::masked;
}

// The quotes at which some pairing of a text's quotes opened a string, and where pairings are
// still to start.
struct Pairings {
    std::vector<bool> opened;  // by position in the text
    std::vector<std::size_t> restarts;
};

bool holdsAStringMaskedInPlaceFrom(std::string_view text, std::size_t at, std::size_t depth, Budget& budget, bool firstOpens,
                                   const KnownViews* views, Pairings& pairings, bool charged, bool oneValue = false);

// Whether `text`, which is not one JSON value, holds a JSON string (as it writes it, a quote not
// written with a backslash opening it) that masking in place would hide something of, were the
// text around it one JSON value: a name holding a secret word that a ':' follows, or a string
// masked as a text of its own (JSON text in it masked in place, or marked). Each string is read
// at its own level, so that a value wrapped in prose hides what it hides masked in place, though
// escapes of several levels (a percent escape written inside JSON text in JSON text) read
// differently in the views of the whole text. A quote of prose before the value ("a 5" screen")
// would pair its quotes the other way: the strings are read both ways. Two passes over the text,
// and one into each string. `views`: see maskJsonText (the views of `text` were read, and none is
// marked, before this is asked).
bool holdsAStringMaskedInPlace(std::string_view text, std::size_t depth, Budget& budget, const KnownViews* views) {
    if (depth >= json::maxNestingDepth) return text.find('"') != npos;
    const auto opensAString = [&](std::size_t at) { return at == 0 || text[at - 1] != '\\'; };
    const std::size_t anyQuote = text.find('"');
    if (anyQuote == npos) return false;
    std::size_t first = anyQuote;
    while (first != npos && !opensAString(first)) first = text.find('"', first + 1);
    // The other way starts at the quote after the first whatever stands before it: a quote after a
    // backslash is passed over outside a string but closes one inside it, so that skipping it here
    // would pair the quotes as the first way does ("a\\" "{"token\",x":"S"}).
    // A string the reader refuses is passed over whole, but the quote that opened it may be one
    // of prose, and the string it seems to be may run into a value after it ("a<tab>\" {"token..."):
    // a further pairing starts where it is refused.
    // Once a pairing opens a string where another did, it reads on as that one did: it stops
    // there, so that it costs what the quotes paired differently hold.
    // Where quotes with a backslash before them come first, one more way reads the string the
    // first of them opens, as a value: a backslash may stand before a value's opening quote
    // (\"\"\u0074oken...\""). Read as a name, escaped JSON before a quote and ':' would be one.
    Pairings pairings;
    pairings.opened.resize(text.size());
    if (first != npos && (holdsAStringMaskedInPlaceFrom(text, first, depth, budget, false, views, pairings, false) ||
                          holdsAStringMaskedInPlaceFrom(text, first + 1, depth, budget, true, views, pairings, false)))
        return true;
    if (anyQuote != first && holdsAStringMaskedInPlaceFrom(text, anyQuote, depth, budget, true, views, pairings, false, true))
        return true;
    // The strings of further pairings are charged to the line's budget: refused strings may start
    // a pairing each.
    for (std::size_t i = 0; i < pairings.restarts.size(); ++i)
        if (holdsAStringMaskedInPlaceFrom(text, pairings.restarts[i], depth, budget, false, views, pairings, true))
            return true;
    return false;
}

// holdsAStringMaskedInPlace, pairing quotes from text[at] on; `firstOpens`: the first quote opens
// a string even after a backslash. The pairing stops at a quote another opened a string at, and
// adds where a string it opens is refused to the restarts. `charged`: the strings it reads are
// charged to the budget. `oneValue`: it reads the first string it opens, as a value, and no more.
bool holdsAStringMaskedInPlaceFrom(std::string_view text, std::size_t at, std::size_t depth, Budget& budget, bool firstOpens,
                                   const KnownViews* views, Pairings& pairings, bool charged, bool oneValue) {
    std::string decodedText;
    std::string scratch;
    while ((at = text.find('"', at)) != npos) {
        if (at > 0 && text[at - 1] == '\\' && !std::exchange(firstOpens, false)) {
            ++at;
            continue;
        }
        if (pairings.opened[at]) return false;
        pairings.opened[at] = true;
        // The string that opens here, to its closing quote. One the reader refuses (a control
        // character or an escape that is none in it) is passed over whole, so that the strings
        // after it are read as they stand.
        // Its escapes are decoded as it is read, into decodedText from the first of them on.
        firstOpens = false;
        bool escaped = false;
        bool refused = false;
        bool holdsQuote = false;  // its decoded text holds a quote
        std::size_t refusedAt = npos;
        decodedText.clear();
        std::size_t copied = at + 1;  // from here on, the string is not in decodedText yet
        std::size_t end = at + 1;
        for (; end < text.size() && text[end] != '"'; ++end) {
            const auto c = static_cast<unsigned char>(text[end]);
            if (c < 0x20 && !refused) refused = true, refusedAt = end;
            if (c != '\\') continue;
            // A string refused is still read to its end, escaped quotes passed over.
            if (!refused) decodedText.append(text.substr(copied, end - copied));
            escaped = true;
            const char e = end + 1 < text.size() ? text[end + 1] : '\0';
            unsigned long point = 0;
            if (isShortEscape(e)) {
                holdsQuote = holdsQuote || e == '"';
                if (!refused) decodedText.push_back(shortEscapeStandsFor(e));
                ++end;
            } else if (const auto length = unicodeEscapeAt(text, end, point); length != 0) {
                holdsQuote = holdsQuote || point == '"';
                if (!refused) appendUtf8(decodedText, point);
                end += length - 1;
            } else {
                if (!refused) refusedAt = end;
                refused = true;
                ++end;
            }
            copied = end + 1;
        }
        if (refused) pairings.restarts.push_back(refusedAt + 1);
        if (charged && !budget.spend(std::min(end, text.size()) - at)) return true;
        if (end >= text.size()) return false;  // no quote closes a string past here
        const auto raw = text.substr(at + 1, end - at - 1);
        at = end + 1;
        if (refused) {
            if (oneValue) return false;
            continue;
        }
        std::string_view inner = raw;
        if (escaped) {
            decodedText.append(text.substr(copied, end - copied));
            inner = decodedText;
            // Only a string that holds a quote can hold JSON text: that is text in text.
            if (holdsQuote && !budget.spend(inner.size())) return true;
        }
        auto next = at;
        while (next < text.size() && isJsonSpace(text[next])) ++next;
        const bool name = !oneValue && next < text.size() && text[next] == ':';
        // A name's views were read for what it says of its value, which tells too whether any of
        // them is marked (as a member's name masked in place is read once).
        NameMeaning meaning;
        if (name) {
            meaning = nameMeaning(raw, inner, true, budget);
            if (meaning.secret || meaning.headers) return true;
        }
        scratch.clear();
        KnownViews inside;
        const auto* known = name ? &meaning.views : views ? &(inside = insideOf(*views)) : nullptr;
        if (maskTextInto(raw, inner, true, depth + 1, budget, scratch, known)) return true;
        if (oneValue) return false;
    }
    return false;
}

bool maskTextInto(std::string_view written, std::string_view text, bool fromWritten, std::size_t depth, Budget& budget,
                  std::string& out, const KnownViews* known) {
    // Only text that opens as an object, an array or a string can hold a member or a string to
    // mask in place; a number or a literal holds no name.
    auto first = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    while (first < text.size() && isJsonSpace(text[first])) ++first;
    // One JSON value ends with what closes it and white space: text that does not (prose after
    // quoted JSON) is not one, and is not masked in place only to find that out at its end.
    auto last = text.size();
    while (last > first && isJsonSpace(text[last - 1])) --last;
    const auto closes = [&](char opener) { return opener == '{' ? '}' : opener == '[' ? ']' : '"'; };
    if (first < text.size() && (text[first] == '{' || text[first] == '[' || text[first] == '"') && last - first >= 2 &&
        text[last - 1] == closes(text[first])) {
        switch (maskJsonText(text, depth, budget, out, known && known->regions && !known->marked ? known : nullptr)) {
            case JsonMasking::unchanged: return false;
            case JsonMasking::masked: return true;
            case JsonMasking::unreadable: out.clear(); break;
        }
    }
    auto views = known ? *known : readViews(written, text, fromWritten, budget);
    if (views.writtenUnread && !views.marked && written.find('\\') != npos) {
        bool escapes = false;
        bool word = false;
        std::uint8_t looked = 0;
        views.marked = viewIsMarked(written, true, escapes, word, looked);
    }
    if (!views.marked) {
        // Masking in place hides nothing that holds no word looked for: a string inside holds
        // none where no view of the text around it does.
        if (views.regions && !views.looked) return false;
        if (!holdsAStringMaskedInPlace(text, depth, budget, views.regions ? &views : nullptr)) return false;
    }
    out.assign(kRedacted);
    return true;
}

// A string of a value as the line writes it, escaped as the inside of a JSON string, where that
// is a view of its own: its views run on from there, as those of the same string in text do. A
// control character written so is a view of its own (a tab written "\\t" joins the letters
// around it), and so is a backslash (written twice it may, with a percent escape undone, stand
// before what makes a mark: token\\u003b%3D). A quote written with a backslash adds nothing a
// mark is made of, so a string with neither is written as it reads. Points into `text`, or into
// `storage`.
std::string_view writtenForm(std::string_view text, std::string& storage) {
    const bool plain =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != '\\'; });
    if (plain) return text;
    appendEscaped(storage, text);
    return storage;
}

// A string of a value as a line shows it: masked as text, then its ICE credentials. Points into
// `text` when nothing was masked, else into `scratch`. `written`: see writtenForm.
std::string_view shownString(std::string_view text, std::string_view written, std::size_t depth, Budget& budget,
                             std::string& scratch, const KnownViews* known = nullptr) {
    std::string_view shown = text;
    if (maskTextInto(written, text, false, depth, budget, scratch, known)) shown = scratch;
    std::string sdp;
    if (maskSdpInto(shown, sdp)) {
        scratch = std::move(sdp);
        shown = scratch;
    }
    return shown;
}

// A string of a value, its own text credited to the line's budget: as the line writes it and as
// it shows it, and for a member's name what it says of the value.
struct ShownString {
    std::string written;
    std::string scratch;
    std::string_view shown;
    NameMeaning meaning;
};

void showString(const std::string& text, bool name, std::size_t depth, Budget& budget, ShownString& out) {
    budget.credit(text.size());
    const auto written = writtenForm(text, out.written);
    if (name) out.meaning = nameMeaning(written, text, false, budget);
    out.shown = shownString(text, written, depth, budget, out.scratch, name ? &out.meaning.views : nullptr);
}

std::string binarySize(const nlohmann::json& value) {
    std::string text(1, '<');
    text += std::to_string(value.get_binary().size());
    text += " bytes>";
    return text;
}

// `value` as a line shows it; `maskValues`: under a "headers" member, where every value is masked
// and only the names (themselves masked as text) are kept.
nlohmann::json redactedAt(const nlohmann::json& value, std::size_t depth, Budget& budget, bool maskValues) {
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            ShownString name;
            showString(it.key(), true, depth + 1, budget, name);
            auto& member = out[std::string(name.shown)];
            if (name.meaning.secret)
                member = std::string(kRedacted);
            else
                member = redactedAt(it.value(), depth + 1, budget, maskValues || name.meaning.headers);
        }
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(redactedAt(element, depth + 1, budget, maskValues));
        return out;
    }
    if (maskValues) return std::string(kRedacted);
    if (value.is_binary()) return binarySize(value);
    if (value.is_string()) {
        ShownString text;
        showString(value.get_ref<const std::string&>(), false, depth + 1, budget, text);
        return std::string(text.shown);
    }
    return value;
}

// The UTF-8 sequence that starts at text[at], a byte of 0x80 or more: its length when it is
// well-formed, else 0 and in `taken` the bytes a reader refuses as one (a byte that starts none,
// or the bytes of a sequence that are well-formed before the one that breaks it).
std::size_t utf8SequenceAt(std::string_view text, std::size_t at, std::size_t& taken) {
    const auto c = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;   // else overlong
        if (c == 0xED) high = 0x9F;  // else a surrogate
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;   // else overlong
        if (c == 0xF4) high = 0x8F;  // else past U+10FFFF
    }
    taken = 1;
    while (taken < length && at + taken < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at + taken]);
        if (byte < (taken == 1 ? low : 0x80) || byte > (taken == 1 ? high : 0xBF)) break;
        ++taken;
    }
    return length != 0 && taken == length ? length : 0;
}

bool isUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        std::size_t taken = 0;
        if (utf8SequenceAt(text, at, taken) == 0) return false;
        at += taken;
    }
    return true;
}

// Appends `text` as a JSON string, as nlohmann's dump writes it with invalid UTF-8 replaced: one
// U+FFFD for each sequence it refuses (see utf8SequenceAt), which is then read anew.
void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = at;
        while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
        appendEscaped(out, text.substr(at, end - at));
        at = end;
        if (at == text.size()) break;
        std::size_t taken = 0;
        if (const auto length = utf8SequenceAt(text, at, taken); length != 0)
            out.append(text.data() + at, length);
        else
            out.append("\xEF\xBF\xBD", 3);
        at += taken;
    }
    out.push_back('"');
}

// Appends a string of a value as the line shows it (see showString): as the line writes it when
// nothing of it was masked and it is UTF-8, as its written form is then what appendJsonString
// writes, and need not be escaped again.
void appendShown(std::string& out, const std::string& text, const ShownString& shown) {
    if (shown.shown.data() == text.data() && !shown.written.empty() && isUtf8(text)) {
        out.push_back('"');
        out.append(shown.written);
        out.push_back('"');
        return;
    }
    appendJsonString(out, shown.shown);
}

// redactedDump without the copy: the masked value is written as it is walked.
void writeRedacted(const nlohmann::json& value, std::size_t depth, Budget& budget, bool maskValues, std::string& out) {
    if (value.is_object()) {
        out.push_back('{');
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out.push_back(',');
            first = false;
            ShownString name;
            showString(it.key(), true, depth + 1, budget, name);
            appendShown(out, it.key(), name);
            out.push_back(':');
            if (name.meaning.secret)
                out.append(kRedactedString);
            else
                writeRedacted(it.value(), depth + 1, budget, maskValues || name.meaning.headers, out);
        }
        out.push_back('}');
    } else if (value.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out.push_back(',');
            first = false;
            writeRedacted(element, depth + 1, budget, maskValues, out);
        }
        out.push_back(']');
    } else if (maskValues) {
        out.append(kRedactedString);
    } else if (value.is_binary()) {
        appendJsonString(out, binarySize(value));
    } else if (value.is_string()) {
        ShownString text;
        const auto& string = value.get_ref<const std::string&>();
        showString(string, false, depth + 1, budget, text);
        appendShown(out, string, text);
    } else {
        out.append(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

}  // namespace

bool isSecretKey(std::string_view key) { return containsSecretWord(key); }

std::string maskedText(std::string text) {
    Budget budget;
    budget.credit(text.size());
    std::string scratch;
    const auto shown = shownString(text, text, 1, budget, scratch);
    return shown.data() == text.data() ? text : std::string(shown);
}

nlohmann::json redacted(const nlohmann::json& value) {
    Budget budget;
    return redactedAt(value, 0, budget, false);
}

std::map<std::string, std::string> redactedHeaders(const std::map<std::string, std::string>& headers) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : headers) out[name] = std::string(kRedacted);
    return out;
}

std::string redactedDump(const nlohmann::json& value) {
    Budget budget;
    std::string out;
    writeRedacted(value, 0, budget, false, out);
    return out;
}

std::string redactedArrayDump(std::span<const nlohmann::json> values) {
    Budget budget;
    std::string out(1, '[');
    for (const auto& value : values) {
        if (out.size() > 1) out.push_back(',');
        writeRedacted(value, 1, budget, false, out);
    }
    out.push_back(']');
    return out;
}

std::uint64_t viewBytesExamined() { return viewsExamined; }

}  // namespace platform::log
