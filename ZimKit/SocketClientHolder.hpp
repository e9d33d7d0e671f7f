#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "PipeKit/Clients/SocketClient.hpp"

namespace ZimKit {

// The client's current signalling socket, shared by every service: a service reads it when an
// operation is called, so a socket replaced by resume serves every later call at once.
//
// Copies share one slot. Every call is safe from any thread; the holder never calls out (it has
// no subscribers), so its lock is never held while foreign code runs. exchange() swaps the socket
// in one step, so two callers replacing it at the same time each get a distinct previous socket
// and none is lost between them.
class SocketClientHolder {
public:
    explicit SocketClientHolder(std::shared_ptr<PipeKit::SocketClient> socket = nullptr)
        : slot_(std::make_shared<Slot>(std::move(socket))) {}

    std::shared_ptr<PipeKit::SocketClient> value() const {
        std::lock_guard lock(slot_->mutex);
        return slot_->socket;
    }

    void accept(std::shared_ptr<PipeKit::SocketClient> socket) const { exchange(std::move(socket)); }

    // Puts `socket` in and returns the socket it replaces.
    std::shared_ptr<PipeKit::SocketClient> exchange(std::shared_ptr<PipeKit::SocketClient> socket) const {
        std::lock_guard lock(slot_->mutex);
        return std::exchange(slot_->socket, std::move(socket));
    }

private:
    struct Slot {
        explicit Slot(std::shared_ptr<PipeKit::SocketClient> socket) : socket(std::move(socket)) {}
        std::mutex mutex;
        std::shared_ptr<PipeKit::SocketClient> socket;
    };
    std::shared_ptr<Slot> slot_;
};

}  // namespace ZimKit
