#include "status/StatusTransport.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/Socket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 1\r\n\r\n";

// Set on the accept thread while it turns away a connection the queue has no room for.
thread_local bool turningAway = false;

int millisecondsUntil(Clock::time_point deadline, std::chrono::milliseconds cap) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

// httplib asks for both parts of an address; it keeps its own when the system cannot tell.
void assignAddress(const std::optional<platform::SocketAddress>& address, std::string& ip, int& port) {
    if (!address) return;
    ip = address->ip;
    port = address->port;
}

// One connection's bytes, with the listener's limits: the request may take kRequestBytesLimit bytes and
// kRequestDeadline, with no silence longer than kReadTimeout; the reply kReplyDeadline.
class LimitedStream : public httplib::Stream {
public:
    explicit LimitedStream(int socket)
        : socket_(socket), requestDeadline_(Clock::now() + StatusTransport::kRequestDeadline) {}

    bool is_readable() const override {
        return platform::waitForSocket(socket_, platform::SocketEvent::Readable,
                                       millisecondsUntil(requestDeadline_, StatusTransport::kReadTimeout));
    }
    bool is_writable() const override {
        return platform::waitForSocket(socket_, platform::SocketEvent::Writable,
                                       millisecondsUntil(replyDeadline(), StatusTransport::kReplyDeadline));
    }
    ssize_t read(char* data, size_t size) override {
        if (received_ >= StatusTransport::kRequestBytesLimit || !is_readable()) return -1;
        size = std::min(size, StatusTransport::kRequestBytesLimit - received_);
        const ssize_t got = platform::receiveSome(socket_, data, size);
        if (got > 0) received_ += static_cast<std::size_t>(got);
        return got;
    }
    ssize_t write(const char* data, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t sent;
        do {
            sent = platform::sendBytes(socket_, data, size);
        } while (sent < 0 && platform::lastSocketError() == EINTR);
        return sent;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        assignAddress(platform::peerAddressOf(socket_), ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        assignAddress(platform::localAddressOf(socket_), ip, port);
    }
    socket_t socket() const override { return socket_; }

private:
    Clock::time_point replyDeadline() const {
        if (!replyDeadline_) replyDeadline_ = Clock::now() + StatusTransport::kReplyDeadline;
        return *replyDeadline_;
    }

    const int socket_;
    const Clock::time_point requestDeadline_;
    mutable std::optional<Clock::time_point> replyDeadline_;  // starts with the first write
    std::size_t received_ = 0;
};

// kThreads workers and at most kQueueLimit connections waiting; a connection beyond is turned away at
// once with 503, on the accept thread, so that a flood holds neither threads nor descriptors.
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool() {
        for (std::size_t i = 0; i < StatusTransport::kThreads; ++i) workers_.emplace_back([this] { work(); });
    }
    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard lock(mutex_);
            if (jobs_.size() < StatusTransport::kQueueLimit) {
                jobs_.push_back(std::move(job));
                queued_.notify_one();
                return;
            }
        }
        turningAway = true;
        job();
        turningAway = false;
    }
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> jobs_;  // Guarded by mutex_.
    bool stopping_ = false;                   // Guarded by mutex_.
    std::vector<std::thread> workers_;
};

}  // namespace

// cpp-httplib's server with the listener's own handling of each connection: one request per connection,
// through LimitedStream, and a socket registry so that stop can cut connections in progress.
class StatusTransport::Http : public httplib::Server {
public:
    void cutAll() {
        std::lock_guard lock(socketsMutex_);
        cutting_ = true;
        for (int socket : sockets_) platform::shutdownSocket(socket);
    }

private:
    bool process_and_close_socket(socket_t socket) override {
        bool served = false;
        if (turningAway) {
            platform::sendWithoutWaiting(socket, kBusyReply, std::strlen(kBusyReply));
        } else if (track(socket)) {
            LimitedStream stream(socket);
            bool closed = false;
            served = process_request(stream, true, closed, nullptr);
            untrack(socket);
        }
        platform::shutdownSocket(socket);
        platform::closeSocket(socket);
        return served;
    }
    bool track(int socket) {
        std::lock_guard lock(socketsMutex_);
        if (cutting_) return false;
        sockets_.insert(socket);
        return true;
    }
    void untrack(int socket) {
        std::lock_guard lock(socketsMutex_);
        sockets_.erase(socket);
    }

    std::mutex socketsMutex_;
    std::set<int> sockets_;  // Guarded by socketsMutex_; closed only after leaving it.
    bool cutting_ = false;   // Guarded by socketsMutex_.
};

StatusTransport::StatusTransport(Handler handler) : handler_(std::move(handler)) {}

StatusTransport::~StatusTransport() { stop(); }

base::Status StatusTransport::start(const std::string& address, std::uint16_t port) {
    http_ = std::make_unique<Http>();
    http_->new_task_queue = [] { return new BoundedPool(); };
    http_->set_payload_max_length(kRequestBytesLimit);
    http_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        handler_(request, response);
        return httplib::Server::HandlerResponse::Handled;
    });
    errno = 0;
    if (!http_->bind_to_port(address, port)) {
        const int error = errno;
        http_.reset();
        return base::Status::failure("cannot listen", error);
    }
    listenThread_ = std::thread([this] { http_->listen_after_bind(); });
    return {};
}

void StatusTransport::stop() {
    if (!http_) return;
    http_->stop();
    http_->cutAll();
    if (listenThread_.joinable()) listenThread_.join();
    http_.reset();
}
