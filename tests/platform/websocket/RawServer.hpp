#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// A WebSocket server written by hand, for what no library server does on request: answer a close
// and leave the connection open, say. It accepts connections on a loopback port and runs the
// test's script for each, on a thread of its own, after the upgrade. Everything ends when it is
// destroyed, also a script still waiting on a read.
class RawServer {
public:
    enum Opcode : int { text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

    struct Frame {
        int opcode;
        std::string payload;
    };

    // One accepted connection, as its script sees it.
    class Connection {
    public:
        Connection(int fd, const std::atomic<bool>& stopped) : fd_(fd), stopped_(stopped) {}

        bool stopped() const { return stopped_; }

        // One unmasked frame to the client (payloads up to 64 KB).
        void send(int opcode, const std::string& payload) {
            std::string frame;
            frame += static_cast<char>(0x80 | opcode);
            if (payload.size() < 126) {
                frame += static_cast<char>(payload.size());
            } else {
                frame += static_cast<char>(126);
                frame += static_cast<char>(payload.size() >> 8);
                frame += static_cast<char>(payload.size() & 0xFF);
            }
            frame += payload;
            ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
        }

        // The next frame from the client, unmasked; nothing when the connection ended, the server
        // is being destroyed, or nothing came within `limit`.
        std::optional<Frame> read(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
            unsigned char head[2];
            if (!readExactly(head, 2, limit)) return std::nullopt;
            std::uint64_t length = head[1] & 0x7F;
            const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
            if (extra) {
                unsigned char bytes[8];
                if (!readExactly(bytes, extra, limit)) return std::nullopt;
                length = 0;
                for (int i = 0; i < extra; ++i) length = (length << 8) | bytes[i];
            }
            unsigned char mask[4];
            if (!readExactly(mask, 4, limit)) return std::nullopt;
            std::string payload(length, '\0');
            if (length && !readExactly(reinterpret_cast<unsigned char*>(payload.data()), length, limit))
                return std::nullopt;
            for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
            return Frame{head[0] & 0x0F, std::move(payload)};
        }

        // Reads until a frame with `opcode` arrives; false when none did.
        bool readUntil(int opcode) {
            while (const auto frame = read())
                if (frame->opcode == opcode) return true;
            return false;
        }

        // Reads and drops everything the client sends, as fast as it comes, until the connection
        // ends.
        void drain() {
            std::string scratch(256 * 1024, '\0');
            while (!stopped_) {
                pollfd poller{fd_, POLLIN, 0};
                if (::poll(&poller, 1, 20) <= 0) continue;
                if (::recv(fd_, scratch.data(), scratch.size(), 0) <= 0) return;
            }
        }

        // Waits, reading nothing, until a write of the client's has filled this side's receive
        // buffer and stopped there: more bytes wait to be read than the client's control frames
        // could make up, and their count has stopped growing. A write larger than what the kernels
        // of both sides can hold is then stuck in its middle. Only the count tells: bytes merely
        // arriving may be a ping of the client's that went out before the write began, and under a
        // sanitizer on a busy machine the write can take long to fill the buffers. False when that
        // did not happen within the deadline.
        bool awaitStuckWrite() {
            using Clock = std::chrono::steady_clock;
            constexpr int moreThanControlFrames = 16 * 1024;
            constexpr auto settled = std::chrono::milliseconds(200);
            int last = -1;
            auto unchangedSince = Clock::now();
            for (const auto end = Clock::now() + std::chrono::seconds(15); !stopped_ && Clock::now() < end;
                 std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
                int waiting = 0;
                if (::ioctl(fd_, FIONREAD, &waiting) != 0) return false;
                if (waiting != last) {
                    last = waiting;
                    unchangedSince = Clock::now();
                } else if (waiting >= moreThanControlFrames && Clock::now() - unchangedSince >= settled) {
                    return true;
                }
            }
            return false;
        }

        // Whether the client still has the connection open: it has neither ended nor reset it.
        bool peerOpen() const {
            pollfd poller{fd_, POLLRDHUP, 0};
            return ::poll(&poller, 1, 0) == 0;
        }

        // Holds the connection open, reading nothing, until the server is destroyed.
        void hold() {
            while (!stopped_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }

        bool upgrade() {
            std::string request;
            char c;
            while (request.find("\r\n\r\n") == std::string::npos) {
                if (::recv(fd_, &c, 1, 0) != 1) return false;
                request += c;
            }
            const std::string field = "Sec-WebSocket-Key: ";
            const auto at = request.find(field);
            if (at == std::string::npos) return false;
            const auto start = at + field.size();
            const auto key =
                request.substr(start, request.find("\r\n", start) - start) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
            unsigned char digest[SHA_DIGEST_LENGTH];
            SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
            unsigned char accept[64];
            EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
            const std::string response = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                                         "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                         reinterpret_cast<const char*>(accept) + "\r\n\r\n";
            return ::send(fd_, response.data(), response.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(response.size());
        }

    private:
        bool readExactly(unsigned char* out, std::size_t count, std::chrono::milliseconds limit) {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (count > 0) {
                if (stopped_ || std::chrono::steady_clock::now() > end) return false;
                pollfd poller{fd_, POLLIN, 0};
                if (::poll(&poller, 1, 20) <= 0) continue;
                const auto got = ::recv(fd_, out, count, 0);
                if (got <= 0) return false;
                out += got;
                count -= static_cast<std::size_t>(got);
            }
            return true;
        }

        const int fd_;
        const std::atomic<bool>& stopped_;
    };

    // `script` gets the connection and its number (0 for the first).
    explicit RawServer(std::function<void(Connection&, int)> script) : script_(std::move(script)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] {
            for (int index = 0;; ++index) {
                const int fd = ::accept(listen_, nullptr, nullptr);
                if (fd < 0) return;
                std::lock_guard lock(mutex_);
                if (stopped_) {
                    ::close(fd);
                    return;
                }
                connections_.push_back(fd);
                served_.emplace_back([this, fd, index] {
                    Connection connection(fd, stopped_);
                    if (connection.upgrade()) script_(connection, index);
                    // Ends the connection; the number is closed (and free for reuse) only at the end.
                    ::shutdown(fd, SHUT_RDWR);
                });
            }
        });
    }

    ~RawServer() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        }
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        for (auto& thread : served_) thread.join();
        for (const int fd : connections_) ::close(fd);
        ::close(listen_);
    }

    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    const std::function<void(Connection&, int)> script_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> served_;
    std::thread acceptor_;
};

}  // namespace testsupport
