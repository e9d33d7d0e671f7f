// Socket.IO client benchmark: the C++ client and the reference JavaScript client, each in a process
// of its own, run the same workload against one quiet Node echo server, alternated over several
// pairs of runs:
//   - small events sent one after the other, each from the handler of the previous echo;
//   - 1 MB binary events the same way.
// Each client measures its own CPU time (user + system, all its threads) over the timed loops only,
// after a warm-up. The figures are reported as min / median / max over the runs, with the ratio
// of the C++ median to the JavaScript median. The event figure is also split into user and system
// time: the system part is the kernel's work for the same socket calls and wake-ups, which any
// client pays alike, so the user part is where the clients themselves differ.
// The C++ client also counts its context switches and system calls per event round trip.
//
//   socketio_bench [--pairs=7] [--round-trips=20000] [--warm-up=10000]
//                  [--binary-round-trips=100] [--binary-warm-up=20]
//
// Run it pinned to quiet CPUs (taskset) for figures that mean something. It asserts nothing.

#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/core/Types.hpp"
#include "platform/socketio/Manager.hpp"
#include "tests/support/NodeServer.hpp"

namespace {

using platform::socketio::Json;
using platform::socketio::Manager;
using platform::socketio::Socket;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBinarySize = 1024 * 1024;

struct Settings {
    int pairs = 7;
    int roundTrips = 20000;
    int warmUp = 10000;
    int binaryRoundTrips = 100;
    int binaryWarmUp = 20;
};

// One client run's figures.
struct Run {
    double roundTripsPerSecond = 0;
    double cpuMicrosPerRoundTrip = 0;
    double userMicrosPerRoundTrip = 0;    // the part of it spent in the client's own code
    double systemMicrosPerRoundTrip = 0;  // and the part the kernel spent on the client's behalf
    double binaryMegabytesPerSecond = 0;
    double binaryCpuMicrosPerRoundTrip = 0;
    double switchesPerRoundTrip = 0;  // voluntary + involuntary context switches (C++ client only)
    double syscallsPerRoundTrip = -1;  // system calls of all threads (C++ client only; -1: not counted)
};

// --- the C++ client process -------------------------------------------------------------------------

double micros(const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); }

struct Measured {
    double seconds = 0;
    double userMicros = 0;
    double systemMicros = 0;
    double cpuMicros() const { return userMicros + systemMicros; }
    double switches = 0;
    double syscalls = -1;
};

// Counts the system calls this process's threads make, through the kernel's tracepoint at system
// call entry (what `perf stat -e raw_syscalls:sys_enter` counts). Opened before the client makes
// its first thread: a counter is inherited by the threads made after it, and reading it sums
// theirs. Counts nothing where the kernel does not let this process read the tracepoint.
class SyscallCounter {
public:
    SyscallCounter() {
        long id = -1;
        for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                                 "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
            std::ifstream file(path);
            if (file >> id) break;
        }
        if (id < 0) return;
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.config = static_cast<std::uint64_t>(id);
        attr.inherit = 1;
        attr.exclude_hv = 1;
        fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }
    ~SyscallCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    // The count so far; negative when nothing is counted.
    double read() const {
        std::uint64_t count = 0;
        if (fd_ < 0 || ::read(fd_, &count, sizeof count) != sizeof count) return -1;
        return double(count);
    }

private:
    int fd_ = -1;
};

const SyscallCounter* gSyscalls = nullptr;

// Sends `count` echo events one after the other, each from the handler of the previous echo, and
// waits for the last one.
Measured chain(const std::shared_ptr<Socket>& socket, int count, const std::function<std::vector<Json>(int)>& items) {
    Measured measured;
    if (count <= 0) return measured;
    std::mutex mutex;
    std::condition_variable done;
    int received = 0;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const double syscallsBefore = gSyscalls ? gSyscalls->read() : -1;
    const auto start = Clock::now();
    const auto id = socket->on("echo", [&](const std::vector<Json>&) {
        std::unique_lock lock(mutex);
        const int n = ++received;
        if (n >= count) {
            // Notified under the lock: the waiter cannot return (and take these locals along) first.
            done.notify_all();
            return;
        }
        lock.unlock();
        socket->emit("echo", items(n));
    });
    socket->emit("echo", items(0));
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, std::chrono::minutes(2), [&] { return received >= count; }))
        throw std::runtime_error("echoes stopped coming");
    measured.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double syscallsAfter = gSyscalls ? gSyscalls->read() : -1;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    lock.unlock();
    socket->off(id);
    measured.userMicros = micros(after.ru_utime) - micros(before.ru_utime);
    measured.systemMicros = micros(after.ru_stime) - micros(before.ru_stime);
    measured.switches = double(after.ru_nvcsw - before.ru_nvcsw + after.ru_nivcsw - before.ru_nivcsw);
    // The reads of the counter and of the usage count themselves: a handful over the whole loop.
    if (syscallsBefore >= 0 && syscallsAfter >= 0) measured.syscalls = syscallsAfter - syscallsBefore;
    return measured;
}

