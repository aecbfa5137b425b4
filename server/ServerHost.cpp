/*
 * Owns one Server and runs its accept thread. createServer must come before startServer, which
 * checks the port and the store's startup error, listens, and only then starts acceptLoop on its
 * own thread. Any failure is shown in an error message box and leaves the server not listening.
 * stopServer, also run by the destructor, ends that thread before destroying the Server.
 */
#include "server/ServerHost.h"

#include <cstdio>

#include "platform/MessageBox.h"
#include "platform/Socket.h"
#include "server/Server.h"

namespace {

constexpr const char* kDatabaseUnusable = "The usage database cannot be used, so the server does not start:\n";
constexpr const char* kPortOutOfRange = "Error to run license server\nPort %d is not a port from 1 to 65535.";

}  // namespace

ServerHost::~ServerHost() { stopServer(); }

Server& ServerHost::createServer() {
    if (!server_) server_ = std::make_unique<Server>();
    return *server_;
}

// With no system error, the text gives the code alone; otherwise the system's own text for error,
// or both numbers when the system has none.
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
    // Without createServer first, nothing starts; port_ is kept even when the port is then
    // refused.
    if (server_ == nullptr) return;
    port_ = port;
    // Its low 16 bits would be some other port (or a random one), where no client looks.
    if (!platform::isTcpPort(port)) {
        char text[128];
        std::snprintf(text, sizeof text, kPortOutOfRange, static_cast<int>(port));
        platform::messageBox(text, platform::MessageIcon::Error);
        return;
    }
    // Clients would be acknowledged with writes that can never be stored: refuse them instead.
    if (const std::string& error = server_->store().startupError(); !error.empty()) {
        platform::messageBox(kDatabaseUnusable + error, platform::MessageIcon::Error);
        return;
    }
    std::uint32_t code = server_->listenOn(port);
    if (code == Server::kListening) {
        acceptThread_ = std::thread(acceptLoop, this);
        return;
    }
    platform::messageBox(listenErrorText(code, platform::lastSocketError()), platform::MessageIcon::Error);
}

// The accept thread uses the Server through a pointer, so it is woken and joined before reset
// destroys the Server, whose destructor then waits for the connection threads.
void ServerHost::stopServer() {
    if (acceptThread_.joinable()) {
        server_->stopAccepting();
        acceptThread_.join();
    }
    server_.reset();
}

unsigned acceptLoop(ServerHost* mainWindow) {
    mainWindow->server()->acceptUntilStopped();
    return 0;
}
