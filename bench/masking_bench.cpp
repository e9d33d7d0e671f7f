// The cost of masking a log line's JSON against writing it plainly, for values of about 1 MB in the
// shapes a server can send: text nested in text, many small texts side by side, and plain values;
// and for a short text of many escape levels, alone and as the many items of one Socket.IO message.
// Each shape is written plainly (nlohmann's dump) and masked (platform::log::redactedDump, what a
// debug line of the lower layers does), alternately, and the figures are the wall time of each,
// on this thread alone. Large buffers stay with the allocator between runs (mallopt): the figures
// are the work of writing and masking, not the page faults of fresh mappings, which on a loaded
// virtual machine cost more than that work and vary with the load. It prints figures; it asserts
// nothing, but says when a secret was shown (and exits with 1).
//
// masking_bench [--runs=N]   (N timed runs of each, after one run to warm up; 15 by default)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "platform/log/Redact.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTarget = 1 << 20;

std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string nestedText(std::size_t padding) {
    std::string text = Json{{"token", "SECRET-NESTED"}, {"pad", std::string(padding, 'x')}}.dump();
    for (int level = 2; level <= 15; ++level) text = Json{{"level", level}, {"text", text}}.dump();
    return text;
}

// A secret at the bottom of 15 levels of JSON text, each carried as a string of the level above,
// padded so that the outermost text is about 1 MB: the line's budget of text in text runs out
// before the bottom.
Json nestedInText() {
    const auto base = nestedText(0).size();
    return Json{{"type", "event"}, {"data", nestedText(kTarget > base ? kTarget - base : 0)}};
}

// The same without padding (its escapes make it about 230 KB): every level is masked in place.
Json nestedInTextUnpadded() { return Json{{"type", "event"}, {"data", nestedText(0)}}; }

std::string smallText(std::size_t i) {
    return Json{{"id", i}, {"token", "SECRET-" + std::to_string(i)}}.dump();
}

// About 34,000 small JSON texts, each with a secret member, as the strings of one array.
Json sideBySide() {
    Json items = Json::array();
    for (std::size_t i = 0, size = 0; size < kTarget; ++i) {
        items.push_back(smallText(i));
        size += items.back().get_ref<const std::string&>().size() + 8;
    }
    return Json{{"type", "event"}, {"items", std::move(items)}};
}

// The same texts inside one text: text in text, side by side.
Json sideBySideInOneText() { return Json{{"type", "event"}, {"data", sideBySide()["items"].dump()}}; }

// Plain values: records with secret members but no text in text, and one large text of prose.
Json records() {
    Json list = Json::array();
    for (std::size_t i = 0, size = 0; size < kTarget; ++i) {
        list.push_back({{"id", i}, {"name", "User " + std::to_string(i)}, {"phone", "+4470000" + std::to_string(i)},
                        {"accessToken", "SECRET-" + std::to_string(i)}, {"online", i % 2 == 0}});
        size += 90;
    }
    return Json{{"type", "contacts"}, {"list", std::move(list)}};
}

// Each sentence ends its clause (';'): a secret word that a ':' follows in the same clause would
// mask the text whole.
Json prose() {
    std::string text;
    while (text.size() < kTarget) text += "The session ended: invalid token, please sign in again (\"password\" may have changed); ";
    return Json{{"type", "error"}, {"message", std::move(text)}};
}

// Prose quoting escaped JSON and a percent-encoded path, without a secret: it is not one JSON
// value, so each of its views (as written, escapes undone) is read for a mark.
Json escapedProse() {
    std::string text;
    while (text.size() < kTarget)
        text += R"(upstream said: {\"code\":401,\"error\":\"invalid token\",\"path\":\"%2Fv1%2Fsession\"} )";
    return Json{{"type", "error"}, {"message", std::move(text)}};
}

// A short text of 180 levels of percent escapes ("%2525...2541": each level undone is a view of
// its own), without a secret.
std::string percentLevels() {
    std::string text = "%";
    for (int level = 0; level < 180; ++level) text += "25";
    return text + "41";
}

Json percentLevelsText() { return Json{{"type", "error"}, {"message", percentLevels()}}; }

// One Socket.IO message of 2,000 such items: the items of one line share its budget of text in
// text.
std::vector<Json> percentLevelsItems() { return std::vector<Json>(2000, Json(percentLevels())); }

// Text of about 1 MB made of `piece` again and again, as a message.
Json repeated(const std::string& piece) {
    std::string text;
    while (text.size() + piece.size() <= kTarget) text += piece;
    return Json{{"type", "error"}, {"message", std::move(text)}};
}

