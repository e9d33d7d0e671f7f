/*
 * Converts between byte buffers and strings, and between Date's reference-date seconds and Unix
 * time, system_clock time points and ISO 8601 text. Each time conversion passes through
 * sinceUnixEpoch or timeIntervalSince1970 as a double.
 */
#include "platform/core/Types.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace platform {

Data dataFromString(std::string_view text) { return Data(text.begin(), text.end()); }

std::string stringFromData(const Data& data) { return std::string(data.begin(), data.end()); }

Date Date::fromTimePoint(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    return sinceUnixEpoch(duration<double>(tp.time_since_epoch()).count());
}

Date Date::now() { return fromTimePoint(std::chrono::system_clock::now()); }

std::chrono::system_clock::time_point Date::timePoint() const {
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(timeIntervalSince1970())));
}

std::string Date::iso8601() const {
    const double unix = timeIntervalSince1970();
    double whole = std::floor(unix);
    // Milliseconds are rounded, so 0.9996 s past a whole second gives 1000; that is carried into
    // the seconds instead of printing ".1000".
    int millis = static_cast<int>(std::lround((unix - whole) * 1000.0));
    if (millis == 1000) {
        whole += 1;
        millis = 0;
    }
    const auto t = static_cast<std::time_t>(whole);
    std::tm tm{};
    // gmtime_r yields UTC fields, so the trailing Z holds whatever the local time zone is.
    gmtime_r(&t, &tm);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buffer;
}

}  // namespace platform
