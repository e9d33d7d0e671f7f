// signin_scale: many users signed in at once in one process, through the public kit alone.
//
// Every user gets an entry object of its own (VelmoClient), as an application that runs bots,
// gateways or load tests holds them. All sign-ins start together from this thread; the program
// then waits for every answer, lets the signed-in process idle for a while, logs everyone out and
// prints what it measured:
//   - sign-in wall time per user (from its own start to its answer): median and max;
//   - failed sign-ins (an error answer) and missing ones (no answer before the deadline);
//   - resident memory before the first client and with everyone signed in, and per user;
//   - the process's threads, and its CPU while everyone is signed in and nothing happens.
// It asserts nothing; its exit status is 1 when a sign-in failed or did not answer.
//
// scripts/run-example.sh runs it against a local server stack with as many users as the stack was
// told to sign up (README, "Scale"): the stack hands the users over in --users.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VelmoKit/Client/VelmoClient.hpp"
#include "platform/rx/Trace.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using VelmoKit::VelmoClient;

struct Settings {
    std::string korUrl;
    std::string fileUrl;
    std::string domain = "example.org";
    std::vector<std::string> users;
    std::size_t count = 0;  // 0: every user given
    std::string password;   // from the environment only: a command line is visible to every user
    std::chrono::seconds deadline = 300s;
    std::chrono::seconds idle = 10s;
};

constexpr const char* kUsage = R"(usage: signin_scale [options]

Signs in every given user at once, each through a VelmoClient of its own, and prints sign-in time,
failures, memory, threads and idle CPU. scripts/run-example.sh starts a server stack and passes the
server options and the users.

options:
  --kor-url URL       the application server
  --file-url URL      the file server
  --domain NAME       the users' domain (example.org)
  --users A,B,...     the users' names
  --count N           sign in only the first N users (all)
  --deadline SECONDS  longest wait for all sign-ins, and for all logouts (300)
  --idle SECONDS      how long the signed-in process idles while its CPU is measured (10)

environment:
  VELMO_DEMO_PASSWORD  every user's password (never taken from the command line)
  SSL_CERT_FILE        the certificate authorities to trust, when the servers' is not a system one
)";

std::vector<std::string> splitNames(const std::string& text) {
    std::vector<std::string> names;
    std::stringstream stream(text);
    for (std::string name; std::getline(stream, name, ',');)
        if (!name.empty()) names.push_back(name);
    return names;
}

long positive(const std::string& option, const std::string& text) {
    try {
        const long value = std::stol(text);
        if (value > 0) return value;
    } catch (const std::logic_error&) {
    }
    throw std::invalid_argument(option + " needs a positive number, not " + text);
}

std::optional<Settings> parseSettings(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
            return argv[++i];
        };
        if (option == "--help" || option == "-h") return std::nullopt;
        if (option == "--kor-url") settings.korUrl = value();
        else if (option == "--file-url") settings.fileUrl = value();
        else if (option == "--domain") settings.domain = value();
        else if (option == "--users") settings.users = splitNames(value());
        else if (option == "--count") settings.count = static_cast<std::size_t>(positive(option, value()));
        else if (option == "--deadline") settings.deadline = std::chrono::seconds(positive(option, value()));
        else if (option == "--idle") settings.idle = std::chrono::seconds(positive(option, value()));
        else throw std::invalid_argument("unknown option " + option);
    }
    if (settings.korUrl.empty()) throw std::invalid_argument("the application server is not set (--kor-url)");
    if (settings.fileUrl.empty()) throw std::invalid_argument("the file server is not set (--file-url)");
    if (settings.users.empty()) throw std::invalid_argument("no users (--users)");
    if (settings.count == 0) settings.count = settings.users.size();
    if (settings.count > settings.users.size())
        throw std::invalid_argument("--count " + std::to_string(settings.count) + " is more than the " +
                                    std::to_string(settings.users.size()) + " users given");
    settings.users.resize(settings.count);
    const char* password = std::getenv("VELMO_DEMO_PASSWORD");
    if (!password || !*password) throw std::invalid_argument("VELMO_DEMO_PASSWORD is not set");
    settings.password = password;
    return settings;
}

// --- What the process costs -------------------------------------------------------------------

// A field of /proc/self/status in its own unit (kB for memory); 0 when it cannot be read.
long procStatus(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return 0;
}

double megabytes(long kilobytes) { return double(kilobytes) / 1024; }

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Each user holds a few sockets (application server, signalling, media): far more than the usual
// soft limit of 1,024 descriptors for a thousand users. Raised to what the system allows.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::perror("signin_scale: raising the descriptor limit");
}

// --- Waiting for many answers -----------------------------------------------------------------

// One answer per user, filled in on the kit's threads, awaited by main.
class Answers {
public:
    explicit Answers(std::size_t count) : at_(count), failures_(count) {}

    void put(std::size_t index, std::optional<std::string> failure) {
        const auto now = Clock::now();
        {
            std::lock_guard lock(mutex_);
            if (at_[index]) return;
            at_[index] = now;
            failures_[index] = std::move(failure);
            ++answered_;
        }
        changed_.notify_all();
    }

    // Whether every user answered before the deadline.
    bool waitAll(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return answered_ == at_.size(); });
    }

    struct Outcome {
        std::vector<double> seconds;  // of the users that answered, success or failure
        std::size_t failed = 0;
        std::size_t missing = 0;
        std::optional<std::string> firstFailure;
    };
    Outcome outcome(const std::vector<Clock::time_point>& started) const {
        std::lock_guard lock(mutex_);
        Outcome outcome;
        for (std::size_t i = 0; i < at_.size(); ++i) {
            if (!at_[i]) {
                ++outcome.missing;
                continue;
            }
            outcome.seconds.push_back(std::chrono::duration<double>(*at_[i] - started[i]).count());
            if (failures_[i]) {
                ++outcome.failed;
                if (!outcome.firstFailure) outcome.firstFailure = *failures_[i];
            }
        }
        return outcome;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<Clock::time_point>> at_;
    std::vector<std::optional<std::string>> failures_;
    std::size_t answered_ = 0;
};

