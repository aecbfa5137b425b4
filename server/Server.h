#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "platform/Socket.h"
#include "platform/WindowHandle.h"
#include "store/License.h"

class ServerHost;

// The network side of the usage server: the listening socket, the usage store and the windows that
// hear about every request. Created and destroyed by its ServerHost (the main window) on the UI thread;
// the accept thread and every connection thread use it through a plain pointer and never own it.
//
// The window fields are set on the UI thread before the server is started and stay unchanged after.
// Destruction waits until every connection thread has left, so none touches a destroyed Server.
class Server {
public:
    // Result codes of listenOn.
    static constexpr std::uint32_t kListening = 0;
    static constexpr std::uint32_t kStartupFailed = 1;  // kept for the code table; sockets need no start-up here
    static constexpr std::uint32_t kSocketFailed = 4;
    static constexpr std::uint32_t kBindFailed = 5;
    static constexpr std::uint32_t kListenFailed = 6;
    static constexpr std::uint32_t kAlreadyListening = 10056;

    Server() = default;
    // Stops accepting, wakes every connection thread and waits for it to leave, closes the listening
    // socket, then destroys the store (which stops the purge worker).
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on all IPv4 interfaces at port's low 16 bits. 0 on success, otherwise one of the codes
    // above; the failing call's errno is then platform::lastSocketError() on this thread.
    std::uint32_t listenOn(std::int32_t port);

    bool listening() const { return listening_; }
    int listenSocket() const { return listenSocket_; }
    License& store() { return store_; }

    platform::WindowHandle* usageViewWindow() const { return usageViewWindow_; }
    platform::WindowHandle* logViewWindow() const { return logViewWindow_; }
    ServerHost* mainWindow() const { return mainWindow_; }
    void setUsageViewWindow(platform::WindowHandle* window) { usageViewWindow_ = window; }
    void setLogViewWindow(platform::WindowHandle* window) { logViewWindow_ = window; }
    void setMainWindow(ServerHost* window) { mainWindow_ = window; }

    // For the accept thread: registers the accepted socket and starts its detached connection thread.
    // When the server is stopping or no thread can be created, the socket is closed instead.
    void startConnection(int socket);
    // For a connection thread, last thing it does: closes its socket and unregisters it.
    void endConnection(int socket);

    // Wakes the accept thread blocked in accept; it then ends without touching the Server again.
    void stopAccepting();
    // True once the server began to stop: connection threads handle no further requests.
    bool stopping() const { return stopping_; }

private:
    void drainConnections();

    bool listening_ = false;
    int listenSocket_ = platform::kNoSocket;
    License store_;
    platform::WindowHandle* usageViewWindow_ = nullptr;
    platform::WindowHandle* logViewWindow_ = nullptr;
    ServerHost* mainWindow_ = nullptr;

    std::atomic<bool> stopping_{false};
    std::mutex connectionsMutex_;
    std::condition_variable connectionEnded_;
    std::set<int> openConnections_;  // Guarded by connectionsMutex_.
};
