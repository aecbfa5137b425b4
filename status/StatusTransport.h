#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/Status.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// The status listener's HTTP transport (cpp-httplib): binds, accepts, reads each request within its limits
// and deadlines on a few threads of its own with a bounded queue, and hands it to the handler, one request
// per connection. Knows nothing of what is served.
//
// Made, started and stopped by one owner thread; the handler runs on the transport's threads, several at
// once, and must outlive it.
class StatusTransport {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    static constexpr std::size_t kThreads = 4;
    static constexpr std::size_t kQueueLimit = 32;                 // connections waiting for a thread; more get 503
    static constexpr std::size_t kRequestBytesLimit = 16 * 1024;   // request line and headers
    static constexpr auto kReadTimeout = std::chrono::seconds(5);  // silence while reading a request
    static constexpr auto kRequestDeadline = std::chrono::seconds(10);  // the whole request
    static constexpr auto kReplyDeadline = std::chrono::seconds(30);    // the whole reply

    explicit StatusTransport(Handler handler);
    ~StatusTransport();
    StatusTransport(const StatusTransport&) = delete;
    StatusTransport& operator=(const StatusTransport&) = delete;

    // Binds to address:port and serves. The failure says what could not be done, with the system's error.
    base::Status start(const std::string& address, std::uint16_t port);
    // Stops accepting, cuts the connections in progress and waits for its threads. Safe to repeat.
    void stop();

private:
    class Http;

    const Handler handler_;
    std::unique_ptr<Http> http_;
    std::thread listenThread_;
};
