/*
 * Adapts the platform Socket.IO client to the channel interface: makeSocketIOChannel builds a
 * manager for the URL, takes its socket on the given namespace, and wraps both in a
 * PlatformChannel that forwards each call to that socket.
 */
#include "PipeKit/Clients/SocketIOChannel.hpp"

#include <utility>

#include "platform/socketio/Manager.hpp"

namespace PipeKit {
namespace {

class PlatformChannel final : public SocketIOChannel {
public:
    PlatformChannel(std::shared_ptr<platform::socketio::Manager> manager, std::shared_ptr<platform::socketio::Socket> socket)
        : manager_(std::move(manager)), socket_(std::move(socket)) {}

    void on(const std::string& event, Handler handler) override { socket_->on(event, std::move(handler)); }
    void once(const std::string& event, Handler handler) override { socket_->once(event, std::move(handler)); }
    void off(const std::string& event) override { socket_->off(event); }
    void emit(const std::string& event, Items items, EmitFailure onFailure) override {
        if (!onFailure) {
            socket_->emit(event, std::move(items));
            return;
        }
        // The platform EmitError is wrapped as an exception_ptr, so a caller can recover it with
        // errorAs, as SocketIORequests does to tell a lost connection from other refusals.
        socket_->emit(event, std::move(items), [onFailure = std::move(onFailure)](const platform::socketio::EmitError& error) {
            onFailure(std::make_exception_ptr(error));
        });
    }
    void connect() override { socket_->connect(); }
    void disconnect() override { socket_->disconnect(); }
    // Only the connected status counts; a socket that is connecting, or in any other status, reads
    // as not connected.
    bool isConnected() const override { return socket_->status() == platform::socketio::Status::connected; }

private:
    // Held here so the manager lives as long as the channel that uses its socket.
    std::shared_ptr<platform::socketio::Manager> manager_;
    std::shared_ptr<platform::socketio::Socket> socket_;
};

}  // namespace

std::shared_ptr<SocketIOChannel> makeSocketIOChannel(const platform::UrlComponents& url,
                                                     const platform::socketio::Options& options, const std::string& nsp) {
    auto manager = platform::socketio::Manager::create(url, options);
    if (!manager) return nullptr;
    auto socket = manager->socket(nsp);
    if (!socket) return nullptr;
    return std::make_shared<PlatformChannel>(std::move(manager), std::move(socket));
}

}  // namespace PipeKit
