#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Types.hpp"
#include "platform/core/Url.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/websocket/WebSocketError.hpp"

namespace platform::websocket {

class WebSocket;

// Receives one client's events, in order, on the client's callback queue. Every connect() that
// starts a conversation ends with exactly one close callback: after the open callback, or instead
// of it when the connection could not be made.
class WebSocketDelegate {
public:
    virtual ~WebSocketDelegate() = default;

    virtual void webSocketDidOpen(WebSocket& socket) = 0;
    // `error` is a WebSocketError (close handshake, refused upgrade, protocol fault) or a
    // ConnectionError (unreachable, TLS, time-out in connecting, on a connection where nothing
    // moved or of an unanswered probe, broken connection). The reason of the server's close frame
    // is its message, masked as any server text in a line (platform::log::maskedText).
    virtual void webSocketDidClose(WebSocket& socket, std::exception_ptr error) = 0;
    virtual void webSocketDidReceiveText(WebSocket& socket, const std::string& text) = 0;
    virtual void webSocketDidReceiveBinary(WebSocket& socket, Data data) = 0;
};

// A WebSocket client (RFC 6455) for ws:// and wss:// URLs.
//
// TLS checks the server's certificate chain against the system trust store (OpenSSL's default
// paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and the certificate's name against the URL's
// host. Every method may be called from any thread; none blocks on the network.
//
// A network that drops the flow without a close leaves small writes succeeding and nothing
// arriving. A connection is alive while either direction makes progress: something arrives, or the
// peer takes the bytes we have waiting for it. One on which neither moves for
// `Options::idleTimeout` (probed with a ping half-way) is cut and reported closed with a
// ConnectionError of kind timedOut, unless the option turns that off; probe() checks a connection
// at once when a caller has reason to doubt it, and only proof that the server read what we wrote
// answers it. Frames and the client's own pings wait in one queue and go out one at a time in its
// order, so the pong to a ping proves that the server read every frame written before it. Every
// close, whichever side starts it, ends within `Options::connectTimeout` from the moment the client
// knows of it. One exception: a server's close frame that the client cannot read. The stream
// answers a server's ping before it reads on, and that pong waits behind a write of ours under way;
// when the server has stopped taking that write, nothing after its ping is read, a close included.
// Such a connection is ended by the idle check (within the idle time), a probe's limit, or
// disconnect() (within the close limit); with the idle check off and none of those, it stays open
// until the write moves.
//
// Threads: the connection's I/O runs on the kit's network thread. When the callback queue is a
// queue of that thread (dispatch::ioQueue()), a delegate call is an item of the queue made right
// where the message was read, and a frame written from the queue is queued for sending at once: no
// thread change either way. With any other callback queue (the default: a serial queue of the
// client's own) the delegate is called through that queue's async(). A probe's answer is delivered
// on the callback queue the same way.
class WebSocket : public std::enable_shared_from_this<WebSocket> {
public:
    struct Options {
        // Offered in the upgrade request; the server may pick one of them or none.
        std::vector<std::string> protocols;
        // Accepts a server certificate that no trusted authority issued (self-signed or from an
        // unknown authority). The certificate must still name the host and be within its validity.
        bool allowSelfSignedCertificates = false;
        // Limit for reaching the server, TLS and the upgrade together, and for a close, whichever
        // side starts it, counted from its start (with the idle check on or off, and also when a
        // write of ours that the server does not take holds our close frame back): a close of ours
        // is then reported closed with our code, and a server that sends its close frame and then
        // leaves the connection open is reported closed with its close code (a server's close frame
        // stuck behind our write, unread, starts no limit: see the class comment). A time longer
        // than the steady clock can count means no limit.
        std::chrono::milliseconds connectTimeout{10000};
        // How long an open connection may go with neither direction making progress. Progress is
        // anything received (a message or a part of one, a ping, a pong), or the peer taking more
        // of the bytes we have waiting for it: a large message, or a queue of them, going out to a
        // peer that reads slowly but steadily keeps the connection open however long it takes.
        // "Taking" is the peer's TCP acknowledging bytes that the kernel was holding back (not yet
        // sent: the peer's window was full), read from the kernel's TCP counters of the socket
        // (Linux; elsewhere only what arrives counts). A write completing is no proof: on a dead
        // path the kernel still takes small writes into its send buffer, and a peer that has
        // stopped reading still acknowledges what fits in its receive buffer, so bytes that went
        // out at once never count.
        // After half of it without progress the client sends a ping; when the other half brings
        // none either, the connection is cut and reported closed with a ConnectionError of kind
        // timedOut whose text says what was seen (nothing received, bytes the peer did not take, a
        // ping unanswered, or none sent because a write was stuck). The check looks every quarter
        // of the time, so a dead path is cut between one and one and a quarter idle times after
        // its last sign of life. Once every byte we sent has been taken, a slow peer must still
        // read through its own buffers and answer the ping within the idle time.
        // Once a close has begun (asked for, even while it waits behind a write, or begun by the
        // server) the close limit alone ends the connection.
        // A server that answers pings keeps a quiet connection open. Zero (or less) turns the check
        // off, for a protocol above that watches its connections itself; so does a time longer
        // than the steady clock can count (about 292 years), such as milliseconds::max().
        std::chrono::milliseconds idleTimeout{30000};
        // Where the delegate is called; a serial queue of the client's own when none is given.
        dispatch::QueuePtr callbackQueue;
    };

