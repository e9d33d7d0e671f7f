#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace KorKit {

// Hands out request ids drawn at random, redrawing while a live request holds the drawn id, so
// that two requests waiting on a socket at the same time never share one (a reply would
// otherwise reach the wrong request). An id is held as long as its Reservation lives.
//
// Threads: safe from any thread: reserve, release (a Reservation's end) and the queries take the
// registry's lock. One Reservation is not safe for concurrent use; it may end on any thread.
class RequestIdRegistry : public std::enable_shared_from_this<RequestIdRegistry> {
public:
    using Draw = std::function<std::int64_t()>;

    class Reservation {
    public:
        Reservation() = default;
        Reservation(std::weak_ptr<RequestIdRegistry> registry, std::int64_t id) : registry_(std::move(registry)), id_(id) {}
        ~Reservation() { release(); }
        Reservation(Reservation&& other) noexcept : registry_(std::move(other.registry_)), id_(other.id_) { other.registry_.reset(); }
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

        std::int64_t id() const { return id_; }

    private:
        void release();

        std::weak_ptr<RequestIdRegistry> registry_;
        std::int64_t id_ = 0;
    };

    // `draw` yields candidate ids; the default draws uniformly from [0, 2^31 - 1].
    static std::shared_ptr<RequestIdRegistry> create(Draw draw = {});
    // The registry of every KorRequest of the process.
    static RequestIdRegistry& shared();

    Reservation reserve();
    bool isHeld(std::int64_t id) const;
    std::size_t heldCount() const;

private:
    explicit RequestIdRegistry(Draw draw) : draw_(std::move(draw)) {}
    void release(std::int64_t id);

    Draw draw_;
    mutable std::mutex mutex_;
    std::unordered_set<std::int64_t> held_;
};

}  // namespace KorKit
