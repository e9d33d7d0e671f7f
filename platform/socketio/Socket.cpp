/*
 * Keeps one namespace's handler list and status under a single mutex, and forwards emit, connect
 * and disconnect to the owning Manager, passing itself as a shared pointer. Only Manager, as a
 * friend, reaches the private transition, wantsConnection, auth and dispatch. connect and
 * disconnect change the status under the lock and call the manager only after releasing it.
 * dispatch picks the matching handlers under the lock, drops once-entries there, then calls them
 * unlocked in registration order, logging any exception.
 */
#include "platform/socketio/Socket.hpp"

#include "platform/core/Error.hpp"
#include "platform/log/Log.hpp"
#include "platform/socketio/Manager.hpp"

namespace platform::socketio {

Socket::Socket(std::shared_ptr<Manager> manager, std::string nsp) : manager_(std::move(manager)), nsp_(std::move(nsp)) {}

// Runs when the last shared pointer drops, so the manager is told only the namespace name, not the
// socket.
Socket::~Socket() { manager_->socketGone(nsp_); }

Socket::HandlerId Socket::on(std::string event, Handler handler) {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and grow by one per registration under the lock, so each id from on or once
    // names exactly one entry for off(id).
    const auto id = nextId_++;
    // The handler is moved into a shared pointer so dispatch can copy pointers out of the list;
    // false keeps the entry after it fires.
    handlers_.push_back({id, std::move(event), std::make_shared<const Handler>(std::move(handler)), false});
    return id;
}

Socket::HandlerId Socket::once(std::string event, Handler handler) {
    std::lock_guard lock(mutex_);
    const auto id = nextId_++;
    handlers_.push_back({id, std::move(event), std::make_shared<const Handler>(std::move(handler)), true});
    return id;
}

void Socket::off(const std::string& event) {
    std::lock_guard lock(mutex_);
    // Removes on and once entries alike; nothing happens when none match.
    std::erase_if(handlers_, [&](const Entry& entry) { return entry.event == event; });
}

void Socket::off(HandlerId id) {
    std::lock_guard lock(mutex_);
    // An unknown id, or one whose once handler already fired, removes nothing.
    std::erase_if(handlers_, [&](const Entry& entry) { return entry.id == id; });
}

void Socket::emit(std::string event, Items items, EmitFailure onFailure) {
    // shared_from_this needs the socket to be held by a shared_ptr, which the private constructor
    // leaves to Manager.
    manager_->socketEmit(shared_from_this(), std::move(event), std::move(items), std::move(onFailure));
}

void Socket::connect(std::optional<Json> auth) {
    {
        std::lock_guard lock(mutex_);
        // A repeated connect returns before storing `auth`, so the earlier auth stays in use.
        if (status_ == Status::connecting || status_ == Status::connected) return;
        status_ = Status::connecting;
        auth_ = std::move(auth);
    }
    // Called outside the lock: the manager may call back into status() or auth(), and std::mutex
    // is not recursive.
    manager_->socketConnect(shared_from_this());
}

void Socket::disconnect() {
    Status previous;
    {
        std::lock_guard lock(mutex_);
        // No status check: a second disconnect still reaches the manager, with `previous` already
        // disconnected.
        previous = status_;
        status_ = Status::disconnected;
    }
    manager_->socketDisconnect(shared_from_this(), previous);
}

Status Socket::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

// Compare-and-set: transition(connecting, connected) fails if disconnect() set disconnected
// meanwhile, so a late join cannot revive a namespace the user left.
bool Socket::transition(Status from, Status to) {
    std::lock_guard lock(mutex_);
    if (status_ != from) return false;
    status_ = to;
    return true;
}

bool Socket::wantsConnection() const {
    std::lock_guard lock(mutex_);
    return status_ == Status::connecting || status_ == Status::connected;
}

std::optional<Json> Socket::auth() const {
    std::lock_guard lock(mutex_);
    return auth_;
}

void Socket::dispatch(const std::string& event, const Items& items) {
    // Handlers run outside the lock (one may call on(), off() or emit()); an event nearly always
    // has a single handler, which needs no list.
    std::shared_ptr<const Handler> first;
    std::vector<std::shared_ptr<const Handler>> more;
    {
        std::lock_guard lock(mutex_);
        // An explicit iterator loop, since erase invalidates and returns the next position.
        for (auto it = handlers_.begin(); it != handlers_.end();) {
            if (it->event != event) {
                ++it;
                continue;
            }
            if (!first)
                first = it->handler;
            else
                more.push_back(it->handler);
            // Once-entries are erased in the same locked pass that picks them, so a concurrent
            // dispatch cannot run them a second time.
            it = it->once ? handlers_.erase(it) : it + 1;
        }
    }
    const auto call = [&](const Handler& handler) {
        try {
            handler(items);
        } catch (...) {
            // One throwing handler is logged and the rest still run.
            const auto what = describe(std::current_exception());
            log::platformLogger().error(
                [&] { return "Socket.IO handler of \"" + event + "\" on " + nsp_ + " threw: " + what; });
        }
    };
    // first, then more, keeps registration order.
    if (first) call(*first);
    for (const auto& handler : more) call(*handler);
}

}  // namespace platform::socketio