using Task = VelmoKit::VelmoTask<platform::Unit, VelmoKit::VelmoClientError>;

std::optional<std::string> failureOf(const Task& task) {
    if (const auto error = task.error()) return error->description();
    return std::nullopt;
}

void printTimes(const char* what, const Answers::Outcome& outcome, std::size_t count) {
    auto seconds = outcome.seconds;
    std::sort(seconds.begin(), seconds.end());
    std::printf("%s: %zu of %zu answered, %zu failed, %zu missing", what, seconds.size(), count, outcome.failed,
                outcome.missing);
    if (!seconds.empty()) {
        const auto n = seconds.size();
        const double median = n % 2 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
        std::printf("; wall time per user median %.3f s, max %.3f s", median, seconds.back());
    }
    std::printf("\n");
    if (outcome.firstFailure) std::printf("  first failure: %s\n", outcome.firstFailure->c_str());
}

int run(const Settings& settings) {
    const auto count = settings.users.size();
    raiseDescriptorLimit();
    // The kit traces its streams' events on stdout, a few lines per request: thousands of users
    // would bury the figures (and pay for the writing).
    platform::rx::setTraceWriter([](const std::string&) {});
    // Once per process, before any media is used.
    VelmoClient::configureRTC();
    const long rssBefore = procStatus("VmRSS");
    const long threadsBefore = procStatus("Threads");

    // `configure` replaces the process-wide instance: the one `client()` hands out right after it
    // is this user's.
    std::vector<std::shared_ptr<VelmoClient>> clients;
    clients.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        VelmoClient::Options options;
        options.korUrl = settings.korUrl;
        options.fileSharingUrl = settings.fileUrl;
        options.logLevel = VelmoKit::Level::warning;
        VelmoClient::configure(options);
        clients.push_back(VelmoClient::client());
    }

    // Held through a shared_ptr: an answer that comes after the deadline still finds it alive.
    auto signIns = std::make_shared<Answers>(count);
    std::vector<Clock::time_point> started(count);
    const auto firstStart = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        const auto login = settings.users[i] + "@" + settings.domain;
        started[i] = Clock::now();
        clients[i]->auth()->connect(KorKit::Authentication::basic(login, settings.password),
                                    [signIns, i](const Task& task) { signIns->put(i, failureOf(task)); });
    }
    signIns->waitAll(firstStart + settings.deadline);
    const double allSignedIn = std::chrono::duration<double>(Clock::now() - firstStart).count();
    const auto signInOutcome = signIns->outcome(started);
    const long rssSignedIn = procStatus("VmRSS");
    const long threadsSignedIn = procStatus("Threads");

    // Nothing to do while everyone is signed in: what the process spends now is its idle cost
    // (session renewals, keep-alives, timers).
    const double cpuIdleStart = cpuSeconds();
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(settings.idle);
    const double idleWall = std::chrono::duration<double>(Clock::now() - idleStart).count();
    const double idleCpu = cpuSeconds() - cpuIdleStart;
    const long threadsIdle = procStatus("Threads");

    auto logouts = std::make_shared<Answers>(count);
    const auto logoutStart = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        started[i] = Clock::now();
        clients[i]->auth()->logout([logouts, i](const Task& task) { logouts->put(i, failureOf(task)); });
    }
    logouts->waitAll(logoutStart + settings.deadline);
    const auto logoutOutcome = logouts->outcome(started);

    std::printf("signin_scale: %zu users at once, each through a VelmoClient of its own\n", count);
    printTimes("sign-in", signInOutcome, count);
    std::printf("  all answered after %.3f s\n", allSignedIn);
    std::printf("resident memory: %.1f MB before the first client, %.1f MB with everyone signed in: %.3f MB per user\n",
                megabytes(rssBefore), megabytes(rssSignedIn), megabytes(rssSignedIn - rssBefore) / double(count));
    std::printf("threads: %ld before the first client, %ld with everyone signed in, %ld after idling\n", threadsBefore,
                threadsSignedIn, threadsIdle);
    std::printf("idle CPU with everyone signed in: %.1f ms over %.1f s (%.2f%% of one CPU)\n", idleCpu * 1000, idleWall,
                100 * idleCpu / idleWall);
    printTimes("logout", logoutOutcome, count);
    std::fflush(stdout);

    const bool complete = signInOutcome.failed == 0 && signInOutcome.missing == 0;
    if (signInOutcome.missing || logoutOutcome.missing) {
        // A kit that never answered may still hold a wait that tearing the clients down would
        // join: end here, with the figures printed.
        std::_Exit(1);
    }
    // The process-wide slot holds the last user's entry object: an unused one takes its place, so
    // that every session ends here, while the kit is fully alive.
    clients.clear();
    VelmoClient::configure({});
    return complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Settings> settings;
    try {
        settings = parseSettings(argc, argv);
    } catch (const std::invalid_argument& error) {
        std::cerr << "signin_scale: " << error.what() << "\n\n" << kUsage;
        return 2;
    }
    if (!settings) {
        std::cout << kUsage;
        return 0;
    }
    try {
        return run(*settings);
    } catch (const std::exception& error) {
        std::cerr << "signin_scale: " << error.what() << "\n";
        return 1;
    }
}
