#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Status.h"
#include "platform/Socket.h"
#include "util/PeerLimits.h"

namespace httplib {
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

class TlsContext;

// The status listener's HTTP transport: binds (without SO_REUSEPORT, so a taken port is refused), accepts,
// and reads each connection's TLS handshake, request line and headers on one thread that waits on all of
// them at once; only a request whose head has arrived whole is given to one of a few worker threads, where
// cpp-httplib parses it, the handler answers and the reply is written. A connection the client keeps alive
// goes back to the reading thread to wait for its next request, so a scraper's TLS session serves many.
// A body is read only when the handler asks for it (see Body), so a request refused from its head costs no
// more than its head.
//
// A slow client holds no thread: a connection whose head has not arrived within kRequestDeadline of its
// arrival (or of the first byte after a kept-alive connection's kIdleTimeout) is closed. One peer address has at most
// kPeerConnections connections and kPeerThreads workers; past kConnectionLimit connections in all, or a peer's share, a
// connection is turned away at once (util::PeerLimits keeps the count; with such deadlines none needs evicting).
//
// Made, started and stopped by one owner thread; the handler runs on the worker threads, several at once,
// and it and the TLS context must outlive the transport.
class StatusTransport {
public:
    class Body;
    using Handler = std::function<void(const httplib::Request&, httplib::Response&, Body& body)>;

    static constexpr std::size_t kThreads = 8;
    static constexpr std::size_t kPeerThreads = 2;                     // workers one peer address may hold at once
    static constexpr std::size_t kConnectionLimit = 256;               // open connections; more get 503 at once
    static constexpr std::size_t kPeerConnections = 128;               // open connections of one peer address
    static constexpr std::size_t kRequestBytesLimit = 16 * 1024;       // request line and headers
    static constexpr std::size_t kBodyBytesLimit = 4 * 1024;           // a body, however it is framed
    static constexpr auto kRequestDeadline = std::chrono::seconds(5);  // TLS handshake, request line, headers
    static constexpr auto kIdleTimeout = std::chrono::seconds(30);     // a kept-alive connection between requests
    static constexpr std::size_t kRequestsPerConnection = 100;
    static constexpr auto kReadTimeout = std::chrono::seconds(5);     // silence while reading a body
    static constexpr auto kReplyDeadline = std::chrono::seconds(30);  // the whole reply
    // After the reply to a request whose body was not read, what the peer still sends is read away until it
    // has been quiet this long or the linger has passed, so that the close does not reset the connection
    // before the reply reached the client.
    static constexpr auto kQuietBeforeClose = std::chrono::milliseconds(100);
    static constexpr auto kLingerBeforeClose = std::chrono::seconds(1);

    // tls null: plain HTTP.
    StatusTransport(Handler handler, TlsContext* tls);
    ~StatusTransport();
    StatusTransport(const StatusTransport&) = delete;
    StatusTransport& operator=(const StatusTransport&) = delete;

    // Binds to address:port and serves. The failure says what could not be done, with the system's error.
    base::Status start(const std::string& address, std::uint16_t port);
    // Stops accepting, cuts the connections in progress and waits for its threads. Safe to repeat.
    void stop();

    struct Connection;

private:
    class Http;

    void readHeads();
    void acceptWaiting(std::vector<std::unique_ptr<Connection>>& reading);
    void serveRequests();
    std::unique_ptr<Connection> nextRequest();
    void finished(std::unique_ptr<Connection> connection);

    const Handler handler_;
    TlsContext* const tls_;
    platform::Socket listenSocket_;
    platform::Socket wakeSocket_;  // written by stop, read by the reading thread
    platform::Socket wokenSocket_;
    std::thread reader_;
    std::vector<std::thread> workers_;

    std::mutex mutex_;
    std::condition_variable ready_;
    // Guarded by mutex_.
    bool stopping_ = false;
    std::deque<std::unique_ptr<Connection>> requests_;    // heads read, waiting for a worker
    std::vector<std::unique_ptr<Connection>> keptAlive_;  // served, back to the reading thread
    util::PeerLimits limits_{kConnectionLimit, kConnectionLimit / kPeerConnections,
                             util::PeerLimits::WhenFull::TurnAway};
    std::map<std::string, std::size_t> peerThreads_;
    std::set<int> serving_;  // sockets on a worker now, cut by stop
};

// The body of the request a handler answers, read from the connection only when the handler asks, so that a
// request refused from its head (unauthenticated, not allowed) never has its body read. Whatever is framed
// (Content-Length or chunked), at most kBodyBytesLimit bytes are read. A body left unread or not read whole
// closes the connection after the reply. Lives for one call of the handler, on its worker thread.
class StatusTransport::Body {
public:
    // reader null: the request came without one (no body, or a method that takes none).
    Body(const httplib::Request& request, const httplib::ContentReader* reader) : request_(request), reader_(reader) {}
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    // The whole body, empty when the request has none. A failure's code is the HTTP status of the refusal
    // and its message says why: 413 for a body longer than kBodyBytesLimit (read no further than the limit,
    // and not at all when its Content-Length says so), 415 for a multipart one, 400 for one that did not
    // arrive whole. Read at most once.
    base::Result<std::string> read();
    // True when bytes of the body may still come on the connection, which then cannot carry another request.
    bool leftOnConnection() const;

private:
    const httplib::Request& request_;
    const httplib::ContentReader* const reader_;
    bool readWhole_ = false;
};
