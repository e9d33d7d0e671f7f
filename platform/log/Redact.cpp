#include "platform/log/Redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/Json.hpp"

namespace platform::log {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `word` (in lower case) stands at `at` in `text`, case ignored.
bool matchesIgnoringCase(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lowerAscii(text[at + i]) != word[i]) return false;
    return true;
}

// `word` is in lower case.
bool containsIgnoringCase(std::string_view text, std::string_view word) {
    if (word.empty()) return true;
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at)
        if (lowerAscii(text[at]) == word[0] && matchesIgnoringCase(text, at, word)) return true;
    return false;
}

bool equalsIgnoringCase(std::string_view text, std::string_view word) {
    return text.size() == word.size() && containsIgnoringCase(text, word);
}

thread_local std::uint64_t sdpExamined = 0;

}  // namespace

// Words that make a name a secret's: each counts anywhere inside a longer name ("access_token",
// "Set-Cookie", "authorizationCode").
constexpr std::string_view kSecretWords[] = {"token",  "password", "passwd",        "secret",
                                             "credential", "cookie", "authorization", "bearer"};

bool isSecretKey(std::string_view key) {
    for (const auto word : kSecretWords)
        if (containsIgnoringCase(key, word)) return true;
    return false;
}

namespace {

// maskedSdp into `out`; false (and `out` untouched) when there was nothing to mask.
bool maskSdpInto(std::string_view text, std::string& out) {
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

// The text the inside of a JSON string stands for, its escapes decoded. Works on malformed text
// too: an escape that is not one stands for itself, a lone surrogate for U+FFFD. Never longer than
// `raw`: it is written in place, byte by byte, as text in text is mostly escapes.
std::string decoded(std::string_view raw) {
    std::string out(raw.size(), '\0');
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
        at += 2;
        switch (e) {
            case '"':
            case '\\':
            case '/': *p++ = e; break;
            case 'b': *p++ = '\b'; break;
            case 'f': *p++ = '\f'; break;
            case 'n': *p++ = '\n'; break;
            case 'r': *p++ = '\r'; break;
            case 't': *p++ = '\t'; break;
            case 'u': {
                const long unit = hex4(raw, at);
                if (unit < 0) {
                    *p++ = '\\';
                    *p++ = 'u';
                    break;
                }
                at += 4;
                unsigned long point = static_cast<unsigned long>(unit);
                if (isHighSurrogate(unit) && raw.substr(at, 2) == "\\u" && isLowSurrogate(hex4(raw, at + 2))) {
                    point = 0x10000 + ((point - 0xD800) << 10) + (static_cast<unsigned long>(hex4(raw, at + 2)) - 0xDC00);
                    at += 6;
                } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
                    point = 0xFFFD;
                }
                std::string utf8;
                appendUtf8(utf8, point);
                for (const char byte : utf8) *p++ = byte;
                break;
            }
            default:
                *p++ = '\\';
                *p++ = e;
                break;
        }
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
    return out;
}

// `text` as the inside of a JSON string, escaped as nlohmann's dump escapes it. Text in text is
// mostly escapes: the size is counted first, then every byte written in place.
void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto extra = [](unsigned char c) -> std::size_t {
        if (c == '"' || c == '\\') return 1;
        if (c >= 0x20) return 0;
        return c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t' ? 1 : 5;
    };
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

// The end (past the closing quote) of the well-formed JSON string that opens at text[at], or npos.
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
            if (std::string_view("\"\\/bfnrt").find(e) == npos) return npos;
            i += 2;
            continue;
        }
        const long unit = hex4(text, i + 2);
        if (unit < 0 || isLowSurrogate(unit)) return npos;
        i += 6;
        if (isHighSurrogate(unit)) {
            if (text.substr(i, 2) != "\\u" || !isLowSurrogate(hex4(text, i + 2))) return npos;
            i += 6;
        }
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

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// What may stand between a secret name and its ":" or "=": the quotes, brackets, backslashes and
// spaces of whatever notation wrote it (JSON at any escape level, a form's "user[password]", a
// header line, an object as a script prints it).
bool isNameSeparator(char c) {
    switch (c) {
        case '"':
        case '\'':
        case '`':
        case '[':
        case ']':
        case '(':
        case ')':
        case '{':
        case '}':
        case '<':
        case '>':
        case '\\':
        case ' ':
        case '\t': return true;
        default: return false;
    }
}

constexpr std::size_t kMaxNameSeparators = 8;
constexpr std::size_t kMaxSubscript = 64;

// What one pass over a view of a text looks at: the characters a mark ends with or starts with,
// and those that start an escape.
enum : std::uint8_t { kAssignment = 1, kSchemeStart = 2, kEscapeStart = 4 };

constexpr std::array<std::uint8_t, 256> kViewCharacters = [] {
    std::array<std::uint8_t, 256> table{};
    table[':'] = table['='] = kAssignment;
    table['b'] = table['B'] = kSchemeStart;
    table['\\'] = table['%'] = kEscapeStart;
    return table;
}();

