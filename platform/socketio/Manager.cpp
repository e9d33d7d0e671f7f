/*
 * Connects a client to a Socket.IO server over one Engine.IO WebSocket shared by every namespace
 * socket the manager hands out. Sockets ask to connect, disconnect and emit through the manager;
 * the connection state in Engine is changed only by work run on the manager's queue through run(),
 * while mutex_ guards just the socket table and status_. The Delegate passes WebSocket callbacks
 * to Engine only for the current WebSocket; text frames go through onText to onPacket, and binary
 * events wait in pendingBinary for their attachment frames. A watchdog armed at open and on each
 * ping ends a silent connection, and lost() schedules a reconnection when options allow and some
 * socket still wants one. Generation counters turn stale timer callbacks into no-ops.
 */
#include "platform/socketio/Manager.hpp"

#include <algorithm>
#include <set>

#include "platform/core/Error.hpp"
#include "platform/core/Url.hpp"
#include "platform/json/Json.hpp"
#include "platform/log/Log.hpp"
#include "platform/log/Redact.hpp"
#include "platform/socketio/Packet.hpp"
#include "platform/websocket/WebSocket.hpp"

namespace platform::socketio {
namespace {

log::Logger& logger() { return log::platformLogger(); }

// What the server announces in its open packet, with the defaults of the reference server for
// members that are missing or unusable.
struct Handshake {
    std::string sid;
    std::chrono::milliseconds pingInterval{25000};
    std::chrono::milliseconds pingTimeout{20000};
    std::size_t maxPayload = 1000000;
};

// Returns nothing only when the payload is not a JSON object; a missing sid stays empty, and a
// missing, non-integer or non-positive number keeps its default, so {"pingInterval":0} still
// yields 25000 ms.
std::optional<Handshake> readHandshake(std::string_view payload) {
    const auto open = json::parseOrDiscard(payload);
    if (open.is_discarded() || !open.is_object()) return std::nullopt;
    Handshake handshake;
    if (open.contains("sid") && open["sid"].is_string()) handshake.sid = open["sid"].get<std::string>();
    // Rejects a value given as a string or a fraction as well as zero and negatives, so every
    // stored duration and limit is at least 1.
    const auto positive = [&](const char* key) -> std::optional<std::int64_t> {
        if (!open.contains(key) || !open[key].is_number_integer()) return std::nullopt;
        const auto value = open[key].get<std::int64_t>();
        return value > 0 ? std::optional(value) : std::nullopt;
    };
    if (auto v = positive("pingInterval")) handshake.pingInterval = std::chrono::milliseconds(*v);
    if (auto v = positive("pingTimeout")) handshake.pingTimeout = std::chrono::milliseconds(*v);
    // The cast runs only after the value was found positive, so it cannot wrap a negative number
    // into a huge limit.
    if (auto v = positive("maxPayload")) handshake.maxPayload = static_cast<std::size_t>(*v);
    return handshake;
}

// The Engine.IO message that carries a Socket.IO packet.
std::string engineMessage(std::string packet) {
    // The Socket.IO packet text is prefixed with the Engine.IO message type, so an encoded event
    // 2["chat","hi"] goes out as 42["chat","hi"].
    packet.insert(packet.begin(), '4');
    return packet;
}

// Gives one spelling per namespace: "" becomes "/", "chat" becomes "/chat", and "/chat" stays as
// it is, so socket("chat") and socket("/chat") share one entry.
std::string normalisedNamespace(const std::string& nsp) {
    if (nsp.empty()) return "/";
    return nsp.front() == '/' ? nsp : "/" + nsp;
}

// The WebSocket URL of the Engine.IO endpoint, or nothing for an unusable URL or path.
std::optional<UrlComponents> endpointFor(const UrlComponents& parts, const Options& options) {
    if (!parts.host || parts.host->empty()) return std::nullopt;
    const auto& scheme = parts.scheme;
    if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return std::nullopt;
    const bool tls = options.secure || scheme == "https" || scheme == "wss";
    const int port = parts.port.value_or(tls ? 443 : 80);
    // An explicit port in the URL may still be zero or negative.
    if (port <= 0) return std::nullopt;
    // The path is normalised to one leading and one trailing slash: an empty path becomes "/", and
    // "socket.io" becomes "/socket.io/".
    std::string path = options.path.empty() ? "/" : options.path;
    if (path.front() != '/') path = "/" + path;
    if (path.back() != '/') path += "/";
    // The bytes are read as unsigned, so spaces, control characters, DEL and every byte of a
    // multibyte UTF-8 sequence fail this test.
    const bool plain = std::all_of(path.begin(), path.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; });
    // The query is fixed below, so a path carrying its own query or fragment is refused rather
    // than merged.
    if (!plain || path.find_first_of("?#") != std::string::npos) return std::nullopt;
    UrlComponents endpoint;
    endpoint.scheme = tls ? "wss" : "ws";
    endpoint.host = parts.host;
    endpoint.port = port;
    endpoint.path = std::move(path);
    // Pins protocol version 4 and the WebSocket transport, so the handshake starts directly on
    // this socket with no polling phase.
    endpoint.query = "EIO=4&transport=websocket";
    if (!websocket::WebSocket::accepts(endpoint)) return std::nullopt;
    return endpoint;
}

// How an engine frame shows in a debug line: the packet's data with secrets masked, never raw text.
std::string describePacket(const Packet& packet) {
    std::string text = "type ";
    text += std::to_string(static_cast<int>(packet.type));
    text += " on ";
    text += packet.nsp;
    if (!packet.data.is_null()) {
        text += ' ';
        text += log::redactedDump(packet.data);
    }
    return text;
}

}  // namespace

