#include "server/Server.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/Console.h"
#include "platform/ProcessLimits.h"
#include "platform/Thread.h"
#include "server/Connection.h"

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr const char* kConnectionLine = "Connection established. New socket num is ";
constexpr const char* kEvictionReport = "Closed silent connections to make room for new ones";

std::size_t defaultConnectionLimit() {
    const std::size_t descriptors = platform::descriptorLimit();
    const std::size_t room = descriptors > Server::kDescriptorReserve ? descriptors - Server::kDescriptorReserve : 1;
    return std::clamp<std::size_t>(room, 1, Server::kMaxConnections);
}

std::chrono::milliseconds idleLimitFromEnvironment() {
    const char* value = std::getenv(Server::kIdleLimitVariable);
    if (value == nullptr || *value == '\0') return Server::kIdleLimit;
    const long milliseconds = std::strtol(value, nullptr, 10);
    return milliseconds > 0 ? std::chrono::milliseconds(milliseconds) : Server::kIdleLimit;
}

}  // namespace

Server::Server()
    : connectionLimit_(defaultConnectionLimit()), idleLimit_(idleLimitFromEnvironment()), evictions_(kEvictionReport) {}

Server::~Server() {
    stopAccepting();
    drainConnections();
    platform::closeSocket(listenSocket_);
}

std::uint32_t Server::listenOn(std::int32_t port) {
    platform::clearSocketError();
    if (listening_) return kAlreadyListening;
    listenSocket_ = platform::createTcpSocket();
    if (listenSocket_ == platform::kNoSocket) return kSocketFailed;
    std::uint32_t code = kListening;
    if (!platform::bindAnyAddress(listenSocket_, static_cast<std::uint16_t>(port & 0xFFFF))) {
        code = kBindFailed;
    } else if (!platform::listenMax(listenSocket_)) {
        code = kListenFailed;
    }
    if (code != kListening) {
        platform::closeSocket(listenSocket_);
        listenSocket_ = platform::kNoSocket;
        return code;
    }
    listening_ = true;
    return kListening;
}

void Server::acceptUntilStopped() {
    while (listening_ && !stopping_) {
        int socket = platform::acceptConnection(listenSocket_);
        if (socket == platform::kNoSocket) {
            if (stopping_) break;
            // Out of descriptors and the like: wait a little instead of spinning, then serve on.
            std::this_thread::sleep_for(kAcceptRetryDelay);
            continue;
        }
        platform::printLine(kConnectionLine + std::to_string(socket));
        startConnection(socket);
    }
}

void Server::makeRoom(std::unique_lock<std::mutex>& lock) {
    while (liveConnections_ >= connectionLimit_ && !stopping_) {
        auto victim = connections_.end();
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (it->second.spoken || it->second.evicted) continue;
            if (victim == connections_.end() || it->second.accepted < victim->second.accepted) victim = it;
        }
        if (victim == connections_.end()) {
            // Every connection is at work: wait for one to end (the idle limit bounds the wait).
            connectionEnded_.wait(lock);
            continue;
        }
        victim->second.evicted = true;
        --liveConnections_;
        // Its thread wakes from recv and ends the connection; the descriptor stays ours until then.
        platform::shutdownSocket(victim->first);
        evictions_.count({});
    }
}

void Server::startConnection(int socket) {
    {
        std::unique_lock lock(connectionsMutex_);
        makeRoom(lock);
        if (stopping_) {
            platform::closeSocket(socket);
            return;
        }
        connections_[socket] = Connection{std::chrono::steady_clock::now()};
        ++liveConnections_;
    }
    platform::setReceiveTimeout(socket, idleLimit_);
    if (!platform::startDetachedThread([this, socket] { handleConnection(this, socket); })) {
        endConnection(socket);  // no thread to serve it: close it and go on accepting
    }
}

bool Server::markSpoken(int socket) {
    std::lock_guard lock(connectionsMutex_);
    auto found = connections_.find(socket);
    if (found == connections_.end()) return true;  // not tracked (a test drives the handler directly)
    if (found->second.evicted) return false;
    found->second.spoken = true;
    return true;
}

void Server::endConnection(int socket) {
    std::lock_guard lock(connectionsMutex_);
    // Closed under the lock so that no shutdown here ever hits a reused descriptor number.
    platform::closeSocket(socket);
    auto found = connections_.find(socket);
    if (found != connections_.end()) {
        if (!found->second.evicted) --liveConnections_;
        connections_.erase(found);
    }
    connectionEnded_.notify_all();
}

std::size_t Server::openConnections() {
    std::lock_guard lock(connectionsMutex_);
    return liveConnections_;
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