// Whether a secret word stands inside the name that an assignment at `op` follows: past at most
// a few separators back (a subscript such as "[0]" or "[password]" belongs to the name), then the
// name itself. Looks back no further than the name, so that every name is read once.
bool namesASecret(std::string_view view, std::size_t op) {
    std::size_t at = op;
    std::size_t skipped = 0;
    std::size_t brackets = 0;
    std::size_t subscript = 0;
    while (at > 0) {
        const char c = view[at - 1];
        if (brackets > 0 && isNameChar(c) && subscript < kMaxSubscript) {
            ++subscript;
            --at;
            continue;
        }
        if (!isNameSeparator(c) || skipped == kMaxNameSeparators) break;
        if (c == ']') ++brackets;
        if (c == '[' && brackets > 0) --brackets;
        ++skipped;
        --at;
    }
    while (at > 0 && isNameChar(view[at - 1])) --at;
    return isSecretKey(view.substr(at, op - at));
}

// Whether an authorisation scheme ("Bearer", "Basic") starts at `at` and a space and a word follow it.
bool startsASchemeValue(std::string_view view, std::size_t at) {
    static constexpr std::string_view kSchemes[] = {"bearer", "basic"};
    for (const auto scheme : kSchemes) {
        if (!matchesIgnoringCase(view, at, scheme)) continue;
        auto next = at + scheme.size();
        std::size_t spaces = 0;
        while (next < view.size() && spaces < 4 && (isJsonSpace(view[next]) || view[next] == '+')) ++next, ++spaces;
        if (spaces > 0 && next < view.size() && std::isalnum(static_cast<unsigned char>(view[next]))) return true;
    }
    return false;
}

// Whether one view of a text holds a mark: a secret word inside a name that a ":" or "=" follows
// (past the rest of the name and a few separators), or an authorisation scheme followed by a
// space and a word. Case is ignored. One pass; `escapes` tells whether the view holds anything
// that may start an escape, and so whether it has a further view.
bool viewHasMark(std::string_view view, bool& escapes) {
    escapes = false;
    for (std::size_t at = 0; at < view.size(); ++at) {
        const auto kind = kViewCharacters[static_cast<unsigned char>(view[at])];
        if (kind == 0) continue;
        if ((kind & kAssignment) != 0 && namesASecret(view, at)) return true;
        if ((kind & kSchemeStart) != 0 && startsASchemeValue(view, at)) return true;
        if ((kind & kEscapeStart) != 0) escapes = true;
    }
    return false;
}

// The next view of a text: its JSON string escapes and percent escapes undone, in one pass (an
// escape that is not one stands for itself, a lone surrogate for U+FFFD). False when the text
// holds no escape to undo, and so is its own last view.
bool undoEscapes(std::string_view text, std::string& out) {
    out.clear();
    bool undone = false;
    std::size_t copied = 0;
    std::size_t at = 0;
    while ((at = text.find_first_of("\\%", at)) != npos) {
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
        // A backslash: decoded() reads one escape; a run of plain text ends it.
        auto end = at + 2;
        if (at + 1 < text.size() && text[at + 1] == 'u') {
            end = std::min(text.size(), at + 6);
            if (isHighSurrogate(hex4(text, at + 2)) && text.substr(at + 6, 2) == "\\u" && isLowSurrogate(hex4(text, at + 8)))
                end = at + 12;
        }
        end = std::min(end, text.size());
        const auto escape = text.substr(at, end - at);
        auto decodedEscape = decoded(escape);
        if (decodedEscape == escape) {
            // Not an escape: the backslash stands for itself, and what follows it is read anew
            // (a percent escape may be next).
            ++at;
            continue;
        }
        out.append(text.substr(copied, at - copied));
        out.append(decodedEscape);
        copied = at = end;
        undone = true;
    }
    if (!undone) return false;
    out.append(text.substr(copied));
    return true;
}

// Whether any view of `text` holds a mark: the text as written, then with its escapes undone,
// again while that undoes any (text in text, or a percent-encoded query in a query). Each view
// past the first counts against the line's budget; a view the budget does not reach cannot be
// looked at and counts as holding a mark.
bool hasMark(std::string_view text, Budget& budget) {
    std::string current;
    std::string next;
    std::string_view view = text;
    for (;;) {
        bool escapes = false;
        if (viewHasMark(view, escapes)) return true;
        if (!escapes || !undoEscapes(view, next)) return false;
        if (!budget.spend(next.size())) return true;
        std::swap(current, next);
        view = current;
    }
}

// The text as maskedText shows it into `out`; false (and `out` untouched) when it is shown as it is.
bool maskTextInto(std::string_view text, std::size_t depth, Budget& budget, std::string& out);

enum class JsonMasking { unchanged, masked, unreadable };

