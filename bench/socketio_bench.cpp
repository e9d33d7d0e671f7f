// Socket.IO client benchmark: event round trips per second and 1 MB binary round-trip throughput
// against the Node echo server, beside the same workload driven by the reference JavaScript
// client on the same server.
//
//   socketio_bench [--round-trips=N] [--binary-round-trips=M]

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <random>
#include <string>

#include "platform/core/Types.hpp"
#include "platform/socketio/Manager.hpp"
#include "tests/support/NodeServer.hpp"

namespace {

using platform::socketio::Json;
using platform::socketio::Manager;
using platform::socketio::Socket;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBinarySize = 1024 * 1024;

struct Figures {
    double roundTripsPerSecond = 0;
    double binaryMegabytesPerSecond = 0;
};

// Sends `count` echo events one after the other, each from the handler of the previous echo,
// and waits for the last one.
double chain(const std::shared_ptr<Socket>& socket, int count, const std::function<std::vector<Json>(int)>& items) {
    std::mutex mutex;
    std::condition_variable done;
    int received = 0;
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
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    lock.unlock();
    socket->off(id);
    return seconds;
}

Figures runCpp(const std::string& url, int roundTrips, int binaryRoundTrips) {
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
    const auto binary = [&payload](int) { return std::vector<Json>{Json::binary(payload)}; };

    Figures figures;
    chain(socket, std::min(200, roundTrips), small);
    figures.roundTripsPerSecond = roundTrips / chain(socket, roundTrips, small);
    chain(socket, 2, binary);
    figures.binaryMegabytesPerSecond =
        binaryRoundTrips * (double(kBinarySize) / (1024 * 1024)) / chain(socket, binaryRoundTrips, binary);
    socket->disconnect();
    return figures;
}

Figures runJs(const std::string& url, int roundTrips, int binaryRoundTrips) {
    const auto result = testsupport::runProcess(
        {"node", testsupport::serversDirectory() + "/bench-client.js", "--url=" + url,
         "--round-trips=" + std::to_string(roundTrips), "--binary-round-trips=" + std::to_string(binaryRoundTrips),
         "--binary-size=" + std::to_string(kBinarySize)});
    if (result.status != 0) throw std::runtime_error("the JavaScript client failed: " + result.output);
    const auto last = result.output.substr(result.output.rfind('{'));
    const auto json = Json::parse(last);
    return {json.at("roundTripsPerSecond").get<double>(), json.at("binaryMegabytesPerSecond").get<double>()};
}

int intArgument(int argc, char** argv, const std::string& name, int fallback) {
    const std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(prefix, 0) == 0) return std::stoi(arg.substr(prefix.size()));
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int roundTrips = intArgument(argc, argv, "round-trips", 5000);
        const int binaryRoundTrips = intArgument(argc, argv, "binary-round-trips", 50);
        // 1 MiB frames are over socket.io's default limit of 1 MB: raise it for the throughput run.
        auto server = testsupport::NodeServer::start("socketio-echo.js", {"--max-payload=2000000"});
        const auto url = server->url("http");

        const auto cpp = runCpp(url, roundTrips, binaryRoundTrips);
        const auto js = runJs(url, roundTrips, binaryRoundTrips);

        std::printf("Socket.IO echo benchmark (%d event round trips, %d round trips of %zu bytes)\n", roundTrips,
                    binaryRoundTrips, kBinarySize);
        std::printf("%-32s %14s %14s %8s\n", "", "C++ client", "JS client", "ratio");
        std::printf("%-32s %14.0f %14.0f %8.2f\n", "event round trips per second", cpp.roundTripsPerSecond,
                    js.roundTripsPerSecond, cpp.roundTripsPerSecond / js.roundTripsPerSecond);
        std::printf("%-32s %14.1f %14.1f %8.2f\n", "1 MB binary round trips, MB/s", cpp.binaryMegabytesPerSecond,
                    js.binaryMegabytesPerSecond, cpp.binaryMegabytesPerSecond / js.binaryMegabytesPerSecond);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "socketio_bench: " << e.what() << "\n";
        return 1;
    }
}
