/*
 * Starts a Node test-server script as a child process and talks to it over two pipes: commands go
 * in as one JSON object per line on its stdin, and a reader thread splits its stdout into lines,
 * parsing each into JSON and storing it under mutex_ for waitFor, count and lines. start blocks
 * until the server prints a "listening" event and takes the port and tls flag from it. Sync
 * acknowledgements are kept apart from the stored lines, so lines() and count() can first make
 * sure everything printed before the call has been read. stop closes stdin, waits for the output
 * to end, kills the child if it is still running, then joins the reader. runProcess separately
 * runs a command to completion and collects its combined output and exit status.
 */
#include "tests/support/NodeServer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

// The process environment, passed unchanged by runProcess and merged with the config's entries by
// NodeServer::start.
extern char** environ;

namespace testsupport {
namespace {

// Copies the current environment, drops every entry whose name is in extra, then appends extra, so
// extra overrides. Example: PATH=/bin with extra {PATH: /x} yields only PATH=/x, placed at the
// end. Entries without '=' are kept as they are.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos && extra.count(text.substr(0, equals))) continue;
        result.push_back(text);
    }
    for (const auto& [name, value] : extra) result.push_back(name + "=" + value);
    return result;
}

// The returned pointers point into the strings' own buffers and end with the null terminator that
// spawn calls need, so strings must outlive them and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// A write to a server that has died must fail with EPIPE, not end the test process.
void ignoreSigpipe() {
    // call_once makes the signal disposition be set a single time even when several threads start
    // servers at once.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// write may take only part of the text, so this loops until all is written. It returns false on
// any error other than EINTR, such as EPIPE after the server has died.
bool writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// A non-empty VELMO_SOURCE_DIR takes precedence over the path derived from __FILE__.
std::string serversDirectory() {
    if (const char* root = std::getenv("VELMO_SOURCE_DIR"); root && *root)
        return (std::filesystem::path(root) / "tests" / "servers").string();
    // This file lives in tests/support of the source tree.
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "servers").string();
}

// stdout and stderr share one pipe, so their output interleaves in the order written. stdin reads
// /dev/null, so a child that reads input sees end of file at once. If the pipe cannot be made, the
// default result comes back without a spawn.
ProcessResult runProcess(const std::vector<std::string>& argv) {
    ignoreSigpipe();
    ProcessResult result;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args = argv;
    auto argPointers = pointers(args);
    pid_t pid = -1;
    // posix_spawnp searches PATH for args[0], so argv must have at least one element.
    const int spawned = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argPointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        result.output = std::string("cannot start ") + args[0] + ": " + std::strerror(spawned);
        return result;
    }
    // Read until end of file, which comes only when every copy of the write end is closed; closing
    // the parent's copy above is what lets this loop end.
    char buffer[4096];
    for (;;) {
        const auto n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A normal exit gives its exit code; death by a signal gives 128 plus the signal, e.g. SIGKILL
    // (9) gives 137; any other state gives 128.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return result;
}

std::unique_ptr<NodeServer> NodeServer::start(std::string script, std::vector<std::string> args) {
    Config config;
    config.script = std::move(script);
    config.args = std::move(args);
    return start(std::move(config));
}

std::unique_ptr<NodeServer> NodeServer::start(Config config) {
    ignoreSigpipe();
    const auto directory = serversDirectory();
    const auto scriptPath = std::filesystem::path(directory) / config.script;
    if (!std::filesystem::exists(scriptPath))
        throw std::runtime_error("no test server script " + scriptPath.string());
    if (!std::filesystem::exists(std::filesystem::path(directory) / "node_modules"))
        throw std::runtime_error("the test servers' Node packages are missing: run scripts/setup.sh");

    std::unique_ptr<NodeServer> server(new NodeServer());
    int in[2];
    int out[2];
    // Close-on-exec keeps these ends out of every other child: a server must see its stdin close
    // when this object goes, whatever else the test process has started meanwhile.
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stderr is not redirected, so the server's stderr goes to the test process's own stderr and
    // never reaches lines_.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The child starts in the servers directory, which holds the scripts and node_modules checked
    // above.
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

    std::vector<std::string> argv{"node", scriptPath.string()};
    argv.insert(argv.end(), config.args.begin(), config.args.end());
    auto argPointers = pointers(argv);
    auto env = mergedEnvironment(config.env);
    auto envPointers = pointers(env);

    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's pipe ends were closed just above, so the reader later sees end of file as soon
    // as the child's stdout closes.
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw std::runtime_error(std::string("cannot start node: ") + std::strerror(spawned));
    }
    server->pid_ = pid;
    server->stdinFd_ = in[1];
    server->stdoutFd_ = out[0];
    // The raw pointer stays valid because stop, run by the destructor, joins this thread before
    // the object is freed.
    server->reader_ = std::thread([raw = server.get()] { raw->readLoop(); });

    // waitFor also returns empty when the output ends first, e.g. when the script exits on an
    // error before listening.
    auto listening = server->waitFor([](const Json& line) { return line.value("event", "") == "listening"; },
                                     config.startDeadline);
    if (!listening) {
        // stop leaves stdinFd_, pid_ and the thread in a finished state, so the destructor's
        // second call does nothing more.
        server->stop();
        throw std::runtime_error("test server " + config.script + " did not start listening");
    }
    server->listening_ = *listening;
    // A listening line without a port gives port 0.
    server->port_ = listening->value("port", 0);
    server->tls_ = listening->value("tls", false);
    return server;
}

NodeServer::~NodeServer() { stop(); }

