#include <utility>  // before Asio: C++20 build of Boost 1.74 needs std::exchange declared

// The only translation unit that instantiates Beast and Asio-SSL: both are expensive to compile,
// so the rest of the tree sees the small interface of WebSocket.hpp alone.
#include "platform/websocket/WebSocket.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <limits>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/dispatch/Executor.hpp"
#include "platform/core/Url.hpp"
#include "platform/log/Log.hpp"
#include "platform/log/Redact.hpp"
#include "platform/websocket/Liveness.hpp"

namespace platform::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

// Where a client connects, worked out once from its URL.
struct WebSocket::Target {
    bool tls = false;
    std::string host;        // without IPv6 brackets
    bool hostIsAddress = false;
    std::string port;
    std::string hostHeader;  // host[:port] as the Host header carries it
    std::string resource;    // path and query of the upgrade request
    std::string display;     // scheme, host, port and path: what log lines show (never the query)
};

namespace {

log::Logger& logger() { return log::platformLogger(); }

// Incoming messages larger than this end the connection (close 1009) instead of exhausting memory.
constexpr std::size_t kMaxMessageSize = 64 * 1024 * 1024;
constexpr std::size_t kWriteBufferSize = 256 * 1024;
// How long a client that is destroyed waits for the server to complete the close handshake.
constexpr std::chrono::milliseconds kAbandonCloseTimeout{2000};

using Clock = std::chrono::steady_clock;

// A caller's time limit as the timers count it; nothing for one longer than the steady clock can
// count (a "never" such as milliseconds::max() or a thousand years), so that neither the
// conversion nor a deadline computed from it overflows. Less than zero is zero.
std::optional<Clock::duration> clockDelay(std::chrono::milliseconds delay) {
    constexpr auto longest = std::chrono::floor<std::chrono::milliseconds>(Clock::duration::max());
    if (delay > longest) return std::nullopt;
    return std::chrono::duration_cast<Clock::duration>(std::max(delay, std::chrono::milliseconds::zero()));
}

// What the kernel counts for a connection's TCP socket. Liveness is judged on these rather than on
// write completions: a write completes once the kernel has the bytes, which on a dead path it keeps
// taking until its send buffer is full.
struct TcpCounters {
    std::uint64_t acked = 0;     // our bytes the peer has acknowledged
    std::uint64_t received = 0;  // bytes received from the peer
    std::uint64_t heldBack = 0;  // our bytes the kernel holds unsent: the peer's window (or the path) is full
};

#if defined(__linux__)
// The kernel's tcp_info goes on past the part the C library declares. The structure only ever
// grows at its end, so these fields keep their places; a kernel too old to fill them says so
// through the length it returns.
struct KernelTcpInfo {
    ::tcp_info declared;
    std::uint64_t pacingRate;
    std::uint64_t maxPacingRate;
    std::uint64_t bytesAcked;
    std::uint64_t bytesReceived;
    std::uint32_t segmentsOut;
    std::uint32_t segmentsIn;
    std::uint32_t notSentBytes;
};
static_assert(offsetof(KernelTcpInfo, bytesAcked) == 120 && offsetof(KernelTcpInfo, notSentBytes) == 144,
              "tcp_info fields must sit where the kernel writes them");
#endif

std::optional<TcpCounters> tcpCounters(int socket) {
#if defined(__linux__)
    KernelTcpInfo info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    if (length < offsetof(KernelTcpInfo, notSentBytes) + sizeof info.notSentBytes) return std::nullopt;
    return TcpCounters{info.bytesAcked, info.bytesReceived, info.notSentBytes};
#else
    (void)socket;
    return std::nullopt;
#endif
}

// A subprotocol is an HTTP token (RFC 6455, 4.1 and RFC 7230, 3.2.6).
bool isToken(const std::string& text) {
    static const std::string separators = "()<>@,;:\\\"/[]?={} \t";
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c > 0x20 && c < 0x7F && separators.find(static_cast<char>(c)) == std::string::npos;
    });
}

bool isHostText(const std::string& host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
    });
}

