#include "status/StatusTransport.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>

#include "platform/Socket.h"
#include "status/TlsContext.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::SocketEvent;

constexpr const char* kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 1\r\n\r\n";
constexpr std::size_t kAcceptsPerWake = 64;                    // then the connections already open get their turn
constexpr auto kLongestWait = std::chrono::seconds(1);         // the reading thread looks at deadlines this often
constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // after accept failed for want of descriptors

int millisecondsUntil(Clock::time_point deadline, std::chrono::milliseconds cap) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

bool wouldBlock() {
    const int error = platform::lastSocketError();
    return error == EAGAIN || error == EWOULDBLOCK;
}

// httplib asks for both parts of an address; it keeps its own when the system cannot tell.
void assignAddress(const std::optional<platform::SocketAddress>& address, std::string& ip, int& port) {
    if (!address) return;
    ip = address->ip;
    port = address->port;
}

}  // namespace

// One accepted connection: its non-blocking socket, its TLS session when the listener has TLS, and what
// has arrived of its request so far. Moves from the reading thread to a worker; closes itself.
struct StatusTransport::Connection {
    enum class Step { Waiting, Complete, Failed };

    platform::Socket socket;
    SSL* tls = nullptr;
    std::string peer;
    Clock::time_point deadline;  // for the head, or for the first byte of a kept-alive connection's next one
    bool idle = false;           // kept alive, no byte of its next request yet
    std::size_t served = 0;      // requests answered on it
    bool shaken = false;         // the TLS handshake is done (unused without TLS)
    SocketEvent wants = SocketEvent::Readable;  // what the next step waits for
    std::string head;                           // the request line and headers, and maybe the start of a body

