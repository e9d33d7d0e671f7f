/*
 * Builds log records and fans them out to destinations. Logger::log wraps write, which checks
 * isEnabled, fills a Record (the message with its session-description credentials masked, a short
 * function name, the file's base name, the time and the thread name), then hands it to each
 * destination of a snapshot taken under the mutex. Destination::process filters by the
 * destination's own output level, formats one line and passes it to the subclass's write. The
 * lower-layer debug switch is one process-wide atomic, seeded from the environment on first read.
 * Each destination's failures are caught apart and reported once through its failureReported_
 * flag.
 */
#include "platform/log/Log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string_view>

#include <unistd.h>

#include <fmt/format.h>

#include "platform/core/ThreadName.hpp"
#include "platform/log/Redact.hpp"

namespace platform::log {
namespace {

// No slash gives the whole path back; "src/a/File.cpp" gives "File.cpp".
std::string baseName(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "method" or "void ns::Type::method(int) const" -> "method()".
std::string shortFunction(std::string_view signature) {
    // Trace of "void ns::Type::method(int) const": head is "void ns::Type::method", its last ' '
    // or ':' is the colon before "method", so the result is "method()". A bare name with no
    // parenthesis only gets "()" appended.
    auto paren = signature.find('(');
    if (paren == std::string_view::npos) return std::string(signature) + "()";
    auto head = signature.substr(0, paren);
    const auto space = head.find_last_of(" :");
    if (space != std::string_view::npos) head = head.substr(space + 1);
    return fmt::format("{}()", head);
}

std::string formatDate(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    const auto t = system_clock::to_time_t(tp);
    // The remainder of the milliseconds since the epoch: 1234567 ms gives 567, printed as ".567".
    const auto millis = duration_cast<milliseconds>(tp.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // localtime_r fills the caller's tm instead of a shared buffer, so threads formatting dates at
    // once do not overwrite each other.
    localtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

}  // namespace

const char* toString(Level level) {
    switch (level) {
        case Level::verbose: return "Verbose";
        case Level::debug: return "Debug";
        case Level::info: return "Info";
        case Level::warning: return "Warning";
        case Level::error: return "Error";
        case Level::severe: return "Severe";
        case Level::none: return "None";
    }
    // Reached only for a value outside the enumerators, such as a cast integer.
    return "None";
}

std::string Destination::format(const Record& r) const {
    std::string line;
    if (showDate) line += formatDate(r.date) + " ";
    // An empty logger identifier leaves out the bracket even when it is asked for.
    if (showLogIdentifier && !r.loggerIdentifier.empty()) line += "[" + r.loggerIdentifier + "] ";
    if (showLevel) line += fmt::format("[{}] ", toString(r.level));
    if (showThreadName) line += "[" + r.threadName + "] ";
    // File and line share one bracket: both give "[File.cpp:42] ", the line alone "[42] ".
    if (showFileName || showLineNumber) {
        line += "[";
        if (showFileName) line += r.file;
        if (showFileName && showLineNumber) line += ":";
        if (showLineNumber) line += std::to_string(r.line);
        line += "] ";
    }
    if (showFunctionName) line += r.function + " ";
    line += "> ";
    line += r.message;
    return line;
}

void Destination::process(const Record& record) {
    // Relies on the enumerators' order; a record at none is dropped, and an output level of none
    // drops every other level too.
    if (record.level < outputLevel.load() || record.level == Level::none) return;
    write(record, format(record));
}

void ConsoleDestination::write(const Record&, const std::string& line) {
    // One fputs per line: stdio locks the stream, so lines of different threads never interleave.
    std::fputs((line + "\n").c_str(), stderr);
}

void CapturingDestination::write(const Record& record, const std::string& line) {
    // Both vectors grow under one lock, so lines()[i] and records()[i] always describe the same
    // line.
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    records_.push_back(record);
}

std::vector<std::string> CapturingDestination::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<Record> CapturingDestination::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void CapturingDestination::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    records_.clear();
}

namespace {

std::atomic<bool>& lowerLayerDebugSwitch() {
    // A function-local static, so the environment is read once, on the first call from any thread.
    // Unset, "" or "0" gives off; any other value, "false" included, gives on.
    static std::atomic<bool> on{[] {
        const char* value = std::getenv(kLowerLayerDebugVariable);
        return value != nullptr && *value != '\0' && std::string_view(value) != "0";
    }()};
    return on;
}

}  // namespace

void setLowerLayerDebug(bool on) { lowerLayerDebugSwitch().store(on); }

bool lowerLayerDebug() { return lowerLayerDebugSwitch().load(); }

Logger::Logger(std::string identifier, Level level, Layer layer)
    : identifier_(std::move(identifier)), level_(level), layer_(layer) {}

void Logger::add(std::shared_ptr<Destination> destination) {
    if (!destination) return;
    std::lock_guard lock(mutex_);
    // A destination with the same identifier is replaced, not duplicated; the new one goes to the
    // end of the list.
    std::erase_if(destinations_, [&](const auto& d) { return d->identifier() == destination->identifier(); });
    destinations_.push_back(std::move(destination));
}

void Logger::remove(const std::string& destinationIdentifier) {
    std::lock_guard lock(mutex_);
    std::erase_if(destinations_, [&](const auto& d) { return d->identifier() == destinationIdentifier; });
}

std::shared_ptr<Destination> Logger::destination(const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : destinations_)
        if (d->identifier() == identifier) return d;
    return nullptr;
}

// Copies the shared pointers under the lock, so a line is written without holding it, and a
// destination removed meanwhile stays alive until the copy is dropped.
std::vector<std::shared_ptr<Destination>> Logger::snapshot() const {
    std::lock_guard lock(mutex_);
    return destinations_;
}

void Logger::setup(const Setup& s) {
    setLevel(s.level);
    const auto consoleId = identifier_ + ".console";
    // The console is found by its "<identifier>.console" name, so calling setup again reconfigures
    // the same destination instead of adding one.
    auto console = destination(consoleId);
    if (!console) {
        console = std::make_shared<ConsoleDestination>(consoleId);
        add(console);
    }
    console->outputLevel = s.level;
    console->showLogIdentifier = s.showLogIdentifier;
    console->showFunctionName = s.showFunctionName;
    console->showThreadName = s.showThreadName;
    console->showLevel = s.showLevel;
    console->showFileName = s.showFileNames;
    console->showLineNumber = s.showLineNumbers;
    console->showDate = s.showDate;
}

bool Logger::isEnabled(Level level) const {
    if (level == Level::none || level < level_.load()) return false;
    // For a lower-layer logger at level debug with the switch off, debug and verbose stop here
    // while info goes on.
    if (layer_ == Layer::lower && level < Level::info && !lowerLayerDebug()) return false;
    // True as soon as one destination takes the level; with no destinations nothing is enabled, so
    // the message function is never called.
    for (const auto& d : snapshot())
        if (level >= d->outputLevel.load()) return true;
    return false;
}

void Logger::log(Level level, const Message& message, SourceLocation where) noexcept {
    try {
        write(level, message, where);
    } catch (...) {
        // Out of memory while building the line: the line is lost, nothing else is.
    }
}

void Logger::write(Level level, const Message& message, SourceLocation where) {
    if (!isEnabled(level)) return;
    Record record;
    record.level = level;
    record.loggerIdentifier = identifier_;
    try {
        // Session descriptions reach lines from many writers (requests, replies, events, errors):
        // their ICE credentials are masked here, whoever wrote them.
        record.message = message ? maskedSdp(message()) : std::string();
    } catch (const std::exception& e) {
        record.message = std::string("<message failed: ") + e.what() + ">";
    } catch (...) {
        record.message = "<message failed>";
    }
    record.function = shortFunction(where.function);
    record.file = baseName(where.file);
    record.line = static_cast<int>(where.line);
    // The time is taken after the message was built, so a slow message function shows in the date.
    record.date = std::chrono::system_clock::now();
    record.threadName = currentThreadName();
    for (const auto& d : snapshot()) {
        // Each destination has its own try, so one that throws still lets every later one receive
        // the record.
        try {
            d->process(record);
        } catch (const std::exception& e) {
            reportFailure(*d, e.what());
        } catch (...) {
            reportFailure(*d, "unknown failure");
        }
    }
}

void Logger::reportFailure(Destination& destination, const char* reason) const noexcept {
    // The flag is on the destination, not the logger: a destination shared by two loggers reports
    // its first failure once in all.
    if (destination.failureReported_.exchange(true)) return;
    // Straight to standard error, and with nothing allocated: the destination may have failed
    // for want of memory, and the logger cannot count on any of its own destinations here.
    std::fprintf(stderr, "platform log: destination \"%s\" of logger \"%s\" failed (%s); its later failures are not reported\n",
                 destination.identifier().c_str(), identifier_.c_str(), reason != nullptr ? reason : "unknown failure");
}

void Logger::logAppDetails() {
    log(Level::info, [this] { return fmt::format("{} logger started (process {})", identifier_, ::getpid()); });
}

std::shared_ptr<Logger> makeKitLogger(const std::string& identifier, Layer layer) {
    // Logger and console both start at debug, so verbose lines are dropped unless a level is
    // lowered.
    auto logger = std::make_shared<Logger>(identifier, Level::debug, layer);
    auto console = std::make_shared<ConsoleDestination>(identifier + ".console");
    console->outputLevel = Level::debug;
    console->showLogIdentifier = true;
    console->showFunctionName = true;
    console->showThreadName = true;
    console->showLevel = true;
    console->showFileName = true;
    console->showLineNumber = true;
    console->showDate = true;
    logger->add(console);
    logger->logAppDetails();
    return logger;
}

Logger& platformLogger() {
    // The platform layers log their traffic at debug, written only while the lower layers'
    // debug lines are on. Never destroyed: the I/O and queue threads may still log while static
    // objects are torn down at exit.
    static const auto* logger = new std::shared_ptr<Logger>(makeKitLogger("platform", Layer::lower));
    // The pointer is built once, on first use, and never deleted; the double dereference reaches
    // the Logger inside the shared pointer.
    return **logger;
}

}  // namespace platform::log