std::unique_ptr<WebSocket::Target> makeTarget(const UrlComponents& url) {
    const auto* parts = &url;
    if (!parts->host || !isHostText(*parts->host) || parts->user) return nullptr;
    auto target = std::make_unique<WebSocket::Target>();
    if (parts->scheme == "wss" || parts->scheme == "https")
        target->tls = true;
    else if (parts->scheme != "ws" && parts->scheme != "http")
        return nullptr;
    const auto port = parts->effectivePort();
    if (!port || *port <= 0) return nullptr;
    target->host = *parts->host;
    error_code ec;
    asio::ip::make_address(target->host, ec);
    target->hostIsAddress = !ec;
    target->port = std::to_string(*port);
    const bool v6 = target->host.find(':') != std::string::npos;
    if (v6 && !target->hostIsAddress) return nullptr;
    const auto bracketed = v6 ? "[" + target->host + "]" : target->host;
    const bool defaultPort = *port == (target->tls ? 443 : 80);
    target->hostHeader = defaultPort ? bracketed : bracketed + ":" + target->port;
    const std::string path = parts->path.empty() ? "/" : parts->path;
    if (path.front() != '/') return nullptr;
    target->resource = parts->query ? path + "?" + *parts->query : path;
    target->display = std::string(target->tls ? "wss" : "ws") + "://" + bracketed + ":" + target->port + path;
    return target;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Certificate chain faults a client that accepts self-signed certificates lets pass. Everything
// else (a name that does not match, an expired or not yet valid certificate, a bad signature)
// still fails the handshake.
bool isUntrustedIssuer(int error) {
    switch (error) {
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_INVALID_CA:
            return true;
        default:
            return false;
    }
}

// The network thread outlives main(): a connection closed just before the process ends is still
// being torn down there while exit handlers run. The TLS library's own clean-up at exit would free
// the locks and tables that teardown uses, so it is told, before its first use, to leave its
// state in place (the system reclaims it with the process).
void keepTlsLibraryPastExit() {
    static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    (void)done;
}

// What a message is read into (a dynamic buffer for the stream): a Data, so that a binary message
// is handed on as it came off the socket, without a copy. Beast reads a large frame's payload
// straight into it. (Growing a Data zero-fills the bytes the socket then writes: cheaper than the
// copy out of a separate read buffer that it replaces.)
class MessageBuffer {
public:
    using const_buffers_type = asio::const_buffer;
    using mutable_buffers_type = asio::mutable_buffer;

    explicit MessageBuffer(std::size_t limit) : limit_(limit) {}

    std::size_t size() const { return size_; }
    std::size_t max_size() const { return limit_; }
    std::size_t capacity() const { return bytes_.capacity(); }
    const_buffers_type data() const { return {bytes_.data(), size_}; }

    mutable_buffers_type prepare(std::size_t n) {
        if (n > limit_ - size_) throw std::length_error("WebSocket message buffer full");
        // Only bytes never handed out before are zero-filled: the stream asks for a kilobyte or so
        // before each read, and clearing it for every small message would cost more than the copy.
        if (bytes_.size() < size_ + n) bytes_.resize(size_ + n);
        return {bytes_.data() + size_, n};
    }
    void commit(std::size_t n) {
        n = std::min(n, bytes_.size() - size_);
        size_ += n;
        committed_ += n;
    }
    void consume(std::size_t n) {
        n = std::min(n, size_);
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
        size_ -= n;
    }

    // The message as bytes; the buffer starts afresh.
    Data takeBinary() {
        bytes_.resize(size_);
        size_ = 0;
        return std::exchange(bytes_, Data());
    }
    // The message as text; the buffer keeps its memory (and the bytes in it) for the next one.
    std::string takeText() {
        std::string text(reinterpret_cast<const char*>(bytes_.data()), size_);
        size_ = 0;
        return text;
    }

    // Every byte read into the buffer so far: a message arriving in parts shows life before its end.
    std::uint64_t committed() const { return committed_; }

private:
    Data bytes_;
    std::size_t size_ = 0;
    std::size_t limit_;
    std::uint64_t committed_ = 0;
};

}  // namespace

// The strand of the network thread the sessions of a client run on: the callback queue's own when
// it is a queue of that thread, so that a message goes from the socket to the delegate in one go.
struct WebSocket::Strand {
    dispatch::IoStrand executor;
};

void WebSocket::deliverAnswer(std::function<void(bool)> answered, bool alive) {
    if (inlineDelivery_ && strand_->executor.running_in_this_thread()) {
        auto item = [&] { answered(alive); };
        dispatch::runAsItem(*options_.callbackQueue, std::ref(item));
        return;
    }
    options_.callbackQueue->async([answered = std::move(answered), alive] { answered(alive); });
}

template <class Call>
void WebSocket::deliver(Call call) {
    const auto delegateOf = [](WebSocket& socket) {
        std::lock_guard lock(socket.mutex_);
        return socket.delegate_.lock();
    };
    // Sessions report from their own completion handlers, on the strand and inside no item of the
    // callback queue: when that strand is the queue's, the delivery is an item of it run right here,
    // and nothing of it is copied or allocated (the work handed over is a reference).
    if (inlineDelivery_ && strand_->executor.running_in_this_thread()) {
        const auto delegate = delegateOf(*this);
        if (!delegate) return;
        auto item = [&] { call(*delegate, *this); };
        dispatch::runAsItem(*options_.callbackQueue, std::ref(item));
        return;
    }
    options_.callbackQueue->async([weak = weak_from_this(), call = std::move(call), delegateOf]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (const auto delegate = delegateOf(*self)) call(*delegate, *self);
    });
}