    Connection(platform::Socket socket, std::string peer)
        : socket(std::move(socket)), peer(std::move(peer)), deadline(Clock::now() + kRequestDeadline) {}
    // The session goes before the socket it is on.
    ~Connection() {
        if (tls != nullptr) SSL_free(tls);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Reads what has arrived: Complete once the head ends with its blank line, Failed when the peer closed,
    // broke the rules of TLS or sent more than kRequestBytesLimit without a blank line.
    Step advance() {
        if (tls != nullptr && !shaken) {
            ERR_clear_error();
            const int result = SSL_do_handshake(tls);
            if (result != 1) return waitingOrFailed(SSL_get_error(tls, result));
            shaken = true;
        }
        if (head.find("\r\n\r\n") != std::string::npos) return Step::Complete;  // sent with the one before
        char buffer[4096];
        for (;;) {
            const std::size_t room = kRequestBytesLimit - head.size();
            if (room == 0) return Step::Failed;
            bool blocked = false;
            const long got = receive(buffer, std::min(room, sizeof buffer), blocked);
            if (blocked) return Step::Waiting;
            if (got <= 0) return Step::Failed;
            if (idle) {
                idle = false;
                deadline = Clock::now() + kRequestDeadline;
            }
            const std::size_t from = head.size() < 3 ? 0 : head.size() - 3;
            head.append(buffer, static_cast<std::size_t>(got));
            if (head.find("\r\n\r\n", from) != std::string::npos) return Step::Complete;
        }
    }

    // One read or write of the socket or the TLS session; blocked (with wants set) when it would wait.
    long receive(char* data, std::size_t size, bool& blocked) {
        if (tls != nullptr) {
            ERR_clear_error();
            const int got = SSL_read(tls, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
            if (got > 0) return got;
            const int error = SSL_get_error(tls, got);
            if (error == SSL_ERROR_ZERO_RETURN) return 0;
            blocked = waitingOrFailed(error) == Step::Waiting;
            return -1;
        }
        const long got = platform::receiveSome(socket.get(), data, size);
        blocked = got < 0 && wouldBlock();
        if (blocked) wants = SocketEvent::Readable;
        return got;
    }
    long send(const char* data, std::size_t size, bool& blocked) {
        if (tls != nullptr) {
            ERR_clear_error();
            const int sent = SSL_write(tls, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
            if (sent > 0) return sent;
            blocked = waitingOrFailed(SSL_get_error(tls, sent)) == Step::Waiting;
            return -1;
        }
        const long sent = platform::sendBytes(socket.get(), data, size);
        blocked = sent < 0 && wouldBlock();
        if (blocked) wants = SocketEvent::Writable;
        return sent;
    }

private:
    Step waitingOrFailed(int sslError) {
        if (sslError == SSL_ERROR_WANT_READ) {
            wants = SocketEvent::Readable;
            return Step::Waiting;
        }
        if (sslError == SSL_ERROR_WANT_WRITE) {
            wants = SocketEvent::Writable;
            return Step::Waiting;
        }
        return Step::Failed;
    }
};

namespace {

// A connection's bytes as cpp-httplib reads and writes them on a worker: the head already read first, then
// the socket, with no silence longer than kReadTimeout; the reply within kReplyDeadline.
class ConnectionStream : public httplib::Stream {
public:
    explicit ConnectionStream(StatusTransport::Connection& connection)
        : connection_(connection), readDeadline_(Clock::now() + StatusTransport::kReadTimeout) {}

    bool is_readable() const override {
        return offset_ < connection_.head.size() || (connection_.tls != nullptr && SSL_pending(connection_.tls) > 0) ||
               wait(SocketEvent::Readable, readDeadline_);
    }
    bool is_writable() const override { return wait(SocketEvent::Writable, replyDeadline()); }
    ssize_t read(char* data, size_t size) override {
        if (offset_ < connection_.head.size()) {
            const std::size_t part = std::min(size, connection_.head.size() - offset_);
            std::memcpy(data, connection_.head.data() + offset_, part);
            offset_ += part;
            return static_cast<ssize_t>(part);
        }
        for (;;) {
            bool blocked = false;
            const long got = connection_.receive(data, size, blocked);
            if (!blocked) return got;
            if (!wait(connection_.wants, readDeadline_)) return -1;
        }
    }
    ssize_t write(const char* data, size_t size) override {
        for (;;) {
            bool blocked = false;
            const long sent = connection_.send(data, size, blocked);
            if (!blocked) return sent;
            if (!wait(connection_.wants, replyDeadline())) return -1;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        assignAddress(platform::peerAddressOf(connection_.socket.get()), ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        assignAddress(platform::localAddressOf(connection_.socket.get()), ip, port);
    }
    socket_t socket() const override { return connection_.socket.get(); }

    // What was read with the head but not by httplib: the start of a next request.
    std::string unread() const { return connection_.head.substr(std::min(offset_, connection_.head.size())); }

private:
    bool wait(SocketEvent event, Clock::time_point deadline) const {
        return platform::waitForSocket(connection_.socket.get(), event,
                                       millisecondsUntil(deadline, StatusTransport::kReplyDeadline));
    }
    Clock::time_point replyDeadline() const {
        if (!replyDeadline_) replyDeadline_ = Clock::now() + StatusTransport::kReplyDeadline;
        return *replyDeadline_;
    }

    StatusTransport::Connection& connection_;
    const Clock::time_point readDeadline_;
    mutable std::optional<Clock::time_point> replyDeadline_;  // starts with the first write
    std::size_t offset_ = 0;                                  // into the head
};

// Whether the request says a body follows its head.
bool announcesBody(const httplib::Request& request) {
    return request.has_header("Transfer-Encoding") ||
           (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0");
}

// A Content-Length of digits only; nothing for anything else.
std::optional<std::uint64_t> contentLength(const httplib::Request& request) {
    const std::string text = request.get_header_value("Content-Length");
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return length;
}

}  // namespace

base::Result<std::string> StatusTransport::Body::read() {
    if (reader_ == nullptr) {
        if (announcesBody(request_)) return base::Status::coded(400, "the body cannot be read here");
        readWhole_ = true;
        return std::string();
    }
    const std::string tooLong = "the body is longer than " + std::to_string(kBodyBytesLimit) + " bytes";
    // httplib would read a chunked body without end; its Content-Length is taken only without chunks.
    const bool chunked = request_.has_header("Transfer-Encoding");
    if (!chunked && request_.has_header("Content-Length")) {
        const std::optional<std::uint64_t> length = contentLength(request_);
        if (!length) return base::Status::coded(400, "the Content-Length is not a number");
        if (*length > kBodyBytesLimit) return base::Status::coded(413, tooLong);
    }
    // httplib hands a multipart body to callbacks of its own, which are not given.
    if (request_.is_multipart_form_data()) return base::Status::coded(415, "a multipart body is not taken");
    std::string body;
    bool over = false;
    const bool whole = (*reader_)([&](const char* data, std::size_t size) {
        over = size > kBodyBytesLimit - body.size();
        if (!over) body.append(data, size);
        return !over;
    });
    if (over) return base::Status::coded(413, tooLong);
    if (!whole) return base::Status::coded(400, "the body did not arrive whole");
    readWhole_ = true;
    return body;
}

bool StatusTransport::Body::leftOnConnection() const { return !readWhole_ && announcesBody(request_); }

// cpp-httplib's server as the parser and writer of one request on a stream; the transport does the rest. One
// per worker thread, so that what it learns of the request it serves is its own.
class StatusTransport::Http : public httplib::Server {
public:
    explicit Http(const StatusTransport::Handler& handler) : handler_(handler) {
        set_payload_max_length(kBodyBytesLimit);
        set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kIdleTimeout).count());
        set_keep_alive_max_count(kRequestsPerConnection);
        // Every request goes to the handler before httplib's routing, except a POST with a body, which
        // httplib gives a reader of its body only on its way to a route.
        set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
            if (request.method == "POST" && announcesBody(request)) return HandlerResponse::Unhandled;
            answer(request, response, nullptr);
            return HandlerResponse::Handled;
        });
        Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& reader) { answer(request, response, &reader); });
    }

