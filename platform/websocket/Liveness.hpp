#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::websocket {

// Where a connection stands, as liveness compares it over time.
struct Progress {
    std::uint64_t received = 0;  // frames and message bytes read, plus the bytes TCP received
    std::uint64_t acked = 0;     // our bytes the peer has acknowledged
    std::uint64_t heldBack = 0;  // our bytes the kernel holds unsent: the peer's window (or the path) is full
};

// Whether one open WebSocket connection is alive: its idle check, its pings and their pongs, and
// the probes of callers who doubt it. It knows nothing of the stream: its connection reads it the
// counters, queues its pings, runs its timer and carries out its verdicts, through Link.
//
// The rule: a connection is alive while either direction makes progress (something arrives, or
// the peer takes more of our held-back bytes). Only proof answers a probe: the pong that carries
// the payload of a ping queued after the probe began (or of a later one). Pings wait in the
// connection's one write queue behind every frame queued before them, so such a pong means the
// peer read every frame written before the probe. While our bytes are held back (the ping behind
// them, in our queue or the kernel's), the peer taking more of them in the second half of the
// probe's limit starts the limit again instead of cutting: a live upload is not cut, but it
// answers nothing. Every ping carries a
// payload of this connection's own: a pong carrying anything else (a heartbeat, another client's
// number) changes nothing.
//
// Threads: none of its own, and no lock. Its connection calls it from the one strand the
// connection runs on, and it calls Link back only from within those calls. A probe's answer is
// handed to Link::answer after every change of state the call makes, so a caller answered right
// there finds it settled.
class Liveness {
public:
    using Clock = std::chrono::steady_clock;

    // What liveness needs of its connection.
    class Link {
    public:
        virtual ~Link() = default;
        // The connection's counters now.
        virtual Progress look() = 0;
        // Queues a ping carrying `payload` behind every frame queued so far, in the one queue of
        // the connection's writes. The connection reports pingLeaving() when it hands the ping to
        // the stream and pingWritten() when that write ends, in the order the pings were queued;
        // once a close has begun it may drop the ping (the probes waiting on it hear false at the end).
        virtual void queuePing(std::string payload) = 0;
        // Calls onTimer() at `at`, in place of any time asked for before; the clock's end: never.
        virtual void wakeAt(Clock::time_point at) = 0;
        // Hands a probe's answer to its caller.
        virtual void answer(std::function<void(bool)> answered, bool alive) = 0;
        // Ends the connection as timed out; `why` says what was seen. Ends this object (end()).
        virtual void cut(std::string why) = 0;
        // The size of the message being written, when one is.
        virtual std::optional<std::size_t> messageBeingWritten() = 0;
    };

    // `peer` names the connection in texts; `idleTimeout` nothing: no idle check.
    Liveness(Link& link, std::string peer, std::optional<Clock::duration> idleTimeout);

    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;

    // The connection opened: the idle check starts.
    void opened(Clock::time_point now);
    // A frame of the caller's joined the write queue.
    void frameQueued();
    // The ping at the head of the write queue is handed to the stream / its write ended.
    void pingLeaving();
    void pingWritten(Clock::time_point now);
    // A pong arrived. True when it answers probes: the connection then calls answerPonged() from a
    // handler of its own (never from inside the stream's read, where the pong was seen).
    bool pong(std::string_view payload);
    void answerPonged();
    // `limit`: nothing for none.
    void probe(Clock::time_point now, std::optional<Clock::duration> limit, std::function<void(bool)> answered);
    // A close began, ours or the peer's: it ends the connection within its own limit, so the idle
    // check stops and a probe's limit passing cuts nothing.
    void closing();
    void onTimer(Clock::time_point now);
    // The connection ended: every probe still waiting hears false. Nothing is asked of Link after.
    void end();

private:
    struct Probe {
        std::function<void(bool)> answered;
        Clock::time_point deadline;    // the clock's end: none
        Clock::time_point nextLookAt;  // from half-way into the limit
        Clock::duration limit;
        std::uint64_t ping;  // the number of the ping whose pong (or a later one's) answers it
        std::optional<Progress> lastLook;
    };

    std::uint64_t pingForProbe();
    std::uint64_t queuePing();
    bool pingPending() const { return pingsWritten_ < pingsQueued_; }
    std::string pingOutcome(Clock::time_point now);
    Clock::duration idleStep() const;
    // Returns the text of a cut, when the idle time has passed without progress.
    std::optional<std::string> idleCheck(Clock::time_point now, const Progress& current);
    void rearm();

    Link& link_;
    const std::string peer_;
    const std::optional<Clock::duration> idleTimeout_;
    const std::string token_;  // this connection's own part of every ping's payload

    bool idleRunning_ = false;
    bool closing_ = false;
    bool ended_ = false;
    Clock::time_point nextIdleLook_ = Clock::time_point::max();
    Clock::time_point lastLife_{};
    Progress lastLook_{};
    std::optional<Clock::time_point> idlePingAt_;  // the idle check's ping since the last sign of life
    std::optional<Clock::time_point> lastPingAt_;  // when the last ping was written

    std::uint64_t framesQueued_ = 0;
    std::uint64_t framesBeforeLastPing_ = 0;
    std::uint64_t pingsQueued_ = 0;   // numbers 1, 2, ... in queue order
    std::uint64_t pingsLeft_ = 0;     // handed to the stream
    std::uint64_t pingsWritten_ = 0;  // whose write ended
    std::deque<std::uint64_t> awaitingPong_;
    std::uint64_t pongedPing_ = 0;  // the latest ping answered
    std::vector<Probe> probes_;
};

}  // namespace platform::websocket