// The connection state. Touched on the manager's queue only.
struct Manager::Engine {
    // Moves closed, then opening (connect called), then handshaking (WebSocket open, waiting for
    // the open packet), then open (handshake read); retire() returns it to closed from any state.
    enum class State { closed, opening, handshaking, open };

    State state = State::closed;
    // The only WebSocket whose callbacks count; the Delegate ignores frames from any other, and a
    // close of any other is handled through `closing` or dropped.
    std::shared_ptr<websocket::WebSocket> ws;
    // Closed by us; kept until their close is reported so that the close handshake can finish.
    std::vector<std::shared_ptr<websocket::WebSocket>> closing;
    std::shared_ptr<Delegate> delegate;
    Handshake handshake;
    // Each arm increments watchdogGeneration, and the timer's callback acts only if its captured
    // generation is still the latest, so a replaced or retired watchdog firing late does nothing.
    rx::Disposable watchdog;
    std::uint64_t watchdogGeneration = 0;
    rx::Disposable reconnectTimer;
    std::uint64_t reconnectGeneration = 0;
    // True from scheduleReconnect until an open packet arrives or close() stops it; while set,
    // socketConnect does not open a second connection.
    bool reconnecting = false;
    // Counts the opens made by reconnectNow since the last successful open, and is reported in
    // each "reconnectAttempt" event.
    int attempts = 0;
    std::set<std::string> joined;  // namespaces whose CONNECT went out on this connection
    // A binary event or ack whose text frame arrived, waiting until `attachments` holds as many
    // binary frames as it announced.
    std::optional<Packet> pendingBinary;
    std::vector<Data> attachments;

    // Handlers of the engine's events, implemented below.
    static void open(Manager& m);
    static void lost(Manager& m, const std::string& reason);
    static void close(Manager& m);
    static void retire(Manager& m);
    static void armWatchdog(Manager& m);
    static void scheduleReconnect(Manager& m);
    static void reconnectNow(Manager& m, std::uint64_t generation);
    static void sendText(Manager& m, std::string text);
    static void sendConnect(Manager& m, const std::shared_ptr<Socket>& socket);
    static void onText(Manager& m, const std::string& text);
    static void onBinary(Manager& m, Data data);
    static void onPacket(Manager& m, Packet packet);
    static void deliverEvent(Manager& m, Packet packet);
    static std::shared_ptr<Socket> socketFor(Manager& m, const std::string& nsp);
};

class Manager::Delegate final : public websocket::WebSocketDelegate {
public:
    explicit Delegate(std::weak_ptr<Manager> manager) : manager_(std::move(manager)) {}

    // Runs only for the current WebSocket, so a late open of a retired one changes nothing.
    void webSocketDidOpen(websocket::WebSocket& socket) override {
        withCurrent(socket, [](Manager& m) {
            m.engine_->state = Engine::State::handshaking;
            // A server that never sends its open packet is treated like one that stops pinging.
            Engine::armWatchdog(m);
        });
    }

