#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/Socket.h"
#include "platform/ThrottledReport.h"
#include "platform/WindowHandle.h"
#include "server/RequestObserver.h"
#include "store/License.h"

class ServerHost;

// The network side of the usage server: the listening socket, the usage store and the windows that
// hear about every request. Created and destroyed by its ServerHost (the main window) on the UI thread;
// the accept thread and every connection thread use it through a plain pointer and never own it.
//
// The window fields are set on the UI thread before the server is started and stay unchanged after.
// Destruction waits until every connection thread has left, so none touches a destroyed Server.
//
// Connections have limits, so that silent peers can never keep a working client out: one that sends
// nothing for the idle limit is closed, and when a new connection would pass the connection limit, the
// one that has been silent longest among those that have sent nothing yet is closed to make room.
class Server {
public:
    // Result codes of listenOn.
    static constexpr std::uint32_t kListening = 0;
    static constexpr std::uint32_t kStartupFailed = 1;  // kept for the code table; sockets need no start-up here
    static constexpr std::uint32_t kSocketFailed = 4;
    static constexpr std::uint32_t kBindFailed = 5;
    static constexpr std::uint32_t kListenFailed = 6;
    static constexpr std::uint32_t kAlreadyListening = 10056;

    // Far beyond any working client, which sends its request right after connecting.
    static constexpr std::chrono::milliseconds kIdleLimit = std::chrono::minutes(5);
    static constexpr std::size_t kMaxConnections = 1024;
    // Descriptors kept free for the database, its journal, the day's log and the program's own files.
    static constexpr std::size_t kDescriptorReserve = 64;
    // Only tests set it: the idle limit in milliseconds, instead of kIdleLimit.
    static constexpr const char* kIdleLimitVariable = "TALLYKEEP_TEST_IDLE_LIMIT_MS";

    // The connection limit is kMaxConnections, or less when the descriptor limit leaves less room.
    Server();
    // Stops accepting, wakes every connection thread and waits for it to leave, closes the listening
    // socket, then destroys the store (which stops the purge worker).
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on all IPv4 interfaces at port's low 16 bits. 0 on success, otherwise one of the codes
    // above; the failing call's errno is then platform::lastSocketError() on this thread.
    std::uint32_t listenOn(std::int32_t port);

    // Any thread may ask: the status listener reads it while the options may start the server.
    bool listening() const { return listening_; }
    int listenSocket() const { return listenSocket_; }
    License& store() { return store_; }

    platform::WindowHandle* usageViewWindow() const { return usageViewWindow_; }
    platform::WindowHandle* logViewWindow() const { return logViewWindow_; }
    ServerHost* mainWindow() const { return mainWindow_; }
    void setUsageViewWindow(platform::WindowHandle* window) { usageViewWindow_ = window; }
    void setLogViewWindow(platform::WindowHandle* window) { logViewWindow_ = window; }
    void setMainWindow(ServerHost* window) { mainWindow_ = window; }
    // Set before the server starts; the Server keeps it alive until its last connection thread has left.
    void setRequestObserver(std::shared_ptr<RequestObserver> observer) { requestObserver_ = std::move(observer); }
    RequestObserver* requestObserver() const { return requestObserver_.get(); }

    // The body of the accept thread: accepts connections and starts a connection thread for each until
    // the server stops. Writes one line per accepted connection to standard output.
    void acceptUntilStopped();

    // Registers the accepted socket, making room under the connection limit first, and starts its
    // detached connection thread. When the server is stopping or no thread can be created, the socket is
    // closed instead. Called by the accept thread.
    void startConnection(int socket);
    // For a connection thread, when its first data arrived: false when the connection was closed to make
    // room meanwhile, so that the request is dropped instead of half-answered.
    bool markSpoken(int socket);
    // For a connection thread, last thing it does: closes its socket and unregisters it.
    void endConnection(int socket);

    // Wakes the accept thread blocked in accept; it then ends without touching the Server again.
    void stopAccepting();
    // True once the server began to stop: connection threads handle no further requests.
    bool stopping() const { return stopping_; }

    std::size_t connectionLimit() const { return connectionLimit_; }
    // Set before the server starts listening.
    void setConnectionLimit(std::size_t limit) { connectionLimit_ = limit; }
    std::chrono::milliseconds idleLimit() const { return idleLimit_; }
    // Connections closed so far to make room for new ones.
    std::uint64_t evictions() const { return evictions_.total(); }
    // Connections open now, those closed to make room not counted. Any thread.
    std::size_t openConnections();

private:
    struct Connection {
        std::chrono::steady_clock::time_point accepted;
        bool spoken = false;   // has sent data
        bool evicted = false;  // shut down to make room; its thread is on its way out
    };

    void makeRoom(std::unique_lock<std::mutex>& lock);
    void drainConnections();

    std::atomic<bool> listening_{false};
    int listenSocket_ = platform::kNoSocket;
    License store_;
    platform::WindowHandle* usageViewWindow_ = nullptr;
    platform::WindowHandle* logViewWindow_ = nullptr;
    ServerHost* mainWindow_ = nullptr;
    std::shared_ptr<RequestObserver> requestObserver_;

    std::size_t connectionLimit_;
    std::chrono::milliseconds idleLimit_;
    platform::ThrottledReport evictions_;

    std::atomic<bool> stopping_{false};
    std::mutex connectionsMutex_;
    std::condition_variable connectionEnded_;
    // Guarded by connectionsMutex_.
    std::map<int, Connection> connections_;
    std::size_t liveConnections_ = 0;  // those not evicted
};