int runClient(const std::string& url, const Settings& settings) {
    const SyscallCounter syscalls;
    gSyscalls = &syscalls;
    auto manager = Manager::create(url);
    auto socket = manager->socket("/");
    std::mutex mutex;
    std::condition_variable connected;
    bool isConnected = false;
    socket->once("connect", [&](const auto&) {
        std::lock_guard lock(mutex);
        isConnected = true;
        connected.notify_all();
    });
    socket->connect();
    {
        std::unique_lock lock(mutex);
        if (!connected.wait_for(lock, std::chrono::seconds(30), [&] { return isConnected; }))
            throw std::runtime_error("the C++ client did not connect");
    }

    const auto small = [](int n) { return std::vector<Json>{Json{{"n", n}}}; };
    std::mt19937 generator(7);
    platform::Data payload(kBinarySize);
    for (auto& byte : payload) byte = static_cast<std::uint8_t>(generator());
    // Each emit hands its binary over to the client, so every send needs a buffer of its own: one
    // copy (an initializer list would add a second one).
    const auto binary = [&payload](int) {
        std::vector<Json> items;
        items.push_back(Json::binary(platform::Data(payload)));
        return items;
    };

    chain(socket, settings.warmUp, small);
    const auto events = chain(socket, settings.roundTrips, small);
    chain(socket, settings.binaryWarmUp, binary);
    const auto binaries = chain(socket, settings.binaryRoundTrips, binary);
    socket->disconnect();

    Json figures{
        {"roundTripsPerSecond", settings.roundTrips / events.seconds},
        {"cpuMicrosPerRoundTrip", events.cpuMicros() / settings.roundTrips},
        {"userMicrosPerRoundTrip", events.userMicros / settings.roundTrips},
        {"systemMicrosPerRoundTrip", events.systemMicros / settings.roundTrips},
        {"switchesPerRoundTrip", events.switches / settings.roundTrips},
        {"syscallsPerRoundTrip", events.syscalls < 0 ? -1.0 : events.syscalls / settings.roundTrips},
        {"binaryMegabytesPerSecond",
         settings.binaryRoundTrips * (double(kBinarySize) / (1024 * 1024)) / binaries.seconds},
        {"binaryCpuMicrosPerRoundTrip", binaries.cpuMicros() / settings.binaryRoundTrips},
    };
    std::cout << figures.dump() << std::endl;
    return 0;
}

// --- the driver ------------------------------------------------------------------------------------

Run parseRun(const testsupport::ProcessResult& result, const std::string& who) {
    const auto brace = result.output.rfind('{');
    if (result.status != 0 || brace == std::string::npos)
        throw std::runtime_error("the " + who + " client failed: " + result.output);
    const auto json = Json::parse(result.output.substr(brace));
    Run run;
    run.roundTripsPerSecond = json.at("roundTripsPerSecond").get<double>();
    run.cpuMicrosPerRoundTrip = json.at("cpuMicrosPerRoundTrip").get<double>();
    run.userMicrosPerRoundTrip = json.at("userMicrosPerRoundTrip").get<double>();
    run.systemMicrosPerRoundTrip = json.at("systemMicrosPerRoundTrip").get<double>();
    run.binaryMegabytesPerSecond = json.at("binaryMegabytesPerSecond").get<double>();
    run.binaryCpuMicrosPerRoundTrip = json.at("binaryCpuMicrosPerRoundTrip").get<double>();
    run.switchesPerRoundTrip = json.value("switchesPerRoundTrip", 0.0);
    run.syscallsPerRoundTrip = json.value("syscallsPerRoundTrip", -1.0);
    return run;
}

std::string selfPath() {
    std::string path(4096, '\0');
    const auto n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) throw std::runtime_error("cannot find this program's path");
    path.resize(static_cast<std::size_t>(n));
    return path;
}

Run runCpp(const std::string& url, const Settings& s) {
    return parseRun(testsupport::runProcess({selfPath(), "--client", "--url=" + url,
                                             "--round-trips=" + std::to_string(s.roundTrips),
                                             "--warm-up=" + std::to_string(s.warmUp),
                                             "--binary-round-trips=" + std::to_string(s.binaryRoundTrips),
                                             "--binary-warm-up=" + std::to_string(s.binaryWarmUp)}),
                    "C++");
}

Run runJs(const std::string& url, const Settings& s) {
    return parseRun(testsupport::runProcess(
                        {"node", testsupport::serversDirectory() + "/bench-client.js", "--url=" + url,
                         "--round-trips=" + std::to_string(s.roundTrips), "--warm-up=" + std::to_string(s.warmUp),
                         "--binary-round-trips=" + std::to_string(s.binaryRoundTrips),
                         "--binary-warm-up=" + std::to_string(s.binaryWarmUp),
                         "--binary-size=" + std::to_string(kBinarySize)}),
                    "JavaScript");
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median, values.back()};
}