std::string NodeServer::url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

void NodeServer::send(const Json& command) {
    // Not under mutex_: a write may block until the server reads, and the server may be waiting
    // for the reader thread, which needs mutex_, to take its output.
    std::lock_guard lock(writeMutex_);
    // After stop has closed stdin, commands are silently dropped; the write's result is also
    // ignored.
    if (stdinFd_ < 0) return;
    writeAll(stdinFd_, command.dump() + "\n");
}

// command and sync draw from this one counter, so an acknowledgement's id is never mistaken for
// another's.
int NodeServer::nextCommandId() const {
    std::lock_guard lock(mutex_);
    return nextCommandId_++;
}

// Throws both when no matching ack or error line comes before the deadline and when the server
// answers with an error.
void NodeServer::command(Json command, std::chrono::milliseconds deadline) {
    const int id = nextCommandId();
    command["id"] = id;
    send(command);
    auto answer = waitFor(
        [id](const Json& line) {
            const auto event = line.value("event", "");
            return (event == "ack" || event == "error") && line.contains("id") && line["id"] == id;
        },
        deadline);
    if (!answer) throw std::runtime_error("test server did not answer command " + command.dump());
    if (answer->value("event", "") == "error")
        throw std::runtime_error("test server failed command " + command.dump() + ": " + answer->dump());
}

// Scans from the start on each wake, so the earliest matching line wins, including lines printed
// before the call. Each line is handed out at most once across all waitFor calls, because taken_
// marks it. Returns empty on timeout or when the output has ended without a match.
std::optional<Json> NodeServer::waitFor(const std::function<bool(const Json&)>& matches,
                                        std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, deadline, [&] {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (!taken_[i] && matches(lines_[i])) {
                taken_[i] = true;
                found = lines_[i];
                return true;
            }
        }
        return ended_;
    });
    return found;
}

std::optional<Json> NodeServer::waitForEvent(const std::string& event, std::chrono::milliseconds deadline) {
    return waitFor([&](const Json& line) { return line.value("event", "") == event; }, deadline);
}

// Returns at once if the output has already ended, and without an ack if it ends while waiting.
void NodeServer::sync(std::chrono::milliseconds deadline) const {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
    }
    const int id = nextCommandId();
    {
        std::lock_guard lock(writeMutex_);
        // Stopped: the reader has taken the output to its end.
        if (stdinFd_ < 0) return;
        // The server handles commands in the order it reads them and prints the answer after
        // everything it printed before it read this one.
        writeAll(stdinFd_, Json{{"cmd", "sync"}, {"id", id}}.dump() + "\n");
    }
    std::unique_lock lock(mutex_);
    const bool answered = changed_.wait_for(lock, deadline, [&] { return synced_.count(id) > 0 || ended_; });
    if (!answered) throw std::runtime_error("test server did not answer a sync within the deadline");
    // Erasing the id keeps synced_ from growing across many syncs.
    synced_.erase(id);
}

// Includes lines already taken by waitFor.
std::vector<Json> NodeServer::lines() const {
    sync();
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t NodeServer::count(const std::string& event) const {
    sync();
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.value("event", "") == event ? 1 : 0;
    return n;
}

// pending carries a partial line from one read to the next; text after the last newline at end of
// file is discarded.
void NodeServer::readLoop() {
    std::string pending;
    char buffer[65536];
    for (;;) {
        const auto n = ::read(stdoutFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        std::vector<Json> parsed;
        for (auto end = pending.find('\n', start); end != std::string::npos; end = pending.find('\n', start)) {
            const auto text = pending.substr(start, end - start);
            start = end + 1;
            auto json = Json::parse(text, nullptr, false);
            // Valid JSON that is not an object, such as a bare number, is also wrapped as a text
            // event.
            if (json.is_discarded() || !json.is_object()) json = Json{{"event", "text"}, {"text", text}};
            parsed.push_back(std::move(json));
        }
        pending.erase(0, start);
        if (!parsed.empty()) {
            {
                std::lock_guard lock(mutex_);
                for (auto& json : parsed) {
                    // Sync acks go to synced_ instead of lines_, so waitFor, count and lines never
                    // see them.
                    if (json.value("event", "") == "ack" && json.value("cmd", "") == "sync" &&
                        json.contains("id") && json["id"].is_number_integer()) {
                        synced_.insert(json["id"].get<int>());
                        continue;
                    }
                    lines_.push_back(std::move(json));
                    // taken_ runs parallel to lines_: index i of one describes index i of the
                    // other.
                    taken_.push_back(false);
                }
            }
            changed_.notify_all();
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Reached on end of file or a read error other than EINTR; every waiter then stops
        // waiting.
        ended_ = true;
    }
    changed_.notify_all();
}

void NodeServer::stop() {
    {
        std::lock_guard lock(writeMutex_);
        if (stdinFd_ >= 0) {
            ::close(stdinFd_);
            stdinFd_ = -1;
        }
    }
    if (pid_ > 0) {
        // The server ends when its stdin closes; the reader sees its stdout close then.
        {
            std::unique_lock lock(mutex_);
            // Waits at most five seconds for the server to exit on its own.
            changed_.wait_for(lock, std::chrono::seconds(5), [this] { return ended_; });
        }
        // WNOHANG returns 0 only while the child still runs; then it is killed and reaped with a
        // blocking wait.
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    // Closed only after the join, so the reader never reads from a closed descriptor.
    if (stdoutFd_ >= 0) {
        ::close(stdoutFd_);
        stdoutFd_ = -1;
    }
}

}  // namespace testsupport
