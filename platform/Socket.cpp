/*
 * Wraps POSIX sockets for the server. Descriptors come back owned by Socket, which closes them on
 * destruction or move-assignment. Every failing call passes through remember, so its errno lands
 * in a per-thread lastError that lastSocketError and receiveTimedOut read later. Blocking calls
 * (accept4, recv, poll) are retried on EINTR, so a signal never shows up as a failure. A listener
 * is either blocking, built with createTcpSocket, bindAddress and listenMax and served by
 * acceptConnection, or non-blocking, built by listenOn and served by acceptWaiting with
 * waitForSocket or waitForSockets.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Status.h"

namespace platform {
namespace {

// Kept per thread, so one thread's failure never overwrites another's; successful calls leave it
// as it was, so it holds the errno of the latest failure, not of the latest call.
thread_local int lastError = 0;

// Keeps errno next to the call that failed.
template <typename T>
T remember(T result) {
    if (result < 0) lastError = errno;
    return result;
}

}  // namespace

Socket::~Socket() {
    if (descriptor_ != kNoSocket) ::close(descriptor_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // other's descriptor moves in and other is left empty; the one held before lands in the
        // temporary closing, whose destructor closes it at the end of this block. A self-move is
        // skipped because it would close the descriptor still in use.
        Socket closing(std::exchange(descriptor_, std::exchange(other.descriptor_, kNoSocket)));
    }
    return *this;
}

Socket createTcpSocket(bool ipv6) {
    // A failed socket() gives -1, which equals kNoSocket, so the returned Socket is empty.
    return Socket(remember(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)));
}

// An empty ip is not IPv6 text, so bindAddress takes its IPv4 branch and keeps INADDR_ANY.
bool bindAnyAddress(int socket, std::uint16_t port) { return bindAddress(socket, {}, port); }

bool bindAddress(int socket, const std::string& ip, std::uint16_t port) {
    int on = 1;
    // Set before bind so that the bind itself can reuse a port still in TIME_WAIT.
    if (remember(::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on)) < 0) return false;
    if (isIpv6Address(ip)) {
        // Both families on one socket: "::" then also takes IPv4 clients, as mapped addresses.
        int off = 0;
        // Cleared before bind so the bound socket accepts both families.
        if (remember(::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off)) < 0) return false;
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        ::inet_pton(AF_INET6, ip.c_str(), &address.sin6_addr);
        return remember(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address)) == 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Only a non-empty ip replaces INADDR_ANY; text that does not parse as IPv4 fails with EINVAL
    // recorded, and bind is never called.
    if (!ip.empty() && ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
        lastError = EINVAL;
        return false;
    }
    return remember(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address)) == 0;
}

bool listenMax(int socket) { return remember(::listen(socket, SOMAXCONN)) == 0; }

namespace {

// The 32-bit key of a peer: its IPv4 address (also when it came mapped into IPv6), else a hash of its
// IPv6 address.
std::uint32_t peerKey(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) return ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr);
    // Any other family yields the key 0.
    if (peer.ss_family != AF_INET6) return 0;
    const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        std::uint32_t v4;
        // The last 4 of the 16 bytes of ::ffff:a.b.c.d hold the IPv4 address, so a mapped peer
        // gets the same key as when it connects over IPv4.
        std::memcpy(&v4, address.s6_addr + 12, sizeof v4);
        return ntohl(v4);
    }
    // 32-bit FNV-1a over all 16 address bytes, with that variant's offset basis and prime.
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char byte : address.s6_addr) hash = (hash ^ byte) * 16777619u;
    return hash;
}

}  // namespace

Socket acceptConnection(int listenSocket, std::uint32_t& peerAddress) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int result;
    do {
        // accept4 shrinks length to the size it actually wrote, so length is reset before each
        // retry.
        length = sizeof peer;
        result = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (result < 0 && errno == EINTR);
    // peerKey makes no system call, so errno still belongs to accept4 when remember reads it next.
    peerAddress = peerKey(peer);
    return Socket(remember(result));
}

long receiveSome(int socket, char* buffer, std::size_t size) {
    long result;
    do {
        result = ::recv(socket, buffer, size, 0);
    } while (result < 0 && errno == EINTR);
    return remember(result);
}

long sendBytes(int socket, const char* data, std::size_t size) {
    // MSG_NOSIGNAL turns a send to a closed peer into a negative result with EPIPE instead of
    // SIGPIPE; a short count is returned as is, for the caller to handle.
    return remember(::send(socket, data, size, MSG_NOSIGNAL));
}

long sendWithoutWaiting(int socket, const char* data, std::size_t size) {
    // MSG_DONTWAIT makes just this call non-blocking, even on a blocking socket; a full buffer
    // gives a negative result with EAGAIN recorded.
    return remember(::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT));
}

bool waitForSocket(int socket, SocketEvent event, int milliseconds) {
    const short events = event == SocketEvent::Readable ? POLLIN : POLLOUT;
    pollfd entry{socket, events, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    // A hang-up or error counts as ready, so the caller's next recv or send runs and reports it
    // instead of waiting again; a timeout (0) or a poll failure gives false.
    return ready > 0 && (entry.revents & (events | POLLHUP | POLLERR)) != 0;
}

Socket listenOn(const std::string& ip, std::uint16_t port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    // IPv4 text is tried first. v4 and v6 view the same storage, so only the family that parsed
    // gets its fields set, and length tells bind how much of the storage to read.
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        lastError = EINVAL;
        return {};
    }
    // Non-blocking from the start, so acceptWaiting returns at once when no connection waits.
    Socket socket(remember(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP)));
    if (!socket) return {};
    int on = 1;
    // Unlike bindAddress, an IPv6 listener here takes IPv6 clients only.
    if (address.ss_family == AF_INET6) ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // Short-circuit order: the first failing step stops the rest, and its errno is the one
    // recorded.
    if (remember(::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on)) < 0 ||
        remember(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length)) < 0 ||
        remember(::listen(socket.get(), SOMAXCONN)) < 0) {
        return {};  // lastError still tells the failing call's errno: closing does not touch it
    }
    return socket;
}

Socket acceptWaiting(int listenSocket, std::string& peerIp) {
    int result;
    do {
        // On the non-blocking listener an empty queue fails with EAGAIN, which remember records
        // like any other failure.
        result = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (result < 0 && errno == EINTR);
    Socket socket(remember(result) < 0 ? kNoSocket : result);
    if (!socket) return socket;
    const auto peer = peerAddressOf(socket.get());
    // peerIp changes only when a socket was accepted, and becomes empty when the peer's address
    // cannot be read.
    peerIp = peer ? peer->ip : std::string();
    return socket;
}

int waitForSockets(std::vector<SocketWait>& sockets, int milliseconds) {
    std::vector<pollfd> entries;
    entries.reserve(sockets.size());
    for (const SocketWait& wait : sockets) {
        // entries stays index-aligned with sockets, which the marking loop below relies on.
        entries.push_back({wait.socket, static_cast<short>(wait.event == SocketEvent::Readable ? POLLIN : POLLOUT), 0});
    }
    int ready;
    do {
        ready = ::poll(entries.data(), entries.size(), milliseconds);
    } while (ready < 0 && errno == EINTR);
    // On failure every ready flag keeps its old value.
    if (remember(ready) < 0) return ready;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        // POLLNVAL also counts here, so a descriptor that is not open is reported ready.
        sockets[i].ready = (entries[i].revents & (entries[i].events | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    return ready;
}

bool createSocketPair(Socket& one, Socket& other) {
    int pair[2];
    // On failure one and other keep what they held.
    if (remember(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair)) < 0) return false;
    // Move assignment closes whatever one and other held before.
    one = Socket(pair[0]);
    other = Socket(pair[1]);
    return true;
}

namespace {

std::optional<SocketAddress> addressOf(int socket, bool peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int got = peer ? ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length)
                         : ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    if (got != 0) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    SocketAddress out;
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        out.port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        out.port = ntohs(v6->sin6_port);
    } else {
        // Any other family, such as the AF_UNIX sockets of createSocketPair, gives nothing.
        return std::nullopt;
    }
    out.ip = text;
    return out;
}

}  // namespace

std::optional<SocketAddress> localAddressOf(int socket) { return addressOf(socket, false); }
std::optional<SocketAddress> peerAddressOf(int socket) { return addressOf(socket, true); }

void setReceiveTimeout(int socket, std::chrono::milliseconds timeout) {
    // Zero or negative returns without touching the option, so any timeout set earlier stays in
    // force.
    if (timeout.count() <= 0) return;
    timeval value{};
    // 2500 ms becomes tv_sec 2 and tv_usec 500000.
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

// Reads lastError, which only failures change, so it tells whether this thread's latest failing
// call here ended with EAGAIN.
bool receiveTimedOut() { return lastError == EAGAIN || lastError == EWOULDBLOCK; }

void finishSending(int socket, std::chrono::milliseconds quiet, std::chrono::milliseconds linger) {
    ::shutdown(socket, SHUT_WR);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + linger;
    char discard[512];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return;
        pollfd entry{socket, POLLIN, 0};
        // Each poll waits the shorter of the time left and quiet. With quiet 100 ms and linger 1
        // s, a peer that sends every 50 ms keeps this loop reading until the 1 s deadline.
        const int wait = static_cast<int>(std::min(left, quiet).count());
        int ready;
        do {
            ready = ::poll(&entry, 1, wait);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return;  // quiet (or poll failed): nothing left to read away
        // Neither poll nor recv here passes through remember, so lastError keeps its value.
        long got = ::recv(socket, discard, sizeof discard, MSG_DONTWAIT);
        if (got == 0) return;  // the peer closed its side too
        // EINTR and EAGAIN just go back to poll; any other error ends the drain.
        if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
    }
}

void shutdownSocket(int socket) { ::shutdown(socket, SHUT_RDWR); }

int lastSocketError() { return lastError; }
void clearSocketError() { lastError = 0; }

std::string addressText(std::uint32_t address) {
    in_addr value{};
    value.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

bool isIpv4Address(const std::string& text) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

bool isIpv6Address(const std::string& text) {
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

bool isLoopbackIp(const std::string& text) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

std::string systemErrorText(int code) { return base::Status::systemErrorText(code); }

}  // namespace platform
