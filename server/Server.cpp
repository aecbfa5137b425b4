#include "server/Server.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "platform/Console.h"
#include "platform/ProcessLimits.h"
#include "platform/Thread.h"
#include "server/Protocol.h"

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr const char* kConnectionLine = "Connection established. New socket num is ";
constexpr const char* kEvictionReport = "Closed silent connections to make room for new ones";

std::size_t defaultConnectionLimit() {
    const std::size_t descriptors = platform::descriptorLimit();
    const std::size_t room = descriptors > Server::kDescriptorReserve ? descriptors - Server::kDescriptorReserve : 1;
    return std::clamp<std::size_t>(room, 1, Server::kMaxConnections);
}

constexpr std::size_t kReceiveLimit = 255;  // one byte of the 256-byte buffer stays for the terminator
constexpr int kMaxFailedReads = 10;         // the 11th empty read in a row closes the connection
// Before the close, what the peer still sends is read away until it has been quiet this long (or the
// linger has passed), so that unread bytes never turn the close into a reset.
constexpr auto kQuietBeforeClose = std::chrono::milliseconds(100);
constexpr auto kLingerBeforeClose = std::chrono::seconds(1);

// A peer as the limits and the reports know it.
std::string peerName(std::uint32_t peer) { return platform::addressText(peer); }

Reply replyOn(int socket) {
    return [socket](std::string_view text) { platform::sendBytes(socket, text.data(), text.size()); };
}

}  // namespace

Server::Server(RequestEvents& events, License& store, const platform::Env& env)
    : events_(events),
      store_(store),
      env_(env),
      idleLimit_(env.test.idleLimit.value_or(kIdleLimit)),
      evictions_(kEvictionReport, std::chrono::minutes(1), env.clock),
      limits_(defaultConnectionLimit(), kPeerShareDivisor, util::PeerLimits::WhenFull::EvictSilentLongest) {}

Server::~Server() {
    stopAccepting();
    drainConnections();
}

base::Status Server::listenOn(std::int32_t port, const std::string& address) {
    if (listening_) return base::Status::coded(kAlreadyListening, "already listening");
    platform::clearSocketError();
    platform::Socket socket = platform::createTcpSocket(platform::isIpv6Address(address));
    if (!socket) return base::Status::coded(kSocketFailed, "socket failed", platform::lastSocketError());
    int code = kListening;
    if (!platform::bindAddress(socket.get(), address, static_cast<std::uint16_t>(port & 0xFFFF))) {
        code = kBindFailed;
    } else if (!platform::listenMax(socket.get())) {
        code = kListenFailed;
    }
    if (code != kListening) {
        const int error = platform::lastSocketError();
        return base::Status::coded(code, code == kBindFailed ? "bind failed" : "listen failed", error);
    }
    listenSocket_ = std::move(socket);
    listening_ = true;
    return {};
}

void Server::acceptUntilStopped() {
    while (listening_ && !stopping_) {
        std::uint32_t peer = 0;
        platform::Socket socket = platform::acceptConnection(listenSocket_.get(), peer);
        if (!socket) {
            if (stopping_) break;
            // Out of descriptors and the like: wait a little instead of spinning, then serve on.
            std::this_thread::sleep_for(kAcceptRetryDelay);
            continue;
        }
        if (connectionLines_) platform::printLine(kConnectionLine + std::to_string(socket.get()));
        startConnection(std::move(socket), peer);
    }
}

bool Server::makeRoom(std::unique_lock<std::mutex>& lock, const std::string& peer) {
    while (!stopping_) {
        const util::PeerLimits::Room room = limits_.roomFor(peer);
        switch (room.step) {
            case util::PeerLimits::Step::Admit:
                return true;
            case util::PeerLimits::Step::Refuse:
                evictions_.countFrom(peer);  // all of its address's connections at work: this one is refused
                return false;
            case util::PeerLimits::Step::Evict:
                // Its thread wakes from recv and ends the connection; the socket stays ours until then.
                evictions_.countFrom(limits_.evict(room.victim));
                platform::shutdownSocket(room.victim);
                break;
            case util::PeerLimits::Step::Wait:
                // Every connection is at work: wait for one to end or rest (the idle limit bounds the wait).
                connectionEnded_.wait(lock);
                break;
        }
    }
    return true;
}

