#pragma once

#include <cstdint>
#include <string_view>

namespace KorKit {

// 64-bit FNV-1a over bytes: fixed constants and no seed, so the same bytes hash the same in every
// run.
constexpr std::int64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    for (const char c : bytes) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 0x100000001B3ULL;
    }
    return static_cast<std::int64_t>(hash);
}

// The text hash of the contact records: FNV-1a over the text's UTF-8 bytes in composed form
// (NFC). ASCII and composed texts, which is what address books and servers hold, hash over
// their own bytes, so the device-contact list hash persisted by earlier runs keeps matching; a
// decomposed text hashes as its composed twin, because the two compare equal. Bytes that are not
// UTF-8 hash as they are. Safe from any thread.
std::int64_t textHash(std::string_view text);

// The text comparison of the contact records: negative, zero or positive as `a` sorts before,
// equal to or after `b`. Two ASCII texts compare by their bytes. Otherwise the root Unicode
// collation decides (deterministic, independent of the device's language), down to its identical
// level: texts compare equal exactly when they are canonically equivalent ("José" composed or
// decomposed), so equal texts have equal text hashes, and "Émile" sorts before "Zoe". A text
// that is not UTF-8 compares by its bytes. Safe from any thread.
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
