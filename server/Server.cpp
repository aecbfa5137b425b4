#include "server/Server.h"

#include <system_error>
#include <thread>

#include "server/Connection.h"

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

void Server::startConnection(int socket) {
    {
        std::lock_guard lock(connectionsMutex_);
        if (stopping_) {
            platform::closeSocket(socket);
            return;
        }
        openConnections_.insert(socket);
    }
    try {
        std::thread(handleConnection, this, socket).detach();
    } catch (const std::system_error&) {
        endConnection(socket);  // no thread to serve it: close it and go on accepting
    }
}

void Server::endConnection(int socket) {
    std::lock_guard lock(connectionsMutex_);
    // Closed under the lock so that drainConnections never shuts down a reused descriptor number.
    platform::closeSocket(socket);
    openConnections_.erase(socket);
    connectionEnded_.notify_all();
}

void Server::stopAccepting() {
    stopping_ = true;
    if (listenSocket_ != platform::kNoSocket) platform::shutdownSocket(listenSocket_);
}

void Server::drainConnections() {
    store_.stopWaitingForLocks();
    std::unique_lock lock(connectionsMutex_);
    // Wakes threads blocked in recv; their sends fail from now on, which they ignore.
    for (int socket : openConnections_) platform::shutdownSocket(socket);
    connectionEnded_.wait(lock, [this] { return openConnections_.empty(); });
}
