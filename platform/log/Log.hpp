#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::log {

enum class Level { verbose = 0, debug, info, warning, error, severe, none };

// Where a line was written. Our own rather than std::source_location, which clang 14 with
// libstdc++ 12 lacks; the builtins behave alike in g++ and clang.
struct SourceLocation {
    const char* file = "";
    const char* function = "";
    unsigned line = 0;

    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            unsigned line = __builtin_LINE()) noexcept {
        return SourceLocation{file, function, line};
    }
};

const char* toString(Level level);

// One line as handed to destinations, before formatting.
struct Record {
    Level level = Level::debug;
    std::string loggerIdentifier;
    std::string message;
    std::string function;
    std::string file;  // base name of the source file
    int line = 0;
    std::chrono::system_clock::time_point date;
    std::string threadName;
};

// Where lines go, with its own output level and choice of details.
class Destination {
public:
    explicit Destination(std::string identifier) : identifier_(std::move(identifier)) {}
    virtual ~Destination() = default;

    const std::string& identifier() const { return identifier_; }

    std::atomic<Level> outputLevel{Level::debug};
    std::atomic<bool> showLogIdentifier{false};
    std::atomic<bool> showFunctionName{true};
    std::atomic<bool> showThreadName{false};
    std::atomic<bool> showLevel{true};
    std::atomic<bool> showFileName{true};
    std::atomic<bool> showLineNumber{true};
    std::atomic<bool> showDate{true};

    // "2026-12-14 14:42:25.123 [PipeKit] [Debug] [main] [File.cpp:42] function() > message",
    // each bracket present only when its detail is shown.
    std::string format(const Record& record) const;

    void process(const Record& record);

protected:
    virtual void write(const Record& record, const std::string& line) = 0;

private:
    friend class Logger;

    std::string identifier_;
    std::atomic<bool> failureReported_{false};  // by the loggers that write to it
};

// Writes each line to standard error.
class ConsoleDestination : public Destination {
public:
    using Destination::Destination;

protected:
    void write(const Record& record, const std::string& line) override;
};

// Keeps every line it receives; for tests.
class CapturingDestination : public Destination {
public:
    using Destination::Destination;

    std::vector<std::string> lines() const;
    std::vector<Record> records() const;
    void clear();

protected:
    void write(const Record& record, const std::string& line) override;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<Record> records_;
};

// Which part of the kit a logger writes for. The lower layers (the platform layers, the
// transport, the application-server, signalling and media clients) write their traffic at debug.
// The platform log behaves as a system log, which keeps a library's debug lines out of what it
// stores and shows unless someone asks for them: a lower layer's debug and verbose lines are
// written only while lowerLayerDebug() is on, whatever the logger's level. The public kit's own
// logger is not held back: its level is the application's choice.
enum class Layer { lower, publicKit };

// The process-wide switch for the lower layers' debug and verbose lines (and for stream traces,
// which are debug output of the stream layer). Off unless the environment variable named by
// kLowerLayerDebugVariable holds a value other than "" or "0" when the switch is first read;
// setLowerLayerDebug() overrides it from then on. Safe from any thread; a line being written
// while the switch changes is written or dropped as a whole.
inline constexpr const char* kLowerLayerDebugVariable = "VELMO_LOG_DEBUG";
void setLowerLayerDebug(bool on);
bool lowerLayerDebug();

// A named logger. Messages are passed as functions evaluated only when some destination takes the
// line; the ICE credentials of any session description in a message are masked (maskedSdp), so
// no writer can put them in a line. Safe from any thread: destinations are added and removed
// under a lock, each line goes to the destinations present when it is written, on the writer's
// thread.
//
// Writing a line never throws and never changes what the writer does, whoever writes it: the
// kit's own layers, or an application through the kit's loggers (VelmoLog and the others). A
// destination that fails (an application may add its own) keeps the line from none of the
// others; its first failure is reported on standard error, naming the logger and the
// destination, and its later ones are not. The report allocates nothing, so a destination that
// fails for want of memory loses the line and nothing else. A message function that throws gives
// a line saying so. An application that needs to know whether its own destination took a line
// learns it from that destination, not from the logger.
class Logger {
public:
    explicit Logger(std::string identifier, Level level = Level::debug, Layer layer = Layer::publicKit);

    const std::string& identifier() const { return identifier_; }
    Layer layer() const { return layer_; }
    Level level() const { return level_.load(); }
    void setLevel(Level level) { level_.store(level); }

    void add(std::shared_ptr<Destination> destination);
    void remove(const std::string& destinationIdentifier);
    std::shared_ptr<Destination> destination(const std::string& identifier) const;

    // The standard set-up: sets the level and reconfigures (or creates) the console destination.
    struct Setup {
        Level level = Level::debug;
        bool showLogIdentifier = false;
        bool showFunctionName = true;
        bool showThreadName = false;
        bool showLevel = true;
        bool showFileNames = true;
        bool showLineNumbers = true;
        bool showDate = true;
    };
    void setup(const Setup& setup);

    // Writes the application-details line once per call.
    void logAppDetails();

    bool isEnabled(Level level) const;

    using Message = std::function<std::string()>;
    void log(Level level, const Message& message, SourceLocation where = SourceLocation::current()) noexcept;

    void verbose(const Message& m, SourceLocation w = SourceLocation::current()) noexcept { log(Level::verbose, m, w); }
    void debug(const Message& m, SourceLocation w = SourceLocation::current()) noexcept { log(Level::debug, m, w); }
    void info(const Message& m, SourceLocation w = SourceLocation::current()) noexcept { log(Level::info, m, w); }
    void warning(const Message& m, SourceLocation w = SourceLocation::current()) noexcept { log(Level::warning, m, w); }
    void error(const Message& m, SourceLocation w = SourceLocation::current()) noexcept { log(Level::error, m, w); }
    void severe(const Message& m, SourceLocation w = SourceLocation::current()) noexcept { log(Level::severe, m, w); }

private:
    std::vector<std::shared_ptr<Destination>> snapshot() const;
    void write(Level level, const Message& message, SourceLocation where);
    void reportFailure(Destination& destination, const char* reason) const noexcept;

    std::string identifier_;
    std::atomic<Level> level_;
    const Layer layer_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Destination>> destinations_;
};

// A logger with one console destination named "<identifier>.console", showing every detail
// (identifier, function, thread, level, file, line, date) at output level debug, as the kit's
// process-wide loggers are set up.
std::shared_ptr<Logger> makeKitLogger(const std::string& identifier, Layer layer = Layer::publicKit);

// The logger of the platform layers themselves ("platform"), a lower layer's.
Logger& platformLogger();

}  // namespace platform::log