    // True when the connection may stay open for another request. bodyLeft: the request's body, or part of
    // it, was not read, so the peer may still be sending it.
    bool serve(httplib::Stream& stream, SSL* tls, bool last, bool& bodyLeft) {
        bodyLeft_ = false;
        bool closed = last;
        const bool served =
            process_request(stream, last, closed, [tls](httplib::Request& request) { request.ssl = tls; });
        bodyLeft = bodyLeft_;
        return served && !closed && !last && !bodyLeft_;
    }

private:
    void answer(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader* reader) {
        Body body(request, reader);
        handler_(request, response, body);
        bodyLeft_ = body.leftOnConnection();
        if (bodyLeft_) response.set_header("Connection", "close");
    }

    const StatusTransport::Handler& handler_;  // httplib has a Handler of its own
    bool bodyLeft_ = false;                    // of the request being served
};

StatusTransport::StatusTransport(Handler handler, TlsContext* tls) : handler_(std::move(handler)), tls_(tls) {}

StatusTransport::~StatusTransport() { stop(); }

base::Status StatusTransport::start(const std::string& address, std::uint16_t port) {
    platform::Socket listening = platform::listenOn(address, port);
    if (!listening) return base::Status::failure("cannot listen", platform::lastSocketError());
    if (!platform::createSocketPair(wakeSocket_, wokenSocket_)) {
        return base::Status::failure("cannot make its wake-up sockets", platform::lastSocketError());
    }
    listenSocket_ = std::move(listening);
    reader_ = std::thread([this] { readHeads(); });
    for (std::size_t i = 0; i < kThreads; ++i) workers_.emplace_back([this] { serveRequests(); });
    return {};
}

void StatusTransport::stop() {
    if (!reader_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int socket : serving_) platform::shutdownSocket(socket);
    }
    ready_.notify_all();
    const char wake = 1;
    platform::sendWithoutWaiting(wakeSocket_.get(), &wake, 1);
    reader_.join();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    std::deque<std::unique_ptr<Connection>> left;
    std::vector<std::unique_ptr<Connection>> kept;
    {
        std::lock_guard lock(mutex_);
        left.swap(requests_);
        kept.swap(keptAlive_);
    }
    for (auto& connection : left) finished(std::move(connection));
    for (auto& connection : kept) finished(std::move(connection));
    for (platform::Socket* socket : {&listenSocket_, &wakeSocket_, &wokenSocket_}) *socket = {};
}

void StatusTransport::readHeads() {
    std::vector<std::unique_ptr<Connection>> reading;
    std::vector<platform::SocketWait> waits;
    Clock::time_point acceptPausedUntil;
    for (;;) {
        const bool accepting = Clock::now() >= acceptPausedUntil;
        waits.assign({{wokenSocket_.get(), SocketEvent::Readable},
                      {accepting ? listenSocket_.get() : platform::kNoSocket, SocketEvent::Readable}});
        Clock::time_point next = Clock::now() + kLongestWait;
        for (const auto& connection : reading) {
            waits.push_back({connection->socket.get(), connection->wants});
            next = std::min(next, connection->deadline);
        }
        platform::waitForSockets(waits, millisecondsUntil(next, kLongestWait) + 1);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        const std::size_t waited = reading.size();
        if (waits[0].ready) {
            char drained[64];
            while (platform::receiveSome(wokenSocket_.get(), drained, sizeof drained) > 0) {
            }
        }
        {
            std::lock_guard lock(mutex_);
            for (auto& connection : keptAlive_) reading.push_back(std::move(connection));
            keptAlive_.clear();
        }
        if (waits[1].ready) {
            acceptWaiting(reading);
            const int error = platform::lastSocketError();
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                acceptPausedUntil = Clock::now() + kAcceptPause;
            }
        }
        const auto now = Clock::now();
        std::vector<std::unique_ptr<Connection>> still;
        for (std::size_t i = 0; i < reading.size(); ++i) {
            std::unique_ptr<Connection>& connection = reading[i];
            // A new or kept-alive one is tried at once: its bytes may be there already.
            const bool look = i >= waited || waits[i + 2].ready;
            const Connection::Step step = look ? connection->advance() : Connection::Step::Waiting;
            if (step == Connection::Step::Complete) {
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(connection));
                ready_.notify_one();
            } else if (step == Connection::Step::Failed || now >= connection->deadline) {
                finished(std::move(connection));
            } else {
                still.push_back(std::move(connection));
            }
        }
        reading.swap(still);
    }
    for (auto& connection : reading) finished(std::move(connection));
}