// Prose quoting text that quotes text, `levels` deep: ' ' then `inner` written as a JSON string
// and followed by " x", again at each level. No secret: every level is read. With a secret word
// in it (though no mark), the strings at every level are looked into for names and values that
// masking in place would hide.
Json quotedProse(int levels, const std::string& inner = R"({"a":"b"} x)") {
    std::string piece = inner;
    for (int level = 0; level < levels; ++level) piece = dumped(Json(piece)) + " x";
    return repeated(" " + piece);
}

// An array of small JSON texts as strings, followed by prose: not one JSON value, so each string
// is read at its own level.
Json jsonInStringsThenProse() {
    std::string text = "[";
    while (text.size() < kTarget) {
        if (text.size() > 1) text += ',';
        text += R"("{"a":"b"}")";
    }
    return Json{{"type", "error"}, {"message", text + "] x"}};
}

struct Figures {
    double min = 0;
    double median = 0;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2]};
}

double timed(const std::function<std::string()>& write, std::size_t& written) {
    const auto start = Clock::now();
    const auto text = write();
    const auto end = Clock::now();
    written = text.size();
    return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    int runs = 15;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--runs=")) runs = std::max(1, std::atoi(argv[i] + 7));
    }
    struct Shape {
        const char* name;
        Json value;
        std::vector<Json> items = {};  // when set: a Socket.IO message of these items
        int repeat = 1;                // times written in one timed run (a short text takes well under a microsecond)
    };
    const Shape shapes[] = {
        {"text nested in text, 15 levels", nestedInText()},
        {"the same unpadded, every level read", nestedInTextUnpadded()},
        {"small texts side by side", sideBySide()},
        {"small texts side by side in one text", sideBySideInOneText()},
        {"plain records", records()},
        {"plain prose", prose()},
        {"prose quoting escaped JSON, every view read", escapedProse()},
        {"a short text of 180 percent levels (363 bytes, written 1,000 times)", percentLevelsText(), {}, 1000},
        {"one message of 2,000 such items", Json(), percentLevelsItems()},
        {"prose quoting text, 1 level", quotedProse(1)},
        {"prose quoting text, 3 levels", quotedProse(3)},
        {"prose quoting text, 5 levels", quotedProse(5)},
        {"the same with a secret word, 1 level", quotedProse(1, R"({"a":"invalid token"} x)")},
        {"the same with a secret word, 3 levels", quotedProse(3, R"({"a":"invalid token"} x)")},
        {"the same with a secret word, 5 levels", quotedProse(5, R"({"a":"invalid token"} x)")},
        {"\"pa\" again and again", repeated("pa")},
        {"an array of small JSON texts as strings, then prose", jsonInStringsThenProse()},
        {"prose of names with escaped quotes", repeated(R"("a\"b": )")},
    };
    std::printf("%d runs of each, ms (min / median); plain: dump, masked: redactedDump\n\n", runs);
    std::printf("| shape | value, bytes | plain write | masked | masked/plain (medians) | line shown, bytes |\n");
    std::printf("|---|---|---|---|---|---|\n");
    bool leaked = false;
    for (const auto& shape : shapes) {
        std::vector<double> plain;
        std::vector<double> masked;
        std::size_t plainSize = 0;
        std::size_t maskedSize = 0;
        const auto masking = [&] {
            std::string text;
            for (int i = 0; i < shape.repeat; ++i)
                text = shape.items.empty() ? platform::log::redactedDump(shape.value) : platform::log::redactedArrayDump(shape.items);
            return text;
        };
        const auto writing = [&] {
            std::string text;
            for (int i = 0; i < shape.repeat; ++i) {
                if (shape.items.empty()) {
                    text = dumped(shape.value);
                    continue;
                }
                // As a Socket.IO message is written plainly: its items one after the other.
                text = "[";
                for (const auto& item : shape.items) {
                    if (text.size() > 1) text += ',';
                    text += dumped(item);
                }
                text += ']';
            }
            return text;
        };
        timed(writing, plainSize);
        timed(masking, maskedSize);
        for (int run = 0; run < runs; ++run) {
            plain.push_back(timed(writing, plainSize));
            masked.push_back(timed(masking, maskedSize));
        }
        leaked = leaked || masking().find("SECRET") != std::string::npos;
        const auto p = figures(plain);
        const auto m = figures(masked);
        std::printf("| %s | %zu | %.2f / %.2f | %.2f / %.2f | %.2f | %zu |\n", shape.name, plainSize, p.min, p.median, m.min,
                    m.median, m.median / p.median, maskedSize);
    }
    if (leaked) std::printf("\na secret was shown\n");
    return leaked ? 1 : 0;
}