// Masks, in place, the one JSON value that `text` holds (see maskedText): the whole value of
// each member whose name holds a secret word, every value under a "headers" member, and every
// string (names and values) as a text of its own, one level deeper; `out` receives the text when
// something was masked. Unreadable: `text` is not one JSON value (a UTF-8 byte-order mark may
// open it), or it nests deeper than what `depth` leaves of json::maxNestingDepth. One pass, no
// recursion but into the text held by its strings.
JsonMasking maskJsonText(std::string_view text, std::size_t depth, Budget& budget, std::string& out) {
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
    const auto maskString = [&](std::size_t from, std::size_t to, bool escaped) {
        const auto raw = text.substr(from + 1, to - from - 2);
        std::string decodedText;
        std::string_view inner = raw;
        if (escaped) inner = decodedText = decoded(raw);
        // Only a string that holds a quote can hold JSON text: that is text in text.
        if (escaped && inner.find('"') != npos && !budget.spend(inner.size())) return replace(from, to, kRedactedString);
        std::string masked;
        if (!maskTextInto(inner, depth + open.size() + 1, budget, masked)) return;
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
                    if (maskAll)
                        replace(start, at, kRedactedString);
                    else if (c == '"')
                        maskString(start, at, escaped);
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
                    std::string decodedName;
                    std::string_view name = text.substr(at + 1, end - at - 2);
                    if (escaped) name = decodedName = decoded(name);
                    if (isSecretKey(name))
                        secretNext = true;
                    else if (equalsIgnoringCase(name, "headers"))
                        headersNext = true;
                    // A name is a text as any string is: it may carry a secret of its own.
                    maskString(at, end, escaped);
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

bool maskTextInto(std::string_view text, std::size_t depth, Budget& budget, std::string& out) {
    // Only text that opens as an object, an array or a string can hold a member or a string to
    // mask in place; a number or a literal holds no name.
    auto first = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    while (first < text.size() && isJsonSpace(text[first])) ++first;
    if (first < text.size() && (text[first] == '{' || text[first] == '[' || text[first] == '"')) {
        switch (maskJsonText(text, depth, budget, out)) {
            case JsonMasking::unchanged: return false;
            case JsonMasking::masked: return true;
            case JsonMasking::unreadable: out.clear(); break;
        }
    }
    if (!hasMark(text, budget)) return false;
    out.assign(kRedacted);
    return true;
}

// A string of a value as a line shows it: masked as text, then its ICE credentials. Points into
// `text` when nothing was masked, else into `scratch`.
std::string_view shownString(const std::string& text, std::size_t depth, Budget& budget, std::string& scratch) {
    budget.credit(text.size());
    std::string_view shown = text;
    if (maskTextInto(text, depth, budget, scratch)) shown = scratch;
    std::string sdp;
    if (maskSdpInto(shown, sdp)) {
        scratch = std::move(sdp);
        shown = scratch;
    }
    return shown;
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
            std::string scratch;
            const std::string name(shownString(it.key(), depth + 1, budget, scratch));
            if (isSecretKey(it.key()))
                out[name] = std::string(kRedacted);
            else
                out[name] = redactedAt(it.value(), depth + 1, budget, maskValues || equalsIgnoringCase(it.key(), "headers"));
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
        std::string scratch;
        return std::string(shownString(value.get_ref<const std::string&>(), depth + 1, budget, scratch));
    }
    return value;
}

// Appends `text` as a JSON string, as nlohmann's dump writes it with invalid UTF-8 replaced.
void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = at;
        while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
        appendEscaped(out, text.substr(at, end - at));
        at = end;
        if (at == text.size()) break;
        // A UTF-8 sequence: kept when well-formed, else its first byte becomes U+FFFD.
        const auto c = static_cast<unsigned char>(text[at]);
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        bool wellFormed = length != 0 && at + length <= text.size() && c >= 0xC2 && c <= 0xF4;
        for (std::size_t i = 1; wellFormed && i < length; ++i)
            wellFormed = (static_cast<unsigned char>(text[at + i]) & 0xC0) == 0x80;
        if (wellFormed) {
            const auto second = static_cast<unsigned char>(text[at + 1]);
            if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
                (c == 0xF4 && second > 0x8F))
                wellFormed = false;  // overlong, a surrogate, or past U+10FFFF
        }
        if (wellFormed) {
            out.append(text.data() + at, length);
            at += length;
        } else {
            out.append("\xEF\xBF\xBD", 3);
            ++at;
        }
    }
    out.push_back('"');
}

// redactedDump without the copy: the masked value is written as it is walked.
void writeRedacted(const nlohmann::json& value, std::size_t depth, Budget& budget, bool maskValues, std::string& out) {
    if (value.is_object()) {
        out.push_back('{');
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out.push_back(',');
            first = false;
            std::string scratch;
            appendJsonString(out, shownString(it.key(), depth + 1, budget, scratch));
            out.push_back(':');
            if (isSecretKey(it.key()))
                out.append(kRedactedString);
            else
                writeRedacted(it.value(), depth + 1, budget, maskValues || equalsIgnoringCase(it.key(), "headers"), out);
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
        std::string scratch;
        appendJsonString(out, shownString(value.get_ref<const std::string&>(), depth + 1, budget, scratch));
    } else {
        out.append(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

}  // namespace

std::string maskedText(std::string text) {
    Budget budget;
    std::string scratch;
    const auto shown = shownString(text, 1, budget, scratch);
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

}  // namespace platform::log
