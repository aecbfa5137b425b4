#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Thin wrappers over the POSIX socket calls the server uses. Each failing call keeps its errno for the
// calling thread (lastSocketError), the counterpart of WSAGetLastError. Every descriptor is close-on-exec,
// and every one a call here makes comes owned by a Socket, so no path out of its owner leaves it open.
namespace platform {

inline constexpr int kNoSocket = -1;

// A socket descriptor, closed when its owner lets it go: moved, never copied. The calls below take the
// descriptor itself (get()), which stays valid as long as the Socket holds it.
class Socket {
public:
    Socket() = default;
    explicit Socket(int descriptor) noexcept : descriptor_(descriptor) {}
    ~Socket();
    Socket(Socket&& other) noexcept : descriptor_(std::exchange(other.descriptor_, kNoSocket)) {}
    // Closes what this one held first.
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // kNoSocket when it holds none.
    int get() const { return descriptor_; }
    explicit operator bool() const { return descriptor_ != kNoSocket; }

private:
    int descriptor_ = kNoSocket;
};

// The TCP ports a server can be found on: 0 would pick a random one, and more than 16 bits do not exist.
inline constexpr std::int32_t kLowestPort = 1;
inline constexpr std::int32_t kHighestPort = 65535;
inline constexpr bool isTcpPort(std::int64_t port) { return port >= kLowestPort && port <= kHighestPort; }

// A TCP socket of IPv4 (or IPv6); none on failure.
Socket createTcpSocket(bool ipv6 = false);
// Binds to 0.0.0.0:port with SO_REUSEADDR set first (a restart binds at once despite TIME_WAIT, a second
// listener still gets EADDRINUSE).
bool bindAnyAddress(int socket, std::uint16_t port);
// The same on the numeric address ip: empty for every IPv4 interface, an IPv4 address, or an IPv6 address
// (an IPv6 socket that also takes IPv4 clients, so that "::" serves both families).
bool bindAddress(int socket, const std::string& ip, std::uint16_t port);
bool listenMax(int socket);
// Blocks until a connection arrives; none on failure (also once the socket was shut down). On
// success peerAddress is the peer's IPv4 address, in host byte order (also when it came mapped into IPv6);
// an IPv6 peer gets a 32-bit hash of its address, which keeps it apart from other peers.
Socket acceptConnection(int listenSocket, std::uint32_t& peerAddress);
// At most size bytes; 0 at end of stream, negative on error.
long receiveSome(int socket, char* buffer, std::size_t size);
// One send call; never raises SIGPIPE. The result is the byte count or negative.
long sendBytes(int socket, const char* data, std::size_t size);
// Makes a blocking receive on the socket give up after timeout without data (receiveSome is then
// negative and receiveTimedOut true). A timeout of 0 or less waits for ever.
void setReceiveTimeout(int socket, std::chrono::milliseconds timeout);
// True when this thread's last receiveSome ended because its time-out passed.
bool receiveTimedOut();
// Ends the sending side with a FIN and reads away what the peer still sends until it closes its side,
// it stays quiet for quiet, or linger has passed, so that the close that follows is orderly: a close with
// unread bytes would reset the connection and could destroy the reply on its way.
void finishSending(int socket, std::chrono::milliseconds quiet, std::chrono::milliseconds linger);
// One send that never waits: what the socket's buffer takes now; never raises SIGPIPE. The result is the
// byte count or negative.
long sendWithoutWaiting(int socket, const char* data, std::size_t size);
// What waitForSocket waits for.
enum class SocketEvent { Readable, Writable };
// Waits at most milliseconds (0: only a look) until the socket is readable or writable, or hung up or
// failed; false when the time passed first.
bool waitForSocket(int socket, SocketEvent event, int milliseconds);
// A non-blocking listening TCP socket on a numeric IPv4 or IPv6 address, with SO_REUSEADDR only (a restart
// binds at once despite TIME_WAIT; never SO_REUSEPORT, so a second listener on the port gets EADDRINUSE).
// None on failure, lastSocketError telling why.
Socket listenOn(const std::string& ip, std::uint16_t port);
// A waiting connection, non-blocking, with its peer's address as text; none when none waits (or on
// failure, lastSocketError telling which).
Socket acceptWaiting(int listenSocket, std::string& peerIp);
// One socket of waitForSockets: what to wait for in, what happened out.
struct SocketWait {
    int socket = kNoSocket;
    SocketEvent event = SocketEvent::Readable;
    bool ready = false;  // the event, or a hang-up or error
};
// Waits at most milliseconds (negative: for ever) until one of sockets is ready, and marks those that are.
// The number ready, 0 when the time passed, negative when poll failed.
int waitForSockets(std::vector<SocketWait>& sockets, int milliseconds);
// A connected pair of local stream sockets, for waking a thread that waits on sockets; false on failure.
bool createSocketPair(Socket& one, Socket& other);
// A connected socket's own or its peer's address as text ("127.0.0.1", "::1") and its port; nothing when
// the system cannot tell.
struct SocketAddress {
    std::string ip;
    int port = 0;
};
std::optional<SocketAddress> localAddressOf(int socket);
std::optional<SocketAddress> peerAddressOf(int socket);
// Wakes any thread blocked in accept or recv on the socket; the descriptor stays open.
void shutdownSocket(int socket);

// errno of this thread's last failing socket call above; 0 when none failed.
int lastSocketError();
void clearSocketError();
// An IPv4 address in host byte order as dotted decimal text ("127.0.0.1").
std::string addressText(std::uint32_t address);
// Whether text is an IPv4 address in dotted decimal ("127.0.0.1"), an IPv6 address ("::1"), and a loopback
// address of either kind (127.0.0.0/8, ::1).
bool isIpv4Address(const std::string& text);
bool isIpv6Address(const std::string& text);
bool isLoopbackIp(const std::string& text);
// The system's text for an error code, as every failure's text gives it.
std::string systemErrorText(int code);

}  // namespace platform
