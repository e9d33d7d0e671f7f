#pragma once

#include <concepts>
#include <cstdint>
#include <vector>

namespace KorKit {

// The hash of a list of element hashes, stable across runs (the device-contact list hash is
// persisted): 0 for an empty list, else h = h ^ (e + golden + (h << 6) + (h >> 2)) from h = 0,
// on unsigned 64-bit values.
constexpr std::int64_t listHash(const std::vector<std::int64_t>& elementHashes) {
    std::uint64_t h = 0;
    for (const auto e : elementHashes)
        h ^= static_cast<std::uint64_t>(e) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    return static_cast<std::int64_t>(h);
}

// Element types take part through a stable `std::int64_t hashValue() const`; integers hash to
// themselves. Nothing here may depend on a per-process seed.
template <class T>
concept StablyHashable = std::integral<T> || requires(const T& value) {
    { value.hashValue() } -> std::convertible_to<std::int64_t>;
};

template <StablyHashable T>
std::int64_t listHash(const std::vector<T>& elements) {
    std::vector<std::int64_t> hashes;
    hashes.reserve(elements.size());
    for (const auto& element : elements) {
        if constexpr (std::integral<T>)
            hashes.push_back(static_cast<std::int64_t>(element));
        else
            hashes.push_back(element.hashValue());
    }
    return listHash(hashes);
}

}  // namespace KorKit