void Server::startConnection(platform::Socket socket, std::uint32_t peer) {
    const int descriptor = socket.get();
    const std::string name = peerName(peer);
    {
        std::unique_lock lock(connectionsMutex_);
        // A refused socket closes as it goes out of scope.
        if (!makeRoom(lock, name) || stopping_) return;
        limits_.add(descriptor, name, env_.clock.steadyNow());
        connections_.emplace(descriptor, std::move(socket));
    }
    platform::setReceiveTimeout(descriptor, idleLimit_);
    if (!connectionThreads_.run([this, descriptor] { serveConnection(descriptor); })) {
        endConnection(descriptor);  // no thread to serve it: close it and go on accepting
    }
}

std::size_t Server::connectionCount() {
    std::lock_guard lock(connectionsMutex_);
    return limits_.live();
}

bool Server::requestArrived(int socket) {
    std::lock_guard lock(connectionsMutex_);
    return limits_.heard(socket, env_.clock.steadyNow());
}

void Server::requestHandled(int socket) {
    {
        std::lock_guard lock(connectionsMutex_);
        limits_.rested(socket);
    }
    connectionEnded_.notify_all();  // an accept waiting for room may take this one now
}

void Server::endConnection(int socket) {
    std::lock_guard lock(connectionsMutex_);
    limits_.remove(socket);
    // Closed under the lock (the erase closes it) so that no shutdown here ever hits a reused descriptor number.
    connections_.erase(socket);
    connectionEnded_.notify_all();
}

void Server::stopAccepting() {
    {
        // Under the lock, so that an accept thread waiting for room sees it.
        std::lock_guard lock(connectionsMutex_);
        stopping_ = true;
        connectionEnded_.notify_all();
    }
    if (listenSocket_) platform::shutdownSocket(listenSocket_.get());
}

void Server::drainConnections() {
    store_.stopWaitingForLocks();
    // A request waiting for the database gives up, unanswered, so that its thread can leave.
    store_.stopWaitingForDatabase();
    std::unique_lock lock(connectionsMutex_);
    // Wakes threads blocked in recv; their sends fail from now on, which they ignore.
    for (const auto& entry : connections_) platform::shutdownSocket(entry.second.get());
    connectionEnded_.wait(lock, [this] { return connections_.empty(); });
}

void Server::serveConnection(int socket) {
    char buffer[kReceiveLimit + 1] = {};
    int failedReads = 0;
    bool keepOpen = true;
    while (keepOpen && !stopping()) {
        long received = platform::receiveSome(socket, buffer, kReceiveLimit);
        if (received <= 0) {
            if (received < 0 && platform::receiveTimedOut()) break;  // silent for the whole idle limit
            std::memset(buffer, 0, sizeof buffer);
            if (++failedReads > kMaxFailedReads) break;
            continue;
        }
        failedReads = 0;
        buffer[received] = '\0';
        if (stopping()) break;               // shutting down: the request is neither logged nor handled
        if (!requestArrived(socket)) break;  // closed to make room just now: drop it whole
        std::string request(buffer, ::strnlen(buffer, static_cast<std::size_t>(received)));
        keepOpen = handleRequest(store_, events_, env_, replyOn(socket), request);
        // One that closes after its reply stays at work until it ends, so that its reply is never cut short.
        if (keepOpen) requestHandled(socket);
    }
    platform::finishSending(socket, kQuietBeforeClose, kLingerBeforeClose);
    endConnection(socket);
}