// One outgoing message; a binary one keeps the caller's buffer rather than a copy of it.
struct WebSocket::Frame {
    bool text = false;
    std::string textBytes;
    Data binaryBytes;

    asio::const_buffer buffer() const {
        return text ? asio::buffer(textBytes) : asio::buffer(binaryBytes);
    }
};

using Frame = WebSocket::Frame;

// One connection attempt and the conversation that follows it. Lives on its client's strand: every
// member is touched only there. Reports to its client through a weak reference, so a client that
// is gone hears nothing.
class WebSocket::Session : public std::enable_shared_from_this<WebSocket::Session> {
public:
    Session(std::weak_ptr<WebSocket> owner, const Options& options, dispatch::IoStrand strand)
        : owner_(std::move(owner)), options_(options), strand_(std::move(strand)) {}
    virtual ~Session() = default;

    virtual void start() = 0;
    virtual void write(Frame frame) = 0;
    virtual void close(std::uint16_t code, std::optional<std::chrono::milliseconds> forceTimeout) = 0;
    // `limit`: nothing for none.
    virtual void probe(std::optional<Clock::duration> limit, std::function<void(bool)> answered) = 0;

    // The client is gone: close politely, report nothing.
    void abandon() {
        owner_.reset();
        close(closeCode::goingAway, kAbandonCloseTimeout);
    }

    std::atomic<bool> isOpen{false};

protected:
    void reportOpened(std::string protocol) {
        if (auto owner = owner_.lock()) owner->sessionOpened(shared_from_this(), std::move(protocol));
    }
    void reportText(std::string text) {
        if (auto owner = owner_.lock()) {
            owner->deliver([text = std::move(text)](WebSocketDelegate& d, WebSocket& s) {
                d.webSocketDidReceiveText(s, text);
            });
        }
    }
    void reportBinary(Data data) {
        if (auto owner = owner_.lock()) {
            owner->deliver([data = std::move(data)](WebSocketDelegate& d, WebSocket& s) mutable {
                d.webSocketDidReceiveBinary(s, std::move(data));
            });
        }
    }
    void reportClosing() {
        if (auto owner = owner_.lock()) owner->sessionClosing(shared_from_this());
    }
    void reportEnded(std::exception_ptr error) {
        if (auto owner = owner_.lock()) owner->sessionEnded(shared_from_this(), std::move(error));
    }
    // Answers a probe on the callback queue, also when the client is gone.
    void answer(std::function<void(bool)> answered, bool alive) {
        if (!answered) return;
        if (auto owner = owner_.lock())
            owner->deliverAnswer(std::move(answered), alive);
        else
            options_.callbackQueue->async([answered = std::move(answered), alive] { answered(alive); });
    }

    std::weak_ptr<WebSocket> owner_;
    const Options options_;
    // Every I/O object of the session completes here, and every member is touched here only.
    const dispatch::IoStrand strand_;
};

namespace {

// The socket is bound to the strand's concrete type: a type-erased executor (as beast::tcp_stream
// has) costs a lookup and a reference count at every step of every read and write. Timeouts are the
// session's own timers and the WebSocket stream's, so the socket needs none of its own.
using TcpSocket = asio::basic_stream_socket<tcp, dispatch::IoStrand>;
using PlainStream = ws::stream<TcpSocket>;
using TlsStream = ws::stream<beast::ssl_stream<TcpSocket>>;

template <class Stream>
class StreamSession final : public WebSocket::Session, private Liveness::Link {
public:
    StreamSession(std::weak_ptr<WebSocket> owner, const WebSocket::Target& target, const WebSocket::Options& options,
                  dispatch::IoStrand strand)
        : Session(std::move(owner), options, std::move(strand)),
          targetCopy_(target),
          resolver_(strand_),
          connectTimer_(strand_),
          forceTimer_(strand_),
          closeLimitTimer_(strand_),
          livenessTimer_(strand_),
          stream_(makeStream()),
          liveness_(*this, targetCopy_.display, idleTimeout(options)) {}