void StatusTransport::acceptWaiting(std::vector<std::unique_ptr<Connection>>& reading) {
    for (std::size_t i = 0; i < kAcceptsPerWake; ++i) {
        platform::clearSocketError();
        std::string peer;
        platform::Socket socket = platform::acceptWaiting(listenSocket_.get(), peer);
        if (!socket) return;
        bool admitted;
        {
            std::lock_guard lock(mutex_);
            admitted = limits_.roomFor(peer).step == util::PeerLimits::Step::Admit;
            if (admitted) limits_.add(socket.get(), peer, Clock::now());
        }
        if (!admitted) {
            // Turned away at once, so that a flood holds neither a thread nor a descriptor for long; the
            // socket closes as the loop goes on.
            if (tls_ == nullptr) platform::sendWithoutWaiting(socket.get(), kBusyReply, std::strlen(kBusyReply));
            platform::shutdownSocket(socket.get());
            continue;
        }
        const int descriptor = socket.get();
        auto connection = std::make_unique<Connection>(std::move(socket), std::move(peer));
        if (tls_ != nullptr) {
            connection->tls = tls_->newSession(descriptor);
            if (connection->tls == nullptr) {
                finished(std::move(connection));
                continue;
            }
        }
        reading.push_back(std::move(connection));
    }
}

std::unique_ptr<StatusTransport::Connection> StatusTransport::nextRequest() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return nullptr;
        // The oldest request of a peer that is under its share of the workers.
        for (auto it = requests_.begin(); it != requests_.end(); ++it) {
            std::size_t& threads = peerThreads_[(*it)->peer];
            if (threads >= kPeerThreads) continue;
            ++threads;
            std::unique_ptr<Connection> connection = std::move(*it);
            requests_.erase(it);
            serving_.insert(connection->socket.get());
            return connection;
        }
        ready_.wait(lock);
    }
}

void StatusTransport::serveRequests() {
    Http http(handler_);
    while (std::unique_ptr<Connection> connection = nextRequest()) {
        bool keep;
        bool bodyLeft;
        {
            ConnectionStream stream(*connection);
            const bool last = ++connection->served >= kRequestsPerConnection;
            keep = http.serve(stream, connection->tls, last, bodyLeft);
            connection->head = stream.unread();
        }
        // Still among the sockets stop cuts, so that a stop does not wait for the linger.
        if (bodyLeft) {
            if (connection->tls != nullptr) SSL_shutdown(connection->tls);
            platform::finishSending(connection->socket.get(), kQuietBeforeClose, kLingerBeforeClose);
        }
        bool stopping;
        bool waiting;
        {
            std::lock_guard lock(mutex_);
            serving_.erase(connection->socket.get());
            if (--peerThreads_[connection->peer] == 0) peerThreads_.erase(connection->peer);
            stopping = stopping_;
            if (keep && !stopping) {
                connection->idle = connection->head.empty();
                connection->deadline = Clock::now() + (connection->idle ? kIdleTimeout : kRequestDeadline);
                connection->wants = SocketEvent::Readable;
                keptAlive_.push_back(std::move(connection));
            }
            waiting = !requests_.empty();
        }
        // A request that waited for this peer's share may be taken now; one wakes, not all.
        if (waiting) ready_.notify_one();
        if (!connection) {
            const char wake = 1;
            platform::sendWithoutWaiting(wakeSocket_.get(), &wake, 1);
            continue;
        }
        if (!bodyLeft) {
            if (connection->tls != nullptr) SSL_shutdown(connection->tls);
            platform::shutdownSocket(connection->socket.get());
        }
        finished(std::move(connection));
    }
}

void StatusTransport::finished(std::unique_ptr<Connection> connection) {
    {
        std::lock_guard lock(mutex_);
        limits_.remove(connection->socket.get());
    }
    connection.reset();  // closes, outside the lock
}
