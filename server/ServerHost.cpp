#include "server/ServerHost.h"

#include <chrono>
#include <cstdio>

#include "platform/Console.h"
#include "platform/MessageBox.h"
#include "platform/Socket.h"
#include "server/Server.h"

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr const char* kConnectionLine = "Connection established. New socket num is ";

}  // namespace

ServerHost::~ServerHost() { stopServer(); }

Server& ServerHost::createServer() {
    if (!server_) server_ = std::make_unique<Server>();
    return *server_;
}

std::string ServerHost::listenErrorText(std::uint32_t code, int error) {
    char text[256];
    if (error == 0) {
        std::snprintf(text, sizeof text, "Error to run license server\nError code: %d", static_cast<int>(code));
        return text;
    }
    std::string system = platform::systemErrorText(error);
    if (!system.empty()) return system;
    std::snprintf(text, sizeof text, "Error to run license server\nError code1: %d\nError code2: %d\n", error,
                  static_cast<int>(code));
    return text;
}

void ServerHost::startServer(std::int32_t port) {
    if (server_ == nullptr) return;
    std::uint32_t code = server_->listenOn(port);
    if (code == Server::kListening) {
        acceptThread_ = std::thread(acceptLoop, this);
        return;
    }
    platform::messageBox(listenErrorText(code, platform::lastSocketError()), platform::MessageIcon::Error);
}

void ServerHost::stopServer() {
    if (acceptThread_.joinable()) {
        server_->stopAccepting();
        acceptThread_.join();
    }
    server_.reset();
}

unsigned acceptLoop(ServerHost* mainWindow) {
    Server* server = mainWindow->server();
    while (server->listening() && !server->stopping()) {
        int socket = platform::acceptConnection(server->listenSocket());
        if (socket == platform::kNoSocket) {
            if (server->stopping()) break;
            // Out of descriptors and the like: wait a little instead of spinning, then serve on.
            std::this_thread::sleep_for(kAcceptRetryDelay);
            continue;
        }
        platform::printLine(kConnectionLine + std::to_string(socket));
        server->startConnection(socket);
    }
    return 0;
}