    void start() override {
        logger().debug([&] { return "WebSocket connecting to " + targetCopy_.display; });
        if (const auto limit = clockDelay(options_.connectTimeout)) {
            connectTimer_.expires_after(*limit);
            connectTimer_.async_wait([self = self()](const error_code& ec) {
                if (!ec) self->onConnectTimeout();
            });
        }
        resolver_.async_resolve(targetCopy_.host, targetCopy_.port,
                                [self = self()](const error_code& ec, const tcp::resolver::results_type& results) {
                                    self->onResolved(ec, results);
                                });
    }

    void write(Frame frame) override {
        if (finished_ || !isOpen || closeRequested_ || peerClosing_) {
            logger().debug([] { return "WebSocket frame dropped: the connection is not open"; });
            return;
        }
        writes_.push_back(Outgoing{std::move(frame), {}, false});
        liveness_.frameQueued();
        if (!writing_) writeNext();
    }

    void close(std::uint16_t code, std::optional<std::chrono::milliseconds> forceTimeout) override {
        if (finished_) return;
        if (!isOpen) {
            // Still connecting: abandon the attempt.
            finish(std::make_exception_ptr(
                WebSocketError(WebSocketError::Kind::closed, "closed before the connection opened", code)));
            return;
        }
        if (const auto limit = forceTimeout ? clockDelay(*forceTimeout) : std::nullopt) {
            forceTimer_.expires_after(*limit);
            forceTimer_.async_wait([self = self()](const error_code& ec) {
                if (!ec) self->onForceTimeout();
            });
        }
        if (closeRequested_) return;
        closeRequested_ = true;
        requestedCode_ = code;
        liveness_.closing();
        armCloseLimit();
        // Frames written before the close go out before the close frame.
        if (!writing_) startClose();
    }

    void probe(std::optional<Clock::duration> limit, std::function<void(bool)> answered) override {
        if (finished_ || !isOpen || closeRequested_ || peerClosing_) return answer(std::move(answered), false);
        liveness_.probe(Clock::now(), limit, std::move(answered));
    }

private:
    std::shared_ptr<StreamSession> self() { return std::static_pointer_cast<StreamSession>(shared_from_this()); }