    // A client for `url` (ws, wss, http or https, the latter two read as ws and wss); nothing when
    // the URL is not one of these with a host.
    static std::shared_ptr<WebSocket> create(const std::string& url, Options options);
    static std::shared_ptr<WebSocket> create(const std::string& url, std::vector<std::string> protocols = {});
    // The same for a URL already parsed.
    static std::shared_ptr<WebSocket> create(const UrlComponents& url, Options options);

    // Whether create() takes this URL: lets a caller check a URL once without making a client.
    static bool accepts(const UrlComponents& url);

    // Closes the connection, if any, without calling the delegate again.
    ~WebSocket();

    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // The delegate is held weakly and read at each delivery.
    void setDelegate(std::weak_ptr<WebSocketDelegate> delegate);

    // Opens the connection. Does nothing while a connection is being made or is open; called while
    // a close is under way (asked for, or begun by the server), it connects again once that close
    // has been reported.
    void connect();

    // Begins the close handshake with `closeCode` once the frames written before are on their way;
    // the connection ends within the close limit (Options::connectTimeout) whatever holds it up,
    // and with a shorter `forceTimeout` the connection is cut when the server has not completed the
    // handshake by then (one longer than the steady clock can count is none). A connection still
    // being made is abandoned. Does nothing when there is no connection.
    void disconnect(std::optional<std::chrono::milliseconds> forceTimeout = std::nullopt,
                    std::uint16_t closeCode = closeCode::normal);

    // Sends one frame, after every frame (and ping of the client's own) queued before it. Frames
    // written while the connection is not open are dropped (also once a close has begun, ours or
    // the server's).
    void write(std::string text);
    void write(Data data);

    // Checks the path now, for a caller with reason to doubt it (a request that went unanswered,
    // or a caller that must know that what it wrote arrived): queues a ping behind every frame
    // written before the call (it goes out once they have all been handed to the socket, so that
    // its pong proves they were read) and, when no proof comes within `limit`, cuts the connection
    // as the idle check does (reported closed with a ConnectionError of kind timedOut whose text
    // says a probe went unanswered).
    // Only proof answers a probe: the pong carrying that ping's payload (or a later ping's; the
    // payloads are the connection's own, so a pong the server sends unasked, such as a heartbeat,
    // neither answers a probe nor keeps the right pong from doing so). So true means that the
    // server read every frame written before the call. A message, a ping or a close from the
    // server proves nothing: it may have been on its way before the server read anything of ours.
    // While our bytes are held back by the peer with the ping behind them (a write larger than
    // its window under way, or what the kernel still holds of it), the peer taking more of them in the second half of `limit`
    // (earlier would not do: a peer that has just stopped reading still takes what fits in its
    // buffers) starts the limit again rather than cutting, so that a probe does not cut a live
    // upload; the probe still waits for its pong.
    // `answered`, when given, is called exactly once on the callback queue:
    // - true as soon as the pong arrives;
    // - false when the connection ended first (a close the server started included), also when
    //   this client is destroyed meanwhile (the answer comes before the close callback of the
    //   connection it cut);
    // - false at once, through the queue, when there is no open connection (connecting, closing
    //   or closed).
    // Several probes may be under way: each is answered once, and the first limit to pass without
    // proof since its probe began (or started again) cuts the connection. A close asked for meanwhile, or begun by
    // the server, is left to end the connection: a limit passing then cuts nothing. A limit of
    // zero or less leaves no time for an answer; one longer than the steady clock can count sets
    // none (the probe waits for its proof or the end of the connection).
    void probe(std::chrono::milliseconds limit, std::function<void(bool alive)> answered = {});

    // True from the open callback's moment until the connection ends.
    bool isConnected() const;
    // The URL given at creation.
    const std::string& currentURL() const { return url_; }
    // The subprotocol the server accepted; empty when it accepted none.
    std::string acceptedProtocol() const;

    const Options& options() const { return options_; }

    // The conversation behind one connect(); defined with the transport.
    class Session;
    struct Target;
    struct Strand;
    struct Frame;

private:
    WebSocket(std::string url, std::unique_ptr<Target> target, Options options);
    static std::shared_ptr<WebSocket> make(std::string text, const UrlComponents& url, Options options);

    void sessionOpened(const std::shared_ptr<Session>& session, std::string protocol);
    // The server began the close handshake: a close is under way as for disconnect().
    void sessionClosing(const std::shared_ptr<Session>& session);
    void sessionEnded(const std::shared_ptr<Session>& session, std::exception_ptr error);
    template <class Call>
    void deliver(Call call);
    void deliverAnswer(std::function<void(bool)> answered, bool alive);
    void send(Frame frame);

    const std::string url_;
    const std::unique_ptr<Target> target_;
    Options options_;
    std::unique_ptr<Strand> strand_;
    bool inlineDelivery_ = false;

    mutable std::mutex mutex_;
    std::weak_ptr<WebSocketDelegate> delegate_;
    std::shared_ptr<Session> session_;
    bool open_ = false;
    bool closing_ = false;
    bool reconnectAfterClose_ = false;
    std::string protocol_;
};

}  // namespace platform::websocket
