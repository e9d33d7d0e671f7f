/*
 * Draws random UUIDs and integers from one 64-bit Mersenne Twister per thread. Each engine is
 * seeded from eight std::random_device values the first time that thread calls engine(). No lock
 * is taken because no engine is shared between threads.
 */
#include "platform/core/Random.hpp"

#include <cstdio>
#include <random>

namespace platform {
namespace {

std::mt19937_64& engine() {
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return generator;
}

}  // namespace

std::string uuidString() {
    std::uniform_int_distribution<std::uint64_t> dist;
    std::uint64_t hi = dist(engine());
    std::uint64_t lo = dist(engine());
    // Clears bits 12-15 of hi and sets them to 4, which prints as the first digit of the third
    // group.
    hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
    // The top two bits of lo become binary 10, so the fourth group starts with 8, 9, A or B.
    lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
    return text;
}

std::int32_t randomInt31() {
    std::uniform_int_distribution<std::int32_t> dist(0, 0x7FFFFFFF);
    return dist(engine());
}

std::int64_t randomInRange(std::int64_t low, std::int64_t high) {
    std::uniform_int_distribution<std::int64_t> dist(low, high);
    return dist(engine());
}

}  // namespace platform
