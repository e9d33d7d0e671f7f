#pragma once

#include <cstdint>
#include <string_view>

namespace KorKit {

// The text hash of the contact records: 64-bit FNV-1a over the UTF-8 bytes. Fixed constants and
// no seed, so a text hashes the same in every run: the device-contact list hash built from it is
// persisted and compared across runs.
constexpr std::int64_t textHash(std::string_view text) {
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 0x100000001B3ULL;
    }
    return static_cast<std::int64_t>(hash);
}

// The text comparison of the contact records: negative, zero or positive as `a` sorts before,
// equal to or after `b`. Compares the UTF-8 bytes, which orders ASCII texts by byte and any other
// texts by code point; texts compare equal exactly when their bytes are equal, so equal texts
// have equal text hashes.
int compareTexts(std::string_view a, std::string_view b);

// The fixed mixer of a two-field record's text hashes (first field `a`, second `b`).
constexpr std::int64_t mixFieldHashes(std::int64_t a, std::int64_t b) {
    constexpr std::uint64_t k = 0x9DDFEA08EB382D69ULL;
    const std::uint64_t x = 31ULL * static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b);
    const std::uint64_t low = x & 0xFFFFFFFFULL;
    const std::uint64_t high = x >> 32;
    const std::uint64_t p = ((0xFF51AFD7ED558CCDULL + 8ULL * low) ^ high) * k;
    const std::uint64_t q = (p ^ high ^ (p >> 47)) * k;
    return static_cast<std::int64_t>((q ^ (q >> 47)) * k);
}

}  // namespace KorKit
