#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The element of streams that signal only that something happened.
struct Unit {
    friend bool operator==(Unit, Unit) { return true; }
};

// A byte buffer.
using Data = std::vector<std::uint8_t>;

Data dataFromString(std::string_view text);
std::string stringFromData(const Data& data);

// A point in time held as seconds (with fraction) since 2001-01-01 00:00:00 UTC,
// the reference date of the servers' JSON.
class Date {
public:
    static constexpr double referenceToUnixEpoch = 978307200.0;  // 2001-01-01 in Unix time

    constexpr Date() = default;
    static constexpr Date sinceReferenceDate(double seconds) { return Date(seconds); }
    static constexpr Date sinceUnixEpoch(double seconds) { return Date(seconds - referenceToUnixEpoch); }
    static Date fromTimePoint(std::chrono::system_clock::time_point tp);
    static Date now();

    constexpr double timeIntervalSinceReferenceDate() const { return seconds_; }
    constexpr double timeIntervalSince1970() const { return seconds_ + referenceToUnixEpoch; }
    std::chrono::system_clock::time_point timePoint() const;

    // ISO 8601 in UTC with milliseconds, e.g. "2001-01-01T00:00:01.500Z".
    std::string iso8601() const;

    friend constexpr auto operator<=>(const Date&, const Date&) = default;

private:
    constexpr explicit Date(double seconds) : seconds_(seconds) {}
    double seconds_ = 0;
};

}  // namespace platform
