#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class PendingLogList;
class Server;

// The side of the main window that owns the server: the Server and the accept thread. startServer and
// stopServer run on the UI thread. Connection threads reach the log view's pending log list through
// pendingLogList(). Usable as it is, without windows (tests, the benchmark): then no request is shown.
//
// A derived window must call stopServer in its own destructor, while its views still exist.
class ServerHost {
public:
    ServerHost() = default;
    virtual ~ServerHost();
    ServerHost(const ServerHost&) = delete;
    ServerHost& operator=(const ServerHost&) = delete;

    // Listens on port and starts the accept thread; a failure is shown in an error message box. A port
    // outside 1 to 65535 is such a failure, with a box naming it. Needs a server (createServer).
    void startServer(std::int32_t port);
    // The port startServer was last asked to listen on; 0 before. Any thread.
    std::int32_t port() const { return port_; }
    // Halts the accept thread and destroys the Server. Connection threads still running are woken and
    // waited for, so none touches the Server afterwards. Safe to call more than once.
    void stopServer();

    // Creates the Server unless one exists.
    Server& createServer();
    Server* server() const { return server_.get(); }
    // The list connection threads append request-log entries to; null when there is none (the default).
    virtual PendingLogList* pendingLogList() { return nullptr; }

    // The text startServer shows for a failed listenOn with result code and the thread's socket error.
    static std::string listenErrorText(std::uint32_t code, int error);

private:
    std::unique_ptr<Server> server_;
    std::thread acceptThread_;  // joinable while the accept loop may run
    std::atomic<std::int32_t> port_{0};
};

// The accept thread's procedure: reads the Server from mainWindow once and accepts connections until
// the server stops. Returns 0.
unsigned acceptLoop(ServerHost* mainWindow);