    Stream makeStream() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            keepTlsLibraryPastExit();
            sslContext_ = std::make_unique<ssl::context>(ssl::context::tls_client);
            error_code ignored;
            sslContext_->set_default_verify_paths(ignored);
            sslContext_->set_verify_mode(ssl::verify_peer);
            if (options_.allowSelfSignedCertificates) {
                sslContext_->set_verify_callback([](bool preverified, ssl::verify_context& context) {
                    if (preverified) return true;
                    return isUntrustedIssuer(X509_STORE_CTX_get_error(context.native_handle()));
                });
            }
            return Stream(strand_, *sslContext_);
        } else {
            return Stream(strand_);
        }
    }

    auto& lowest() { return beast::get_lowest_layer(stream_); }

    void onConnectTimeout() {
        if (finished_ || isOpen) return;
        finish(std::make_exception_ptr(ConnectionError(ConnectionError::Kind::timedOut,
                                                       "no connection to " + targetCopy_.display + " within " +
                                                           std::to_string(options_.connectTimeout.count()) + " ms")));
    }

    void onResolved(const error_code& ec, const tcp::resolver::results_type& results) {
        if (finished_) return;
        if (ec) return failConnecting(ConnectionError::Kind::unreachable, ec);
        asio::async_connect(lowest(), results, [self = self()](const error_code& e, const tcp::endpoint&) {
            self->onConnected(e);
        });
    }

    void onConnected(const error_code& ec) {
        if (finished_) return;
        if (ec) return failConnecting(ConnectionError::Kind::unreachable, ec);
        error_code ignored;
        lowest().set_option(tcp::no_delay(true), ignored);
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            SSL* ssl = stream_.next_layer().native_handle();
            // Server name indication carries host names only, never an address (RFC 6066, 3).
            if (!targetCopy_.hostIsAddress) SSL_set_tlsext_host_name(ssl, targetCopy_.host.c_str());
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (targetCopy_.hostIsAddress)
                X509_VERIFY_PARAM_set1_ip_asc(param, targetCopy_.host.c_str());
            else
                X509_VERIFY_PARAM_set1_host(param, targetCopy_.host.c_str(), targetCopy_.host.size());
            stream_.next_layer().async_handshake(ssl::stream_base::client, [self = self()](const error_code& e) {
                self->onTlsHandshake(e);
            });
        } else {
            upgrade();
        }
    }

    void onTlsHandshake(const error_code& ec) {
        if (finished_) return;
        if (ec) {
            std::string reason = ec.message();
            if constexpr (std::is_same_v<Stream, TlsStream>) {
                const long verify = SSL_get_verify_result(stream_.next_layer().native_handle());
                if (verify != X509_V_OK)
                    reason = std::string("certificate rejected: ") + X509_verify_cert_error_string(verify);
            }
            finish(std::make_exception_ptr(ConnectionError(ConnectionError::Kind::tls, reason, ec.value())));
            return;
        }
        upgrade();
    }

    void upgrade() {
        stream_.set_option(ws::stream_base::decorator([protocols = options_.protocols](ws::request_type& request) {
            request.set(http::field::user_agent, "VelmoKit");
            if (!protocols.empty()) request.set(http::field::sec_websocket_protocol, joined(protocols));
        }));
        stream_.read_message_max(kMaxMessageSize);
        stream_.auto_fragment(false);
        // Masking goes through this buffer: the 4 KB default would cut a megabyte into 256 writes.
        stream_.write_buffer_bytes(kWriteBufferSize);
        stream_.async_handshake(response_, targetCopy_.hostHeader, targetCopy_.resource,
                                [self = self()](const error_code& ec) { self->onUpgraded(ec); });
    }

    void onUpgraded(const error_code& ec) {
        if (finished_) return;
        if (ec == ws::error::upgrade_declined) {
            const auto status = static_cast<std::uint16_t>(response_.result_int());
            finish(std::make_exception_ptr(
                WebSocketError(WebSocketError::Kind::upgradeFailed,
                               "the server refused the upgrade with HTTP " + std::to_string(status), status)));
            return;
        }
        if (ec) {
            if (ec == ws::condition::handshake_failed)
                return finish(std::make_exception_ptr(WebSocketError(
                    WebSocketError::Kind::upgradeFailed, "bad upgrade response: " + ec.message(),
                    static_cast<std::uint16_t>(response_.result_int()))));
            return failConnecting(ConnectionError::Kind::lost, ec);
        }
        // Beast takes whatever subprotocol the server names; the client must refuse one it did not offer.
        std::string protocol = trimmed(std::string(response_[http::field::sec_websocket_protocol]));
        const auto& offered = options_.protocols;
        if (!protocol.empty() && std::find(offered.begin(), offered.end(), protocol) == offered.end()) {
            finish(std::make_exception_ptr(WebSocketError(WebSocketError::Kind::protocolError,
                                                          "the server chose subprotocol \"" + protocol +
                                                              "\", which was not offered",
                                                          closeCode::protocolError)));
            return;
        }
        connectTimer_.cancel();
        // The stream runs no timer of its own from here on. Both closes end on the session's close
        // limit, armed when each begins (a close of ours waiting behind a write included); a
        // second limit of the stream's, running beside it, would time the close out in the middle
        // of the stream's own steps, where it cannot end cleanly. The idle check is the session's
        // own as well: the stream's would count only incoming bytes as life, and could not ping
        // while one large message is being written.
        ws::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = ws::stream_base::none();
        timeouts.idle_timeout = ws::stream_base::none();
        timeouts.keep_alive_pings = false;
        stream_.set_option(timeouts);
        // Pings, pongs and close frames are read inside the stream's read: what they prove is
        // acted on from a handler of its own, never from within the stream's operation.
        stream_.control_callback([weak = weak_from_this()](ws::frame_type kind, beast::string_view payload) {
            if (auto session = weak.lock())
                std::static_pointer_cast<StreamSession>(session)->onControlFrame(kind, payload);
        });
        isOpen = true;
        liveness_.opened(Clock::now());
        logger().debug([&] {
            return "WebSocket open to " + targetCopy_.display + (protocol.empty() ? "" : " (" + protocol + ")");
        });
        reportOpened(protocol);
        readNext();
    }

    void readNext() {
        stream_.async_read(buffer_, [self = self()](const error_code& ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(const error_code& ec) {
        if (finished_) return;
        if (ec) return failOpen(ec);
        ++framesRead_;
        if (stream_.got_text())
            reportText(buffer_.takeText());
        else
            reportBinary(buffer_.takeBinary());
        // The delegate (run right here when it shares the strand) may have closed the connection.
        if (finished_) return;
        readNext();
    }

    // ----- What liveness asks of the connection -----

    static std::optional<Clock::duration> idleTimeout(const WebSocket::Options& options) {
        if (options.idleTimeout <= std::chrono::milliseconds::zero()) return std::nullopt;
        return clockDelay(options.idleTimeout);  // nothing when longer than the clock counts: never
    }

    // What the stream has read so far; cheap enough for every frame.
    std::uint64_t readSoFar() const { return framesRead_ + buffer_.committed(); }

    Progress look() override {
        Progress progress;
        progress.received = readSoFar();
        if (const auto tcp = tcpCounters(lowest().native_handle())) {
            progress.received += tcp->received;
            progress.acked = tcp->acked;
            progress.heldBack = tcp->heldBack;
        }
        return progress;
    }

    // A ping waits in the queue of our writes like a frame, never beside one: the stream keeps an
    // order of its own among the operations parked behind a write it makes itself (its pong to
    // the server's ping), and sends a parked ping before a parked frame.
    void queuePing(std::string payload) override {
        if (finished_ || closeStarted_) return;
        writes_.push_back(Outgoing{{}, std::move(payload), true});
        if (!writing_) writeNext();
    }

    void wakeAt(Clock::time_point at) override {
        if (finished_) return;
        if (at == Clock::time_point::max()) {
            livenessTimer_.cancel();
            return;
        }
        livenessTimer_.expires_at(at);
        livenessTimer_.async_wait([self = self()](const error_code& ec) {
            if (!ec && !self->finished_) self->liveness_.onTimer(Clock::now());
        });
    }

    void answer(std::function<void(bool)> answered, bool alive) override {
        Session::answer(std::move(answered), alive);
    }

    void cut(std::string why) override {
        finish(std::make_exception_ptr(ConnectionError(ConnectionError::Kind::timedOut, std::move(why))));
    }

    std::optional<std::size_t> messageBeingWritten() override {
        if (!writing_ || writes_.empty() || writes_.front().ping) return std::nullopt;
        return writes_.front().frame.buffer().size();
    }

    // Pings, pongs and close frames are all life for the idle check (counted here, read through
    // look()). For a probe only the pong carrying one of our pings' payloads counts: liveness
    // judges it.
    void onControlFrame(ws::frame_type kind, beast::string_view payload) {
        ++framesRead_;
        if (kind == ws::frame_type::close) return peerStartedClose();
        if (kind != ws::frame_type::pong) return;
        if (!liveness_.pong(std::string_view(payload.data(), payload.size())) || answerPosted_) return;
        answerPosted_ = true;
        asio::post(strand_, [self = self()] {
            self->answerPosted_ = false;
            if (!self->finished_) self->liveness_.answerPonged();
        });
    }

    // The server began the close handshake: the stream answers it and then waits for the server
    // to end the connection, on no limit of its own. It gets the close limit, as a close we start
    // does, and is reported as the server's close either way.
    void peerStartedClose() {
        if (peerClosing_) return;
        peerClosing_ = true;
        liveness_.closing();
        armCloseLimit();
        // Only a flag under the client's lock: nothing is called out from inside the stream's read.
        reportClosing();
    }

    // Every close, ours or the server's, ends within the close limit counted from its start,
    // whatever holds it up: a write stuck before our close frame, or a server that never ends the
    // connection after the handshake.
    void armCloseLimit() {
        if (closeLimitArmed_ || finished_) return;
        closeLimitArmed_ = true;
        const auto limit = clockDelay(options_.connectTimeout);
        if (!limit) return;
        closeLimitTimer_.expires_after(*limit);
        closeLimitTimer_.async_wait([self = self()](const error_code& ec) {
            if (!ec && !self->finished_) self->onCloseLimit();
        });
    }

    void onCloseLimit() {
        if (peerClosing_) return finishWithPeerClose();
        finish(std::make_exception_ptr(WebSocketError(
            WebSocketError::Kind::closed,
            "the close handshake did not end within " + std::to_string(options_.connectTimeout.count()) + " ms",
            requestedCode_)));
    }

    // ----- The one queue of our writes: frames and pings -----

    void writeNext() {
        writing_ = true;
        Outgoing& next = writes_.front();
        if (next.ping) {
            liveness_.pingLeaving();
            stream_.async_ping(ws::ping_data(next.payload), [self = self()](const error_code& ec) { self->onWritten(ec); });
            return;
        }
        stream_.text(next.frame.text);
        stream_.async_write(next.frame.buffer(),
                            [self = self()](const error_code& ec, std::size_t) { self->onWritten(ec); });
    }

    void onWritten(const error_code& ec) {
        writing_ = false;
        // The frame stayed in the queue until here, though the connection ended during its write.
        if (finished_) return writes_.clear();
        const bool ping = writes_.front().ping;
        writes_.pop_front();
        if (ping) {
            // A failed ping says no more than the read that fails with it: that read reports the end.
            liveness_.pingWritten(Clock::now());
        } else if (ec) {
            return failOpen(ec);
        }
        if (!writes_.empty())
            writeNext();
        else if (closeRequested_)
            startClose();
    }

    void startClose() {
        if (closeStarted_ || finished_) return;
        closeStarted_ = true;
        stream_.async_close(ws::close_reason(requestedCode_), [self = self()](const error_code& ec) {
            self->onClosed(ec);
        });
    }

    void onClosed(const error_code& ec) {
        if (finished_) return;
        if (ec) return failOpen(ec);
        finishWithPeerClose();
    }

    void onForceTimeout() {
        if (finished_) return;
        finish(std::make_exception_ptr(WebSocketError(WebSocketError::Kind::closed,
                                                      "the server did not complete the close handshake in time",
                                                      requestedCode_)));
    }

    // The peer's close frame ends the conversation; its code is what the delegate hears. Its
    // reason is the server's text, and goes into every line that describes the close: masked as
    // any server text is.
    void finishWithPeerClose() {
        const auto reason = stream_.reason();
        const std::uint16_t code = reason.code != ws::close_code::none ? static_cast<std::uint16_t>(reason.code)
                                   : closeRequested_                   ? requestedCode_
                                                                       : closeCode::noStatusReceived;
        finish(std::make_exception_ptr(
            WebSocketError(WebSocketError::Kind::closed, log::maskedText(std::string(reason.reason.c_str())), code)));
    }

    void failConnecting(ConnectionError::Kind kind, const error_code& ec) {
        finish(std::make_exception_ptr(ConnectionError(kind, ec.message(), ec.value())));
    }

    void failOpen(const error_code& ec) {
        if (ec == ws::error::closed || stream_.reason().code != ws::close_code::none) return finishWithPeerClose();
        if (closeRequested_) {
            // The server dropped the connection instead of answering our close: the close the
            // caller asked for has happened all the same.
            finish(std::make_exception_ptr(WebSocketError(WebSocketError::Kind::closed,
                                                          "connection ended during the close handshake",
                                                          requestedCode_)));
            return;
        }
        if (ec == ws::error::message_too_big) {
            finish(std::make_exception_ptr(WebSocketError(WebSocketError::Kind::protocolError,
                                                          "incoming message too big", closeCode::messageTooBig)));
            return;
        }
        if (ec == ws::condition::protocol_violation) {
            finish(std::make_exception_ptr(
                WebSocketError(WebSocketError::Kind::protocolError, ec.message(), closeCode::protocolError)));
            return;
        }
        finish(std::make_exception_ptr(ConnectionError(ConnectionError::Kind::lost, ec.message(), ec.value())));
    }

    void finish(std::exception_ptr error) {
        if (finished_) return;
        finished_ = true;
        isOpen = false;
        // The stream reads the frame being written part by part until its write completes (a part
        // it has sent is followed by the next before the stream sees the end): it stays until then.
        if (writing_)
            writes_.erase(std::next(writes_.begin()), writes_.end());
        else
            writes_.clear();
        connectTimer_.cancel();
        forceTimer_.cancel();
        closeLimitTimer_.cancel();
        livenessTimer_.cancel();
        resolver_.cancel();
        liveness_.end();
        error_code ignored;
        lowest().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close(ignored);
        logger().debug([&] { return "WebSocket to " + targetCopy_.display + " ended: " + describe(error); });
        reportEnded(std::move(error));
    }

    WebSocket::Target targetCopy_;
    std::unique_ptr<ssl::context> sslContext_;  // declared before the stream that refers to it
    tcp::resolver resolver_;
    asio::steady_timer connectTimer_;
    asio::steady_timer forceTimer_;
    asio::steady_timer closeLimitTimer_;
    asio::steady_timer livenessTimer_;
    Stream stream_;
    ws::response_type response_;
    MessageBuffer buffer_{kMaxMessageSize + 4096};
    // One outgoing item: a frame of the caller's, or a ping of ours.
    struct Outgoing {
        Frame frame;
        std::string payload;
        bool ping = false;
    };
    std::deque<Outgoing> writes_;
    bool writing_ = false;
    bool closeRequested_ = false;
    bool closeStarted_ = false;
    bool closeLimitArmed_ = false;
    bool finished_ = false;
    bool peerClosing_ = false;  // the server's close frame arrived first
    std::uint16_t requestedCode_ = closeCode::normal;
    std::uint64_t framesRead_ = 0;  // messages and control frames
    Liveness liveness_;
    bool answerPosted_ = false;
};

}  // namespace

std::shared_ptr<WebSocket> WebSocket::create(const std::string& url, Options options) {
    const auto parts = UrlComponents::parse(url);
    if (!parts) return nullptr;
    return make(url, *parts, std::move(options));
}

std::shared_ptr<WebSocket> WebSocket::create(const UrlComponents& url, Options options) {
    auto text = url.string();
    if (!text) return nullptr;
    return make(std::move(*text), url, std::move(options));
}

bool WebSocket::accepts(const UrlComponents& url) { return makeTarget(url) != nullptr; }

std::shared_ptr<WebSocket> WebSocket::make(std::string text, const UrlComponents& url, Options options) {
    auto target = makeTarget(url);
    if (!target) return nullptr;
    for (const auto& protocol : options.protocols)
        if (!isToken(protocol)) return nullptr;
    if (!options.callbackQueue) options.callbackQueue = dispatch::serialQueue("platform.websocket.callbacks");
    return std::shared_ptr<WebSocket>(new WebSocket(std::move(text), std::move(target), std::move(options)));
}

std::shared_ptr<WebSocket> WebSocket::create(const std::string& url, std::vector<std::string> protocols) {
    Options options;
    options.protocols = std::move(protocols);
    return create(url, std::move(options));
}

WebSocket::WebSocket(std::string url, std::unique_ptr<Target> target, Options options)
    : url_(std::move(url)), target_(std::move(target)), options_(std::move(options)) {
    auto shared = dispatch::strandOf(*options_.callbackQueue);
    inlineDelivery_ = shared.has_value();
    strand_ = std::make_unique<Strand>(Strand{shared ? std::move(*shared) : dispatch::newIoStrand()});
}

WebSocket::~WebSocket() {
    if (session_) asio::post(strand_->executor, [session = session_] { session->abandon(); });
}

void WebSocket::setDelegate(std::weak_ptr<WebSocketDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void WebSocket::connect() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        if (session_) {
            if (closing_) reconnectAfterClose_ = true;
            return;
        }
        if (target_->tls)
            session_ = std::make_shared<StreamSession<TlsStream>>(weak_from_this(), *target_, options_, strand_->executor);
        else
            session_ = std::make_shared<StreamSession<PlainStream>>(weak_from_this(), *target_, options_,
                                                                    strand_->executor);
        open_ = false;
        protocol_.clear();
        session = session_;
    }
    asio::post(strand_->executor, [session] { session->start(); });
}

