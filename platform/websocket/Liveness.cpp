#include "platform/websocket/Liveness.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <utility>

namespace platform::websocket {

namespace {

using Clock = Liveness::Clock;

// A peer that never answers must not make the list of pings awaiting a pong grow without end.
constexpr std::size_t kPingsRemembered = 64;

// `from + delay`, held at the clock's end instead of overflowing.
Clock::time_point deadlineAfter(Clock::time_point from, Clock::duration delay) {
    if (from.time_since_epoch() > Clock::duration::zero() && delay > Clock::time_point::max() - from)
        return Clock::time_point::max();
    return from + delay;
}

std::string millisecondsText(Clock::duration duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) + " ms";
}

// Whether the peer took more of the bytes that had been held back for it between two looks: the
// one sign of life that no earlier message of the peer can fake. Bytes that went out at once never
// count: a peer that has stopped reading still acknowledges what fits in its receive buffer.
bool tookHeldBack(const Progress& before, const Progress& after) {
    return before.heldBack > 0 && after.acked > before.acked;
}

// Whether either direction moved from one look to the next: something arrived, or the peer took
// more of our held-back bytes.
bool movedBetween(const Progress& before, const Progress& after) {
    return after.received != before.received || tookHeldBack(before, after);
}

// Drawn per connection, so that no pong the peer sends of its own accord (a heartbeat, a number
// it counts) can carry one of our pings' payloads. Unguessable is not needed, only unlike what a
// peer would send: a system without an entropy source gets the clock and an address instead of a
// throw out of connect().
std::string drawToken(const void* owner) {
    std::uint64_t value = 0;
    try {
        std::random_device device;
        value = std::uniform_int_distribution<std::uint64_t>()(device);
    } catch (...) {
        value = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner));
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The number in `payload` after our token; nothing for a payload that is not one of ours.
std::optional<std::uint64_t> pingNumber(std::string_view payload, const std::string& token) {
    if (payload.size() <= token.size() + 1 || payload.substr(0, token.size()) != token || payload[token.size()] != '-')
        return std::nullopt;
    payload.remove_prefix(token.size() + 1);
    if (payload.size() > 20) return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : payload) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

}  // namespace

Liveness::Liveness(Link& link, std::string peer, std::optional<Clock::duration> idleTimeout)
    : link_(link), peer_(std::move(peer)), idleTimeout_(idleTimeout), token_(drawToken(this)) {}

void Liveness::opened(Clock::time_point now) {
    if (!idleTimeout_ || ended_) return;
    idleRunning_ = true;
    lastLife_ = now;
    lastLook_ = link_.look();
    nextIdleLook_ = deadlineAfter(now, idleStep());
    rearm();
}

void Liveness::frameQueued() { ++framesQueued_; }

void Liveness::pingLeaving() { ++pingsLeft_; }

void Liveness::pingWritten(Clock::time_point now) {
    ++pingsWritten_;
    lastPingAt_ = now;
}

// The number of our ping a probe waits for: one queued after it began. A ping still waiting in the
// queue with no frame behind it is as good as a new one (it goes out after everything written
// before the probe); one already handed to the stream is not: its pong may be on its way already.
std::uint64_t Liveness::pingForProbe() {
    if (pingsLeft_ < pingsQueued_ && framesBeforeLastPing_ == framesQueued_) return pingsQueued_;
    return queuePing();
}

std::uint64_t Liveness::queuePing() {
    const auto number = ++pingsQueued_;
    framesBeforeLastPing_ = framesQueued_;
    awaitingPong_.push_back(number);
    if (awaitingPong_.size() > kPingsRemembered) awaitingPong_.pop_front();
    link_.queuePing(token_ + "-" + std::to_string(number));
    return number;
}

bool Liveness::pong(std::string_view payload) {
    if (ended_) return false;
    const auto number = pingNumber(payload, token_);
    if (!number) return false;
    const auto it = std::find(awaitingPong_.begin(), awaitingPong_.end(), *number);
    if (it == awaitingPong_.end()) return false;
    // A peer may answer only the latest of several pings it read (RFC 6455, 5.5.3): the earlier
    // ones get no pong of their own, and this one proves as much as theirs would.
    awaitingPong_.erase(awaitingPong_.begin(), it + 1);
    if (*number <= pongedPing_) return false;
    pongedPing_ = *number;
    return std::any_of(probes_.begin(), probes_.end(), [&](const Probe& p) { return p.ping <= pongedPing_; });
}

void Liveness::answerPonged() {
    if (ended_) return;
    std::vector<std::function<void(bool)>> alive;
    for (auto it = probes_.begin(); it != probes_.end();) {
        if (it->ping > pongedPing_) {
            ++it;
            continue;
        }
        alive.push_back(std::move(it->answered));
        it = probes_.erase(it);
    }
    rearm();
    for (auto& answered : alive) link_.answer(std::move(answered), true);
}

