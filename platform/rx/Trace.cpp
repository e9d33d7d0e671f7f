/*
 * Formats and writes the stream layer's trace lines. writeTrace returns at once unless the lower
 * layers' debug switch is on. Otherwise it builds one line through traceLine (timestamp, label,
 * optional operation, event, then an SDP masking pass) and hands it to the installed writer, or to
 * standard output when none is set. The writer and the flag that limits failure reports to one
 * share a single mutex, which setTraceWriter also takes when it swaps the writer and re-arms the
 * report.
 */
#include "platform/rx/Trace.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/core/Error.hpp"
#include "platform/log/Log.hpp"
#include "platform/log/Redact.hpp"

namespace platform::rx {
namespace {

// The mutex, the flag and the writer are heap objects that are never deleted, so they stay valid
// when a trace is written during static destruction at exit.
std::mutex& writerMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::atomic<bool>& writerFailureReported() {
    static auto* reported = new std::atomic<bool>(false);
    return *reported;
}

TraceWriter& currentWriter() {
    static auto* writer = new TraceWriter();
    return *writer;
}

std::string timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto t = system_clock::to_time_t(now);
    // Only the sub-second part is shown. For example, an epoch count of 1234567 ms gives 567,
    // printed as ".567".
    const auto millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    // localtime_r fills the caller's tm, so concurrent traces do not share the static buffer that
    // localtime uses.
    localtime_r(&t, &tm);
    std::array<char, 80> buffer{};  // room for any int the fields may hold
    std::snprintf(buffer.data(), buffer.size(), "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buffer.data();
}

}  // namespace

namespace detail {

std::string traceSigned(long long value) { return std::to_string(value); }
std::string traceUnsigned(unsigned long long value) { return std::to_string(value); }

std::string traceFloating(double value) {
    std::array<char, 64> buffer{};
    // With no format given, to_chars writes the shortest text that reads back as the same double.
    // For example, 0.1 becomes "0.1". The buffer is not NUL-terminated, so the string ends at
    // result.ptr.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

std::string traceText(const std::string& text) { return log::maskedText(text); }

std::string traceJson(const nlohmann::json& value) { return log::redactedDump(value); }

bool tracing() { return log::lowerLayerDebug(); }

namespace {

std::string traceLine(const std::string& label, const std::string& operation, TraceKind kind, const TraceRendering& render,
                      const Error& error) {
    std::string line = timestamp() + ": " + label;
    if (!operation.empty()) line += " (" + operation + ")";
    line += " -> ";
    constexpr const char* kFailed = "<not shown: rendering failed>";
    switch (kind) {
        case TraceKind::subscribed: line += "subscribed"; break;
        case TraceKind::next: {
            std::optional<std::string> text;
            try {
                // An empty render, or one that returns nullopt, leaves text empty, and the line
                // reads just "Event next".
                if (render) text = render();
            } catch (...) {
                text = kFailed;
            }
            line += text ? "Event next(" + *text + ")" : std::string("Event next");
            break;
        }
        case TraceKind::error: {
            std::string description;
            try {
                description = describe(error);
            } catch (...) {
                description = kFailed;
            }
            line += "Event error(" + description + ")";
            break;
        }
        case TraceKind::completed: line += "Event completed"; break;
        case TraceKind::disposed: line += "isDisposed"; break;
    }
    return log::maskedSdp(std::move(line));
}

}  // namespace

void writeTrace(const std::string& label, const std::string& operation, TraceKind kind, const TraceRendering& render,
                const Error& error) noexcept {
    if (!tracing()) return;
    try {
        auto line = traceLine(label, operation, kind, render, error);
        TraceWriter writer;
        {
            std::lock_guard lock(writerMutex());
            // The writer is copied under the lock and called after it is released. A writer that
            // traces or calls setTraceWriter would otherwise deadlock on this non-recursive mutex.
            writer = currentWriter();
            if (!writer) {
                // Printing to stdout stays under the lock, so lines from different threads never
                // interleave.
                line += '\n';
                std::fwrite(line.data(), 1, line.size(), stdout);
                std::fflush(stdout);
                return;
            }
        }
        try {
            writer(line);
        } catch (...) {
            // exchange lets only the first failure print. Later failures stay silent until
            // setTraceWriter re-arms the flag.
            if (!writerFailureReported().exchange(true))
                std::fputs("platform rx: the trace writer failed; its later failures are not reported\n", stderr);
        }
    } catch (...) {
        // Out of memory while building the line: the line is lost, nothing else is.
    }
}

}  // namespace detail

TraceWriter setTraceWriter(TraceWriter writer) {
    std::lock_guard lock(writerMutex());
    auto previous = std::move(currentWriter());
    currentWriter() = std::move(writer);
    // A newly set writer gets its own first failure reported.
    writerFailureReported().store(false);
    return previous;
}

}  // namespace platform::rx