void WebSocket::disconnect(std::optional<std::chrono::milliseconds> forceTimeout, std::uint16_t closeCode) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        reconnectAfterClose_ = false;
        if (!session_) return;
        closing_ = true;
        session = session_;
    }
    asio::post(strand_->executor, [session, forceTimeout, closeCode] { session->close(closeCode, forceTimeout); });
}

void WebSocket::write(std::string text) { send(Frame{true, std::move(text), {}}); }

void WebSocket::write(Data data) { send(Frame{false, {}, std::move(data)}); }

void WebSocket::send(Frame frame) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        if (open_ && !closing_) session = session_;
    }
    if (!session) {
        logger().debug([&] { return std::string("WebSocket ") + (frame.text ? "text" : "binary") + " frame dropped: not connected"; });
        return;
    }
    // Already on the session's strand (a delegate answering a message): queue the frame at once.
    // Writing never reports to the delegate from inside this call, so this re-enters nothing.
    if (strand_->executor.running_in_this_thread()) {
        session->write(std::move(frame));
        return;
    }
    asio::post(strand_->executor, [session, frame = std::move(frame)]() mutable { session->write(std::move(frame)); });
}

void WebSocket::probe(std::chrono::milliseconds limit, std::function<void(bool alive)> answered) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        if (open_ && !closing_) session = session_;
    }
    if (!session) {
        if (answered) options_.callbackQueue->async([answered = std::move(answered)] { answered(false); });
        return;
    }
    asio::post(strand_->executor, [session, limit = clockDelay(limit), answered = std::move(answered)]() mutable {
        session->probe(limit, std::move(answered));
    });
}

bool WebSocket::isConnected() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::string WebSocket::acceptedProtocol() const {
    std::lock_guard lock(mutex_);
    return protocol_;
}

void WebSocket::sessionOpened(const std::shared_ptr<Session>& session, std::string protocol) {
    {
        std::lock_guard lock(mutex_);
        if (session_ != session) return;
        open_ = true;
        protocol_ = std::move(protocol);
    }
    deliver([](WebSocketDelegate& d, WebSocket& s) { d.webSocketDidOpen(s); });
}

void WebSocket::sessionClosing(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(mutex_);
    if (session_ == session) closing_ = true;
}

void WebSocket::sessionEnded(const std::shared_ptr<Session>& session, std::exception_ptr error) {
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        if (session_ != session) return;
        session_.reset();
        open_ = false;
        closing_ = false;
        again = reconnectAfterClose_;
        reconnectAfterClose_ = false;
    }
    deliver([error](WebSocketDelegate& d, WebSocket& s) { d.webSocketDidClose(s, error); });
    if (again) connect();
}

}  // namespace platform::websocket