void printRow(const char* label, const std::vector<Run>& cpp, const std::vector<Run>& js, double Run::*field,
              const char* format) {
    std::vector<double> a, b;
    for (const auto& run : cpp) a.push_back(run.*field);
    for (const auto& run : js) b.push_back(run.*field);
    const auto x = spread(a);
    const auto y = spread(b);
    char left[64], right[64];
    const std::string triple = std::string(format) + " / " + format + " / " + format;
    std::snprintf(left, sizeof left, triple.c_str(), x.min, x.median, x.max);
    std::snprintf(right, sizeof right, triple.c_str(), y.min, y.median, y.max);
    std::printf("%-36s %-26s %-26s %6.2f\n", label, left, right, x.median / y.median);
}

std::string stringArgument(int argc, char** argv, const std::string& name, std::string fallback) {
    const std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
    }
    return fallback;
}

int intArgument(int argc, char** argv, const std::string& name, int fallback) {
    const auto text = stringArgument(argc, argv, name, "");
    return text.empty() ? fallback : std::stoi(text);
}

bool flag(int argc, char** argv, const std::string& name) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] == "--" + name) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Settings settings;
        settings.pairs = intArgument(argc, argv, "pairs", settings.pairs);
        settings.roundTrips = intArgument(argc, argv, "round-trips", settings.roundTrips);
        settings.warmUp = intArgument(argc, argv, "warm-up", settings.warmUp);
        settings.binaryRoundTrips = intArgument(argc, argv, "binary-round-trips", settings.binaryRoundTrips);
        settings.binaryWarmUp = intArgument(argc, argv, "binary-warm-up", settings.binaryWarmUp);
        if (flag(argc, argv, "client")) return runClient(stringArgument(argc, argv, "url", ""), settings);

        // 1 MiB frames are over socket.io's default limit of 1 MB: raise it for the throughput run.
        auto server = testsupport::NodeServer::start("socketio-echo.js", {"--quiet", "--max-payload=2000000"});
        const auto url = server->url("http");

        std::vector<Run> cpp, js;
        for (int pair = 0; pair < settings.pairs; ++pair) {
            // Alternate who goes first, so that neither always meets a freshly warmed server.
            if (pair % 2 == 0) {
                cpp.push_back(runCpp(url, settings));
                js.push_back(runJs(url, settings));
            } else {
                js.push_back(runJs(url, settings));
                cpp.push_back(runCpp(url, settings));
            }
            std::fprintf(stderr, "pair %d: C++ %.1f us/rt, JS %.1f us/rt\n", pair + 1, cpp.back().cpuMicrosPerRoundTrip,
                         js.back().cpuMicrosPerRoundTrip);
        }

        std::printf("Socket.IO echo benchmark: %d pairs of runs; per run %d event round trips (after %d of warm-up) "
                    "and %d round trips of %zu bytes (after %d)\n",
                    settings.pairs, settings.roundTrips, settings.warmUp, settings.binaryRoundTrips, kBinarySize,
                    settings.binaryWarmUp);
        std::printf("%-36s %-26s %-26s %6s\n", "min / median / max", "C++ client", "JS client", "C++/JS");
        printRow("client CPU per event round trip, us", cpp, js, &Run::cpuMicrosPerRoundTrip, "%.1f");
        printRow("  of which user, us", cpp, js, &Run::userMicrosPerRoundTrip, "%.1f");
        printRow("  of which system (kernel), us", cpp, js, &Run::systemMicrosPerRoundTrip, "%.1f");
        printRow("event round trips per second", cpp, js, &Run::roundTripsPerSecond, "%.0f");
        printRow("client CPU per 1 MB round trip, us", cpp, js, &Run::binaryCpuMicrosPerRoundTrip, "%.0f");
        printRow("1 MB round trips, MB/s", cpp, js, &Run::binaryMegabytesPerSecond, "%.1f");
        std::vector<double> switches;
        for (const auto& run : cpp) switches.push_back(run.switchesPerRoundTrip);
        const auto s = spread(switches);
        std::printf("%-36s %.2f / %.2f / %.2f\n", "C++ context switches per round trip", s.min, s.median, s.max);
        std::vector<double> syscalls;
        for (const auto& run : cpp)
            if (run.syscallsPerRoundTrip >= 0) syscalls.push_back(run.syscallsPerRoundTrip);
        if (syscalls.empty()) {
            std::printf("%-36s not counted (the kernel's system call tracepoint cannot be read here)\n",
                        "C++ system calls per round trip");
        } else {
            const auto c = spread(syscalls);
            std::printf("%-36s %.2f / %.2f / %.2f\n", "C++ system calls per round trip", c.min, c.median, c.max);
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "socketio_bench: " << e.what() << "\n";
        return 1;
    }
}
