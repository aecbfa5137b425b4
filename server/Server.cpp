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

Reply replyOn(int socket) {
    return [socket](std::string_view text) { platform::sendBytes(socket, text.data(), text.size()); };
}

}  // namespace

Server::Server(RequestEvents& events, License& store, const platform::Env& env)
    : events_(events),
      store_(store),
      env_(env),
      connectionLimit_(defaultConnectionLimit()),
      idleLimit_(env.test.idleLimit.value_or(kIdleLimit)),
      evictions_(kEvictionReport, std::chrono::minutes(1), env.clock) {}

Server::~Server() {
    stopAccepting();
    drainConnections();
    platform::closeSocket(listenSocket_);
}

base::Status Server::listenOn(std::int32_t port, const std::string& address) {
    if (listening_) return base::Status::coded(kAlreadyListening, "already listening");
    platform::clearSocketError();
    listenSocket_ = platform::createTcpSocket(platform::isIpv6Address(address));
    if (listenSocket_ == platform::kNoSocket)
        return base::Status::coded(kSocketFailed, "socket failed", platform::lastSocketError());
    int code = kListening;
    if (!platform::bindAddress(listenSocket_, address, static_cast<std::uint16_t>(port & 0xFFFF))) {
        code = kBindFailed;
    } else if (!platform::listenMax(listenSocket_)) {
        code = kListenFailed;
    }
    if (code != kListening) {
        const int error = platform::lastSocketError();
        platform::closeSocket(listenSocket_);
        listenSocket_ = platform::kNoSocket;
        return base::Status::coded(code, code == kBindFailed ? "bind failed" : "listen failed", error);
    }
    listening_ = true;
    return {};
}

void Server::acceptUntilStopped() {
    while (listening_ && !stopping_) {
        std::uint32_t peer = 0;
        int socket = platform::acceptConnection(listenSocket_, peer);
        if (socket == platform::kNoSocket) {
            if (stopping_) break;
            // Out of descriptors and the like: wait a little instead of spinning, then serve on.
            std::this_thread::sleep_for(kAcceptRetryDelay);
            continue;
        }
        if (connectionLines_) platform::printLine(kConnectionLine + std::to_string(socket));
        startConnection(socket, peer);
    }
}

bool Server::makeRoom(std::unique_lock<std::mutex>& lock, std::uint32_t peer) {
    // An address at its share makes room among its own connections, never among another address's.
    if (auto found = livePerPeer_.find(peer); found != livePerPeer_.end() && found->second >= peerShare()) {
        auto victim = longestSilent(&peer);
        if (victim == connections_.end()) {
            evictions_.countFrom(platform::addressText(peer));  // all of them at work: this one is refused
            return false;
        }
        evict(victim);
    }
    while (liveConnections_ >= connectionLimit_ && !stopping_) {
        auto victim = longestSilent(nullptr);
        if (victim == connections_.end()) {
            // Every connection is at work: wait for one to end or rest (the idle limit bounds the wait).
            connectionEnded_.wait(lock);
            continue;
        }
        evict(victim);
    }
    return true;
}

std::map<int, Server::Connection>::iterator Server::longestSilent(const std::uint32_t* peer) {
    auto victim = connections_.end();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        const Connection& candidate = it->second;
        if (candidate.busy || candidate.evicted || (peer != nullptr && candidate.peer != *peer)) continue;
        if (victim == connections_.end() || candidate.lastHeard < victim->second.lastHeard) victim = it;
    }
    return victim;
}

void Server::evict(std::map<int, Connection>::iterator victim) {
    victim->second.evicted = true;
    forgetLive(victim->second.peer);
    // Its thread wakes from recv and ends the connection; the descriptor stays ours until then.
    platform::shutdownSocket(victim->first);
    evictions_.countFrom(platform::addressText(victim->second.peer));
}

void Server::forgetLive(std::uint32_t peer) {
    --liveConnections_;
    if (auto found = livePerPeer_.find(peer); found != livePerPeer_.end() && --found->second == 0) {
        livePerPeer_.erase(found);
    }
}

void Server::startConnection(int socket, std::uint32_t peer) {
    {
        std::unique_lock lock(connectionsMutex_);
        if (!makeRoom(lock, peer) || stopping_) {
            platform::closeSocket(socket);
            return;
        }
        connections_[socket] = Connection{peer, env_.clock.steadyNow()};
        ++liveConnections_;
        ++livePerPeer_[peer];
    }
    platform::setReceiveTimeout(socket, idleLimit_);
    if (!connectionThreads_.run([this, socket] { serveConnection(socket); })) {
        endConnection(socket);  // no thread to serve it: close it and go on accepting
    }
}

std::size_t Server::connectionCount() {
    std::lock_guard lock(connectionsMutex_);
    return liveConnections_;
}

bool Server::requestArrived(int socket) {
    std::lock_guard lock(connectionsMutex_);
    auto found = connections_.find(socket);
    if (found == connections_.end()) return true;  // not tracked (a test drives the handler directly)
    if (found->second.evicted) return false;
    found->second.busy = true;
    found->second.lastHeard = env_.clock.steadyNow();
    return true;
}

void Server::requestHandled(int socket) {
    {
        std::lock_guard lock(connectionsMutex_);
        auto found = connections_.find(socket);
        if (found == connections_.end()) return;
        found->second.busy = false;
    }
    connectionEnded_.notify_all();  // an accept waiting for room may take this one now
}

void Server::endConnection(int socket) {
    std::lock_guard lock(connectionsMutex_);
    // Closed under the lock so that no shutdown here ever hits a reused descriptor number.
    platform::closeSocket(socket);
    auto found = connections_.find(socket);
    if (found != connections_.end()) {
        if (!found->second.evicted) forgetLive(found->second.peer);
        connections_.erase(found);
    }
    connectionEnded_.notify_all();
}

void Server::stopAccepting() {
    {
        // Under the lock, so that an accept thread waiting for room sees it.
        std::lock_guard lock(connectionsMutex_);
        stopping_ = true;
        connectionEnded_.notify_all();
    }
    if (listenSocket_ != platform::kNoSocket) platform::shutdownSocket(listenSocket_);
}

void Server::drainConnections() {
    store_.stopWaitingForLocks();
    std::unique_lock lock(connectionsMutex_);
    // Wakes threads blocked in recv; their sends fail from now on, which they ignore.
    for (const auto& entry : connections_) platform::shutdownSocket(entry.first);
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
