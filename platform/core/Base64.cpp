/*
 * Converts bytes to and from standard padded base64 text. encode packs each three input bytes into
 * a 24-bit value and emits four 6-bit alphabet characters, padding a short final group with '='.
 * decode reverses this through kReverse, a 256-entry table built at compile time. The table maps
 * each alphabet character to its 6-bit value and every other byte to -1, and decode rejects text
 * that breaks the length, alphabet or padding rules.
 */
#include "platform/core/Base64.hpp"

#include <array>

namespace platform::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> makeReverse() {
    std::array<int, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kReverse = makeReverse();

}  // namespace

std::string encode(const Data& data) {
    std::string out;
    // Four output characters per started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 =
    // 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // rest is 0, 1 or 2 here; 4 input bytes leave one, which yields two characters plus "==".
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        const unsigned v = data[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<Data> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Data out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Only the final quantum may carry padding.
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                // Padding only at the end of the last quantum, and at most two.
                if (!last || k < 2) return std::nullopt;
                v[k] = 0;
                ++padding;
            } else {
                // Once '=' has appeared, a later real character is rejected, so "ab=c" fails.
                if (padding > 0) return std::nullopt;
                v[k] = kReverse[static_cast<unsigned char>(c)];
                if (v[k] < 0) return std::nullopt;
            }
        }
        const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        // One '=' means the quantum held two bytes and two mean one: "QQ==" gives bits 0x410000
        // and the single byte 0x41.
        if (padding < 2) out.push_back(static_cast<std::uint8_t>((bits >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    }
    return out;
}

}  // namespace platform::base64
