#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

using Json = nlohmann::json;

// A server script of tests/servers run under Node on a free loopback port.
//
// The script prints {"event":"listening","port":N,...} first, then one JSON object a line; it takes
// JSON commands a line on its stdin and ends when its stdin closes. The object stops the process
// when it is destroyed (also when the test fails), killing it if it does not end by itself.
//
// The lines reach the test through a pipe and a reader thread that nothing orders against the
// client under test: a reply the client has seen says nothing about whether the line the server
// printed before sending it has been read yet. Every read of the lines (lines(), count()) therefore
// first takes a round trip through the server's command channel (sync()), whose answer comes after
// every line the server printed before it. A line the server prints only after something the
// client cannot see (its side of a close, work it finishes after answering) is not covered by
// that: wait for it with waitFor().
class NodeServer {
public:
    struct Config {
        std::string script;                      // file name under tests/servers, e.g. "socketio-echo.js"
        std::vector<std::string> args;           // e.g. "--auth-token=abc"
        std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
        std::chrono::milliseconds startDeadline = std::chrono::seconds(30);
    };

    // Starts the script and waits for its "listening" line; throws std::runtime_error when it
    // cannot start or does not announce itself in time.
    static std::unique_ptr<NodeServer> start(Config config);
    static std::unique_ptr<NodeServer> start(std::string script, std::vector<std::string> args = {});

    ~NodeServer();
    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;

    int port() const { return port_; }
    bool tls() const { return tls_; }
    const Json& listeningLine() const { return listening_; }

    // "<scheme>://127.0.0.1:<port><path>"
    std::string url(const std::string& scheme, const std::string& path = "") const;

    // Writes one command line.
    void send(const Json& command);

    // Writes a command with a fresh "id" and waits for its {"event":"ack"} line; throws
    // std::runtime_error when the server reports an error or does not answer in time.
    void command(Json command, std::chrono::milliseconds deadline = std::chrono::seconds(15));

    // The first line not taken by an earlier wait that matches; taken lines are not offered again,
    // lines skipped over stay available. Nothing when the deadline passes first.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& matches,
                                std::chrono::milliseconds deadline = std::chrono::seconds(15));
    std::optional<Json> waitForEvent(const std::string& event,
                                     std::chrono::milliseconds deadline = std::chrono::seconds(15));

    // Returns once every line the server printed before this call has been read. Throws
    // std::runtime_error when the running server does not answer in time; returns at once when it
    // has ended (its output has then been read to the end).
    void sync(std::chrono::milliseconds deadline = std::chrono::seconds(15)) const;

    // Every line the server printed before the call (taken or not), after sync(); the count of
    // those whose "event" is `event`.
    std::vector<Json> lines() const;
    std::size_t count(const std::string& event) const;

    // Closes the server's stdin and waits for it to end; kills it when it lingers. Idempotent.
    void stop();

private:
    NodeServer() = default;
    void readLoop();
    int nextCommandId() const;

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    int port_ = 0;
    bool tls_ = false;
    Json listening_;
    mutable int nextCommandId_ = 1;
    std::thread reader_;

    mutable std::mutex writeMutex_;  // guards stdinFd_
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Json> lines_;
    std::vector<bool> taken_;
    // Ids of the sync() round trips answered; their answers are not lines of the server's.
    mutable std::set<int> synced_;
    bool ended_ = false;
};

// tests/servers in the source tree (from VELMO_SOURCE_DIR when CTest sets it).
std::string serversDirectory();

// Runs a program to its end with stdout and stderr captured; returns its exit status (-1 when it
// could not be started) and the captured output.
struct ProcessResult {
    int status = -1;
    std::string output;
};
ProcessResult runProcess(const std::vector<std::string>& argv);

}  // namespace testsupport