    // Cannot use withCurrent: a retired WebSocket's close must also be matched, to release it from
    // `closing` without counting as a lost connection.
    void webSocketDidClose(websocket::WebSocket& socket, std::exception_ptr error) override {
        auto manager = manager_.lock();
        if (!manager) return;
        auto& engine = *manager->engine_;
        auto closing = std::find_if(engine.closing.begin(), engine.closing.end(),
                                    [&](const auto& ws) { return ws.get() == &socket; });
        if (closing != engine.closing.end()) {
            engine.closing.erase(closing);
            return;
        }
        if (engine.ws.get() != &socket) return;
        // Cleared before lost() so that retire() does not disconnect this already closed WebSocket
        // again and park it in `closing`.
        engine.ws.reset();
        Engine::lost(*manager, describe(error));
    }

    void webSocketDidReceiveText(websocket::WebSocket& socket, const std::string& text) override {
        withCurrent(socket, [&](Manager& m) { Engine::onText(m, text); });
    }

    void webSocketDidReceiveBinary(websocket::WebSocket& socket, Data data) override {
        withCurrent(socket, [&](Manager& m) { Engine::onBinary(m, std::move(data)); });
    }

private:
    // Drops the callback once the manager is gone or the WebSocket has been replaced or retired.
    template <class F>
    void withCurrent(websocket::WebSocket& socket, F&& f) {
        auto manager = manager_.lock();
        if (!manager || manager->engine_->ws.get() != &socket) return;
        f(*manager);
    }

    std::weak_ptr<Manager> manager_;
};

// --- creation and the public face ---------------------------------------------------------------

std::shared_ptr<Manager> Manager::create(const std::string& url, Options options) {
    const auto parts = UrlComponents::parse(url);
    if (!parts) return nullptr;
    return make(url, *parts, std::move(options));
}

std::shared_ptr<Manager> Manager::create(const UrlComponents& url, Options options) {
    auto text = url.string();
    // Nothing is created when the components cannot be rendered back to text.
    if (!text) return nullptr;
    return make(std::move(*text), url, std::move(options));
}

// Fails, returning null, when the URL has no usable endpoint. The Delegate is created only after
// the shared_ptr exists, because it keeps a weak reference to the manager that the constructor
// could not form.
std::shared_ptr<Manager> Manager::make(std::string text, const UrlComponents& url, Options options) {
    auto endpoint = endpointFor(url, options);
    if (!endpoint) return nullptr;
    // The endpoint's text is used in log lines only; failing to render it also refuses the
    // manager.
    auto display = endpoint->string();
    if (!display) return nullptr;
    auto manager = std::shared_ptr<Manager>(
        new Manager(std::move(text), std::move(*endpoint), std::move(*display), std::move(options)));
    manager->engine_->delegate = std::make_shared<Delegate>(manager);
    return manager;
}

Manager::Manager(std::string url, UrlComponents endpointUrl, std::string endpoint, Options options)
    : url_(std::move(url)),
      endpointUrl_(std::move(endpointUrl)),
      endpoint_(std::move(endpoint)),
      options_(std::move(options)),
      queue_(dispatch::ioQueue("platform.socketio")),
      scheduler_(options_.scheduler ? options_.scheduler : rx::SerialDispatchQueueScheduler::create(queue_)),
      engine_(std::make_unique<Engine>()) {}

// Timer callbacks also hold only weak references, so one already queued finds no manager and does
// nothing.
Manager::~Manager() {
    engine_->watchdog.dispose();
    engine_->reconnectTimer.dispose();
    // Dropping the WebSocket closes it without calling back.
}

// Returns the live Socket for the namespace, creating one when there is none or the previous one
// has expired; the same namespace always yields the same object while someone holds it.
std::shared_ptr<Socket> Manager::socket(const std::string& nsp) {
    const auto name = normalisedNamespace(nsp);
    std::lock_guard lock(mutex_);
    if (auto existing = sockets_[name].lock()) return existing;
    auto created = std::shared_ptr<Socket>(new Socket(shared_from_this(), name));
    sockets_[name] = created;
    return created;
}