void Liveness::probe(Clock::time_point now, std::optional<Clock::duration> limit, std::function<void(bool)> answered) {
    if (ended_ || closing_) return link_.answer(std::move(answered), false);
    Probe probe{std::move(answered), Clock::time_point::max(), Clock::time_point::max(),
                limit.value_or(Clock::duration::max()), 0, std::nullopt};
    if (limit) {
        probe.deadline = deadlineAfter(now, *limit);
        probe.nextLookAt = deadlineAfter(now, *limit / 2);
    }
    probes_.push_back(std::move(probe));
    // Queued last: the connection may start writing the ping right away.
    const auto ping = pingForProbe();
    if (!ended_ && !probes_.empty()) probes_.back().ping = ping;
    rearm();
}

void Liveness::closing() {
    closing_ = true;
    idleRunning_ = false;
    for (auto& probe : probes_) probe.deadline = probe.nextLookAt = Clock::time_point::max();
    rearm();
}

void Liveness::end() {
    if (ended_) return;
    ended_ = true;
    idleRunning_ = false;
    for (auto& pending : std::exchange(probes_, {})) link_.answer(std::move(pending.answered), false);
}

// What became of the last ping, for the text of a cut.
std::string Liveness::pingOutcome(Clock::time_point now) {
    if (pingPending()) {
        if (const auto size = link_.messageBeingWritten())
            return "no ping could be sent: a " + std::to_string(*size) + "-byte message was still being written";
        return "no ping could be sent: the connection took no more bytes";
    }
    if (lastPingAt_) return "a ping sent " + millisecondsText(now - *lastPingAt_) + " earlier went unanswered";
    return "no ping was sent";
}

// A quarter of the idle time, rounded up so that four of them are never short of it.
Clock::duration Liveness::idleStep() const {
    return std::max<Clock::duration>(*idleTimeout_ / 4 + Clock::duration(1), std::chrono::milliseconds(1));
}

// After half of the idle time without progress the check pings; when the other half brings none
// either, the connection is cut. A stuck write holds the ping back (it waits in the queue behind
// it), and the peer then has to take more of our bytes instead.
std::optional<std::string> Liveness::idleCheck(Clock::time_point now, const Progress& current) {
    if (movedBetween(lastLook_, current)) {
        lastLife_ = now;
        idlePingAt_.reset();
    }
    lastLook_ = current;
    const auto quiet = now - lastLife_;
    // The peer gets half the idle time to answer the ping, even when this look comes late.
    if (idlePingAt_ && quiet >= *idleTimeout_ && now - *idlePingAt_ >= *idleTimeout_ / 2) {
        std::string text = "nothing received from " + peer_ + " for " + millisecondsText(quiet);
        if (current.heldBack > 0)
            text += ", and the peer took none of our " + std::to_string(current.heldBack) + " bytes waiting to go out";
        return text + "; " + pingOutcome(now);
    }
    if (!idlePingAt_ && quiet >= *idleTimeout_ / 2) {
        idlePingAt_ = now;
        // One ping waiting in the queue is enough for the check.
        if (!pingPending()) queuePing();
    }
    nextIdleLook_ = deadlineAfter(now, idleStep());
    return std::nullopt;
}

// Only the pong to its ping answers a probe. While our bytes are held back (the ping waits behind
// them, in our queue or in the kernel's), the peer taking more of them in the second half of the probe's limit, seen by
// looks an eighth of the limit apart, keeps the probe's limit from cutting: it starts a new limit
// of the same length, so a live upload is never cut and a peer that stops taking our bytes later
// still is. A peer that stopped reading just before the probe still takes what fits in its
// buffers right after it began, hence the second half only. That is no answer: the peer may not
// have read the frames written before the probe yet, and the caller is owed that proof.
void Liveness::onTimer(Clock::time_point now) {
    if (ended_) return;
    const auto current = link_.look();
    if (idleRunning_ && now >= nextIdleLook_) {
        if (auto why = idleCheck(now, current)) return link_.cut(std::move(*why));
        if (ended_) return;
    }
    std::optional<Clock::duration> unansweredLimit;
    for (auto& probe : probes_) {
        if (probe.nextLookAt <= now) {
            // The ping may be among the held-back bytes even once its write has ended: the peer
            // taking more of them is progress toward its pong, whichever side of it they are.
            const bool tookMore = probe.lastLook && tookHeldBack(*probe.lastLook, current);
            probe.lastLook = current;
            if (tookMore) {
                probe.deadline = deadlineAfter(now, probe.limit);
                probe.nextLookAt = deadlineAfter(now, probe.limit / 2);
                probe.lastLook.reset();
            } else {
                probe.nextLookAt = std::min(deadlineAfter(now, probe.limit / 8), probe.deadline);
            }
        }
        if (probe.deadline <= now)
            unansweredLimit = unansweredLimit ? std::min(*unansweredLimit, probe.limit) : probe.limit;
    }
    if (!unansweredLimit) return rearm();
    link_.cut("no answer from " + peer_ + " within " + millisecondsText(*unansweredLimit) + " of a probe; " +
              pingOutcome(now));
}

void Liveness::rearm() {
    if (ended_) return;
    auto earliest = idleRunning_ ? nextIdleLook_ : Clock::time_point::max();
    for (const auto& probe : probes_) earliest = std::min({earliest, probe.nextLookAt, probe.deadline});
    link_.wakeAt(earliest);
}

}  // namespace platform::websocket
