#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/Types.hpp"
#include "platform/rx/Observer.hpp"

// What the debug(label) operator writes. Stream traces are the stream layer's debug output: like
// the lower layers' debug lines they are written only while platform::log::lowerLayerDebug() is
// on (whatever any logger's level), then one line per event on standard output:
// "<local date and time>: <label> -> subscribed", "... -> Event next(<element>)",
// "... -> Event error(<description>)", "... -> Event completed", "... -> isDisposed"; with an
// operation name the label reads "<label> (<operation>)".
//
// Elements are shown only where that is known to be safe, never blindly:
// - numbers and booleans as themselves, Unit as "()";
// - JSON values through platform::log::redactedDump, and text through platform::log::maskedText:
//   the rule every log line follows (a secret that a name or an authorisation scheme marks, and
//   every header value, is masked, in place in JSON text, else with the whole text; a secret word
//   in prose stays readable; binary data shows as its size);
// - an optional of a printable type as its value or "nil";
// - a type with a `std::string description() const` (the kit's records, whose descriptions
//   leave secrets out) through it;
// - anything else as a bare "Event next". Specialise TracePrinter<T> to show another type.
namespace platform::rx {

template <class T>
struct TracePrinter {};

template <class T>
concept TracePrintable = requires(const T& value) {
    { TracePrinter<T>::print(value) } -> std::convertible_to<std::string>;
};

template <class T>
concept TraceDescribable = requires(const T& value) {
    { value.description() } -> std::convertible_to<std::string>;
};

namespace detail {
std::string traceSigned(long long value);
std::string traceUnsigned(unsigned long long value);
std::string traceFloating(double value);
std::string traceText(const std::string& text);
std::string traceJson(const nlohmann::json& value);

// Whether trace lines are written now (the lower layers' debug switch).
bool tracing();

enum class TraceKind { subscribed, next, error, completed, disposed };
// `render` gives the element's rendering for next events (empty optional: not printable). Never
// throws, so that tracing changes nothing the stream does: an element or error whose rendering
// fails shows as "<not shown: rendering failed>", and a trace writer that fails is reported once
// on standard error.
using TraceRendering = std::function<std::optional<std::string>()>;
void writeTrace(const std::string& label, const std::string& operation, TraceKind kind,
                const TraceRendering& render = {}, const Error& error = nullptr) noexcept;
}  // namespace detail

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct TracePrinter<T> {
    static std::string print(T value) {
        if constexpr (std::is_signed_v<T>)
            return detail::traceSigned(value);
        else
            return detail::traceUnsigned(value);
    }
};

template <class T>
    requires std::is_floating_point_v<T>
struct TracePrinter<T> {
    static std::string print(T value) { return detail::traceFloating(static_cast<double>(value)); }
};

template <>
struct TracePrinter<bool> {
    static std::string print(bool value) { return value ? "true" : "false"; }
};

template <>
struct TracePrinter<Unit> {
    static std::string print(Unit) { return "()"; }
};

template <>
struct TracePrinter<std::string> {
    static std::string print(const std::string& value) { return detail::traceText(value); }
};

template <>
struct TracePrinter<nlohmann::json> {
    static std::string print(const nlohmann::json& value) { return detail::traceJson(value); }
};

template <class T>
std::optional<std::string> traceElement(const T& value);

template <class T>
    requires(TracePrintable<T> || TraceDescribable<T>)
struct TracePrinter<std::optional<T>> {
    static std::string print(const std::optional<T>& value) { return value ? *traceElement(*value) : "nil"; }
};

// The rendering of an element in a trace line, or nothing when the type is not printable.
template <class T>
std::optional<std::string> traceElement(const T& value) {
    if constexpr (TracePrintable<T>)
        return TracePrinter<T>::print(value);
    else if constexpr (TraceDescribable<T>)
        return value.description();
    else
        return std::nullopt;
}

// Where trace lines go: standard output unless replaced (tests capture them). Returns the
// previous writer; an empty writer restores standard output. A writer that throws loses its line:
// the first such failure after it was set is reported on standard error.
using TraceWriter = std::function<void(const std::string& line)>;
TraceWriter setTraceWriter(TraceWriter writer);

}  // namespace platform::rx