// Copies the live sockets under mutex_ and calls them after releasing it, since std::mutex is not
// re-entrant and disconnect may call back into the manager.
void Manager::disconnect() {
    std::vector<std::shared_ptr<Socket>> all;
    {
        std::lock_guard lock(mutex_);
        for (auto& [name, weak] : sockets_)
            if (auto socket = weak.lock()) all.push_back(std::move(socket));
    }
    for (auto& socket : all) socket->disconnect();
}

Status Manager::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

// The manager is held weakly, so work queued before it is destroyed is dropped rather than run
// against a dead object.
void Manager::run(std::function<void(Manager&)> work) {
    queue_->async([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// Also erases entries whose Socket has expired, which is the only place the table shrinks.
std::vector<std::shared_ptr<Socket>> Manager::liveSockets() {
    std::vector<std::shared_ptr<Socket>> live;
    std::lock_guard lock(mutex_);
    for (auto it = sockets_.begin(); it != sockets_.end();) {
        if (auto socket = it->second.lock()) {
            live.push_back(std::move(socket));
            ++it;
        } else {
            it = sockets_.erase(it);
        }
    }
    return live;
}

bool Manager::anySocketWantsConnection() {
    const auto live = liveSockets();
    return std::any_of(live.begin(), live.end(), [](const auto& s) { return s->wantsConnection(); });
}

// --- requests from sockets ------------------------------------------------------------------------

void Manager::socketConnect(std::shared_ptr<Socket> socket) {
    // A socket that stopped connecting before the queue reached this is left alone; an open
    // connection sends its CONNECT at once, and a closed one with no reconnection pending is
    // opened.
    run([socket = std::move(socket)](Manager& m) {
        if (socket->status() != Status::connecting) return;
        auto& engine = *m.engine_;
        if (engine.state == Engine::State::open)
            Engine::sendConnect(m, socket);
        else if (engine.state == Engine::State::closed && !engine.reconnecting)
            Engine::open(m);
        // Otherwise the connection under way, or the pending reconnection, joins it when open.
    });
}

// DISCONNECT is sent only for a namespace whose CONNECT went out on this connection, and the
// "disconnect" event only for a socket that had been connected. The connection is closed once no
// socket wants one.
void Manager::socketDisconnect(std::shared_ptr<Socket> socket, Status previous) {
    run([socket = std::move(socket), previous](Manager& m) {
        auto& engine = *m.engine_;
        if (engine.state == Engine::State::open && engine.joined.erase(socket->nsp()) > 0)
            Engine::sendText(m, engineMessage(encodeDisconnect(socket->nsp())));
        if (previous == Status::connected) socket->dispatch("disconnect", {Json("io client disconnect")});
        if (!m.anySocketWantsConnection()) Engine::close(m);
    });
}

// Does what socketDisconnect does for a socket that no longer exists, keyed by its namespace, with
// no event left to dispatch.
void Manager::socketGone(const std::string& nsp) {
    run([nsp](Manager& m) {
        auto& engine = *m.engine_;
        if (engine.state == Engine::State::open && engine.joined.erase(nsp) > 0)
            Engine::sendText(m, engineMessage(encodeDisconnect(nsp)));
        if (!m.anySocketWantsConnection()) Engine::close(m);
    });
}

// Encodes on the caller's thread; sending and any refusal happen on the manager's queue, so a
// failure handler never runs inside the emit call.
void Manager::socketEmit(std::shared_ptr<Socket> socket, std::string event, std::vector<Json> items,
                         Socket::EmitFailure onFailure) {
    // On the queue: to the emitter's failure handler, or as the socket's "error" event.
    auto refuse = [](const std::shared_ptr<Socket>& socket, const Socket::EmitFailure& onFailure, const EmitError& error) {
        if (!onFailure) {
            socket->dispatch("error", {Json(error.description())});
            return;
        }
        try {
            onFailure(error);
        } catch (...) {
            const auto what = describe(std::current_exception());
            logger().error([&] { return "Socket.IO emit failure handler of \"" + error.event() + "\" threw: " + what; });
        }
    };
    EncodedPacket encoded;
    try {
        encoded = encodeEvent(socket->nsp(), event, items);
    } catch (const std::exception& e) {
        EmitError error(EmitError::Kind::unwritable, event, e.what());
        logger().error([&] { return "Socket.IO " + error.description(); });
        // Queued even though the failure is already known, so the handler runs on the queue after
        // emit has returned, as the other refusals do.
        run([socket = std::move(socket), onFailure = std::move(onFailure), error = std::move(error), refuse](Manager&) {
            refuse(socket, onFailure, error);
        });
        return;
    }
    auto send = [socket = std::move(socket), event = std::move(event), encoded = std::move(encoded),
                 onFailure = std::move(onFailure), refuse](Manager& m) mutable {
        auto& engine = *m.engine_;
        // Checked when the send runs on the queue, not at emit time, since the connection may have
        // dropped in between.
        if (socket->status() != Status::connected || engine.state != Engine::State::open || !engine.ws) {
            EmitError error(EmitError::Kind::notConnected, event, "not connected");
            logger().debug([&] { return "Socket.IO " + error.description(); });
            refuse(socket, onFailure, error);
            return;
        }
        // The server closes the connection on a frame over its limit: refuse it here and keep the
        // connection for everything else.
        std::size_t largest = encoded.text.size() + 1;
        // The text frame counts one byte more for the '4' prefix, and each attachment is its own
        // frame. With the default limit, text of 999999 bytes makes 1000000 and passes, while one
        // byte more is refused.
        for (const auto& binary : encoded.binaries) largest = std::max(largest, binary.size());
        if (largest > engine.handshake.maxPayload) {
            EmitError error(EmitError::Kind::tooLarge, event,
                            "a frame of " + std::to_string(largest) + " bytes exceeds the server's limit of " +
                                std::to_string(engine.handshake.maxPayload));
            logger().error([&] { return "Socket.IO " + error.description(); });
            refuse(socket, onFailure, error);
            return;
        }
        logger().debug([&] {
            // Decodes the text again only to describe it with secrets masked.
            const auto packet = Packet::decode(encoded.text);
            return "Socket.IO -> " + (packet ? describePacket(*packet) : std::string("event")) + " with " +
                   std::to_string(encoded.binaries.size()) + " attachment(s)";
        });
        // The text frame goes first and its attachments follow in order, which is also the order
        // onBinary expects on receipt.
        engine.ws->write(engineMessage(std::move(encoded.text)));
        for (auto& binary : encoded.binaries) engine.ws->write(std::move(binary));
    };
    // A handler answering an event is already on the queue: send at once rather than queue again.
    if (queue_->isCurrent())
        send(*this);
    else
        run(std::move(send));
}

// --- the engine -----------------------------------------------------------------------------------

void Manager::Engine::open(Manager& m) {
    // Builds a fresh WebSocket for each attempt, with callbacks on the manager's queue so that
    // they touch the engine state only there.
    auto& engine = *m.engine_;
    websocket::WebSocket::Options options;
    options.allowSelfSignedCertificates = m.options_.selfSigned;
    options.callbackQueue = m.queue_;
    // The server's heartbeat is the judge of an engine connection ("ping timeout"): a probe of the
    // WebSocket's own would second-guess it on a different clock.
    options.idleTimeout = std::chrono::milliseconds::zero();
    engine.ws = websocket::WebSocket::create(m.endpointUrl_, std::move(options));
    // The delegate is set before connect(), so no early callback can be missed.
    engine.ws->setDelegate(engine.delegate);
    engine.state = State::opening;
    {
        std::lock_guard lock(m.mutex_);
        m.status_ = Status::connecting;
    }
    logger().debug([&] { return "Socket.IO connecting to " + m.endpoint_; });
    engine.ws->connect();
}

// Ends the connection's resources but not reconnection or status. The WebSocket is closed normally
// and kept in `closing` until its close arrives; bumping watchdogGeneration makes a watchdog
// already firing do nothing, and namespaces and partial binary packets belong to this connection
// only.
void Manager::Engine::retire(Manager& m) {
    auto& engine = *m.engine_;
    if (engine.ws) {
        engine.ws->disconnect(std::nullopt, websocket::closeCode::normal);
        engine.closing.push_back(std::move(engine.ws));
        engine.ws.reset();
    }
    engine.state = State::closed;
    engine.watchdog.dispose();
    ++engine.watchdogGeneration;
    engine.joined.clear();
    engine.pendingBinary.reset();
    engine.attachments.clear();
}

// Also stops any pending reconnection, so a timer already firing finds a newer generation and does
// nothing.
void Manager::Engine::close(Manager& m) {
    auto& engine = *m.engine_;
    engine.reconnectTimer.dispose();
    ++engine.reconnectGeneration;
    engine.reconnecting = false;
    engine.attempts = 0;
    // Active means a connection or handshake was under way or a WebSocket was still present.
    const bool wasActive = engine.state != State::closed || engine.ws;
    retire(m);
    {
        std::lock_guard lock(m.mutex_);
        // A manager that never started stays notConnected when closed while idle; every other case
        // reports disconnected.
        if (m.status_ != Status::notConnected || wasActive) m.status_ = Status::disconnected;
    }
}

// With reconnection on, a connected socket moves to connecting; without it, to disconnected, with
// a "disconnect" event either way. A socket still connecting gets "error" and stays connecting
// only if reconnection is on.
void Manager::Engine::lost(Manager& m, const std::string& reason) {
    auto& engine = *m.engine_;
    retire(m);
    logger().debug([&] { return "Socket.IO connection to " + m.endpoint_ + " ended: " + reason; });

    const bool reconnects = m.options_.reconnects;
    const auto after = reconnects ? Status::connecting : Status::disconnected;
    std::vector<std::pair<std::shared_ptr<Socket>, std::string>> events;
    for (auto& socket : m.liveSockets()) {
        if (socket->transition(Status::connected, after)) {
            events.emplace_back(socket, "disconnect");
        } else if (socket->status() == Status::connecting) {
            events.emplace_back(socket, "error");
            if (!reconnects) socket->transition(Status::connecting, Status::disconnected);
        }
    }

    const bool again = reconnects && m.anySocketWantsConnection();
    // True only for the first loss of a series: a failed attempt during reconnection does not emit
    // "reconnect" again.
    const bool starting = again && !engine.reconnecting;
    // The timer is set before any handler runs: a handler may disconnect, and that must find the
    // reconnection in place to stop it.
    if (again) {
        scheduleReconnect(m);
    } else {
        engine.reconnecting = false;
        std::lock_guard lock(m.mutex_);
        m.status_ = Status::disconnected;
    }
    // Events go out only after state, status and timer are settled, so handlers see the final
    // state.
    for (auto& [socket, event] : events) socket->dispatch(event, {Json(reason)});
    if (starting) {
        for (auto& socket : m.liveSockets())
            if (socket->status() == Status::connecting) socket->dispatch("reconnect", {Json(reason)});
    }
}

// The timer fires on the scheduler and hops back onto the queue through run(); the captured
// generation lets a cancelled or replaced timer do nothing.
void Manager::Engine::scheduleReconnect(Manager& m) {
    auto& engine = *m.engine_;
    engine.reconnecting = true;
    {
        std::lock_guard lock(m.mutex_);
        m.status_ = Status::connecting;
    }
    engine.reconnectTimer.dispose();
    const auto generation = ++engine.reconnectGeneration;
    engine.reconnectTimer = m.scheduler_->scheduleAfter(
        m.options_.reconnectWait, [weak = m.weak_from_this(), generation] {
            if (auto self = weak.lock())
                self->run([generation](Manager& mm) { reconnectNow(mm, generation); });
        });
}

void Manager::Engine::reconnectNow(Manager& m, std::uint64_t generation) {
    auto& engine = *m.engine_;
    // Drops a stale or cancelled timer.
    if (generation != engine.reconnectGeneration || !engine.reconnecting) return;
    if (!m.anySocketWantsConnection()) {
        close(m);
        return;
    }
    // A connection already under way, whether opening or handshaking, needs no new attempt.
    if (engine.state != State::closed) return;
    ++engine.attempts;
    open(m);
    for (auto& socket : m.liveSockets())
        if (socket->status() == Status::connecting) socket->dispatch("reconnectAttempt", {Json(engine.attempts)});
}

// The limit is pingInterval plus pingTimeout: 25000 + 20000 = 45000 ms with the defaults. Armed at
// WebSocket open, a handshake not yet read uses the defaults, or the values from the previous
// connection, since retire() keeps them.
void Manager::Engine::armWatchdog(Manager& m) {
    auto& engine = *m.engine_;
    engine.watchdog.dispose();
    const auto generation = ++engine.watchdogGeneration;
    const auto limit = engine.handshake.pingInterval + engine.handshake.pingTimeout;
    engine.watchdog = m.scheduler_->scheduleAfter(limit, [weak = m.weak_from_this(), generation] {
        if (auto self = weak.lock()) {
            self->run([generation](Manager& mm) {
                auto& e = *mm.engine_;
                // A watchdog of a retired connection, or one replaced by a newer arm, ends
                // nothing.
                if (generation != e.watchdogGeneration || e.state == State::closed) return;
                lost(mm, "ping timeout");
            });
        }
    });
}

void Manager::Engine::sendText(Manager& m, std::string text) {
    auto& engine = *m.engine_;
    // Without a WebSocket the text is dropped silently.
    if (engine.ws) engine.ws->write(std::move(text));
}

void Manager::Engine::sendConnect(Manager& m, const std::shared_ptr<Socket>& socket) {
    const auto auth = socket->auth();
    logger().debug([&] {
        return "Socket.IO -> connect " + socket->nsp() + (auth ? " with " + log::redactedDump(*auth) : "");
    });
    // Recorded before sending, so that a later disconnect knows a DISCONNECT is owed for this
    // namespace.
    m.engine_->joined.insert(socket->nsp());
    sendText(m, engineMessage(encodeConnect(socket->nsp(), auth)));
}

std::shared_ptr<Socket> Manager::Engine::socketFor(Manager& m, const std::string& nsp) {
    std::lock_guard lock(m.mutex_);
    const auto it = m.sockets_.find(nsp);
    // Does not prune: an expired entry simply yields null.
    return it == m.sockets_.end() ? nullptr : it->second.lock();
}

void Manager::Engine::onText(Manager& m, const std::string& text) {
    auto& engine = *m.engine_;
    // Any text frame ends the wait for attachments, so the incomplete packet is discarded rather
    // than mixed with later frames.
    if (engine.pendingBinary) {
        logger().debug([] { return "Socket.IO packet dropped: a text frame came before all its attachments"; });
        engine.pendingBinary.reset();
        engine.attachments.clear();
    }
    // The first character is the Engine.IO packet type; an empty frame maps to '\0' and ends up in
    // the default drop.
    const char type = text.empty() ? '\0' : text[0];
    switch (type) {
        case '0': {
            // An open packet outside the handshake falls through to the "unexpected" log below.
            if (engine.state != State::handshaking) break;
            const auto handshake = readHandshake(std::string_view(text).substr(1));
            if (!handshake) {
                logger().debug([] { return "Socket.IO open packet dropped: unreadable"; });
                // State stays handshaking; the watchdog armed at WebSocket open will end the
                // attempt if no readable open packet follows.
                return;
            }
            engine.handshake = *handshake;
            engine.state = State::open;
            engine.reconnecting = false;
            engine.attempts = 0;
            {
                std::lock_guard lock(m.mutex_);
                m.status_ = Status::connected;
            }
            armWatchdog(m);
            logger().debug([&] {
                return "Socket.IO open to " + m.endpoint_ + " (ping " + std::to_string(handshake->pingInterval.count()) +
                       "+" + std::to_string(handshake->pingTimeout.count()) + " ms, max payload " +
                       std::to_string(handshake->maxPayload) + ")";
            });
            bool any = false;
            for (auto& socket : m.liveSockets()) {
                if (socket->status() != Status::connecting) continue;
                sendConnect(m, socket);
                any = true;
            }
            // Every socket stopped connecting while the handshake ran, so the fresh connection is
            // closed at once.
            if (!any) close(m);
            return;
        }
        case '1':
            lost(m, "server closed the connection");
            return;
        case '2': {
            // The server pings, the client answers ("2probe" gets "3probe").
            std::string pong = text;
            pong[0] = '3';
            sendText(m, std::move(pong));
            // During the handshake the watchdog is left alone, so pings alone cannot keep a
            // connection without an open packet alive.
            if (engine.state == State::open) armWatchdog(m);
            return;
        }
        case '3':
        // Pongs and noops carry nothing to act on.
        case '6':
            return;
        case '4': {
            // Messages before the handshake completes fall through to the "unexpected" log.
            if (engine.state != State::open) break;
            auto packet = Packet::decode(std::string_view(text).substr(1));
            if (!packet) {
                logger().error([&] {
                    return "Socket.IO packet dropped: malformed or nested too deeply (" + std::to_string(text.size()) +
                           " bytes)";
                });
                return;
            }
            onPacket(m, std::move(*packet));
            return;
        }
        default:
            break;
    }
    logger().debug([&] { return "Socket.IO frame dropped: unexpected (" + std::to_string(text.size()) + " bytes)"; });
}

void Manager::Engine::onBinary(Manager& m, Data data) {
    auto& engine = *m.engine_;
    if (!engine.pendingBinary) {
        logger().debug([&] { return "Socket.IO binary frame dropped: no packet awaits it (" + std::to_string(data.size()) + " bytes)"; });
        return;
    }
    engine.attachments.push_back(std::move(data));
    // Keeps collecting until the count announced by the packet is reached; each frame is stored in
    // arrival order.
    if (engine.attachments.size() < engine.pendingBinary->attachments) return;
    auto packet = std::move(*engine.pendingBinary);
    auto frames = std::move(engine.attachments);
    engine.pendingBinary.reset();
    engine.attachments.clear();
    if (!packet.resolveAttachments(frames)) {
        logger().debug([] {
            return "Socket.IO packet dropped: a placeholder names no attachment, or too many name one again";
        });
        return;
    }
    // A binary ack is consumed here but delivered to nobody, as plain acks are in onPacket.
    if (packet.type == Packet::Type::binaryEvent) deliverEvent(m, std::move(packet));
}

void Manager::Engine::onPacket(Manager& m, Packet packet) {
    auto& engine = *m.engine_;
    logger().debug([&] { return "Socket.IO <- " + describePacket(packet); });
    auto socket = socketFor(m, packet.nsp);
    switch (packet.type) {
        case Packet::Type::connect:
            // Only a socket still connecting becomes connected; a duplicate or unexpected CONNECT
            // changes nothing.
            if (socket && socket->transition(Status::connecting, Status::connected))
                socket->dispatch("connect", {Json(packet.nsp)});
            return;
        case Packet::Type::disconnect:
            // Erased so that a later socketDisconnect sends no DISCONNECT for a namespace the
            // server already left.
            engine.joined.erase(packet.nsp);
            if (socket) {
                if (socket->transition(Status::connected, Status::disconnected))
                    socket->dispatch("disconnect", {Json("io server disconnect")});
                else
                    socket->transition(Status::connecting, Status::disconnected);
            }
            if (!m.anySocketWantsConnection()) close(m);
            return;
        case Packet::Type::connectError:
            engine.joined.erase(packet.nsp);
            // The server's error payload becomes the argument of the socket's "error" event.
            if (socket && socket->transition(Status::connecting, Status::disconnected))
                socket->dispatch("error", {packet.data});
            if (!m.anySocketWantsConnection()) close(m);
            return;
        case Packet::Type::event:
            deliverEvent(m, std::move(packet));
            return;
        case Packet::Type::binaryEvent:
        case Packet::Type::binaryAck:
            // A binary packet announcing no attachments needs no further frames and is handled at
            // once.
            if (packet.attachments == 0) {
                if (packet.type == Packet::Type::binaryEvent) deliverEvent(m, std::move(packet));
                return;
            }
            // The binary frames that follow are collected by onBinary until the announced count
            // arrives.
            engine.pendingBinary = std::move(packet);
            engine.attachments.clear();
            engine.attachments.reserve(engine.pendingBinary->attachments);
            return;
        case Packet::Type::ack:
            return;
    }
}

void Manager::Engine::deliverEvent(Manager& m, Packet packet) {
    auto socket = socketFor(m, packet.nsp);
    // Events for an unknown, expired or not yet connected namespace are logged and dropped.
    if (!socket || socket->status() != Status::connected) {
        logger().debug([&] { return "Socket.IO event dropped: namespace " + packet.nsp + " is not connected"; });
        return;
    }
    const auto name = packet.eventName();
    socket->dispatch(name, std::move(packet).takeEventItems());
}

}  // namespace platform::socketio
